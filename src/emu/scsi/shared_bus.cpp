#include "emu/scsi/shared_bus.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <type_traits>
#include <vector>

namespace emu {

namespace L = shared_layout;

static_assert(std::is_trivially_copyable_v<L::Segment> && std::is_standard_layout_v<L::Segment>);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free && std::atomic_ref<uint64_t>::is_always_lock_free,
              "the segment's words are shared between processes: they must be lock-free");

namespace {

// ---------------------------------------------------- words in the segment --

uint32_t load(uint32_t& w, std::memory_order o = std::memory_order_acquire) {
    return std::atomic_ref<uint32_t>(w).load(o);
}
void store(uint32_t& w, uint32_t v, std::memory_order o = std::memory_order_release) {
    std::atomic_ref<uint32_t>(w).store(v, o);
}
uint32_t bump(uint32_t& w) { return std::atomic_ref<uint32_t>(w).fetch_add(1, std::memory_order_acq_rel); }
uint64_t load64(uint64_t& w) { return std::atomic_ref<uint64_t>(w).load(std::memory_order_acquire); }
void store64(uint64_t& w, uint64_t v) { std::atomic_ref<uint64_t>(w).store(v, std::memory_order_release); }
bool cas64(uint64_t& w, uint64_t expected, uint64_t desired) {
    return std::atomic_ref<uint64_t>(w).compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
}

// A record under its sequence lock: odd while written.
template <size_t N>
void write_record(L::Record<N>& r, const std::array<uint32_t, N>& v) {
    const uint32_t s = (load(r.seq, std::memory_order_relaxed) + 1) | 1;
    store(r.seq, s, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < N; ++i) store(r.word[i], v[i], std::memory_order_relaxed);
    store(r.seq, s + 1, std::memory_order_release);
}

// False while a writer is at it (look again later).
template <size_t N>
bool read_record(L::Record<N>& r, std::array<uint32_t, N>* v) {
    const uint32_t s = load(r.seq, std::memory_order_acquire);
    if (s & 1) return false;
    for (size_t i = 0; i < N; ++i) (*v)[i] = load(r.word[i], std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return load(r.seq, std::memory_order_relaxed) == s;
}

// ------------------------------------------------------------- decoding --

constexpr uint32_t MAX_NS = 1'000'000;  // the slowest byte a peer may ask for
constexpr uint32_t NO_PARITY_ERROR = 0xFFFFFFFF;
constexpr uint32_t UNLIMITED = 0xFFFFFFFF;

uint32_t clamp32(uint64_t v, uint64_t limit) { return static_cast<uint32_t>(std::min(v, limit)); }

void encode_offer(const Offer& o, uint32_t* w) {
    w[L::O_COUNT] = clamp32(o.count, L::DATA_CAPACITY);
    w[L::O_BURST] = clamp32(o.burst, UNLIMITED);
    w[L::O_PACE] = clamp32(o.pace, MAX_NS);
    w[L::O_RESPONSE] = clamp32(o.response, MAX_NS);
    w[L::O_SYNC_PERIOD] = clamp32(o.sync_period, MAX_NS);
    w[L::O_SYNC_OFFSET] = o.sync_offset;
    w[L::O_HOLD] = o.hold_last_ack ? 1 : 0;
}

Offer decode_offer(const uint32_t* w) {
    Offer o;
    o.count = std::min<size_t>(w[L::O_COUNT], L::DATA_CAPACITY);
    o.burst = w[L::O_BURST] == UNLIMITED ? SIZE_MAX : w[L::O_BURST];
    o.pace = std::min(w[L::O_PACE], MAX_NS);
    o.response = std::min(w[L::O_RESPONSE], MAX_NS);
    o.sync_period = std::min(w[L::O_SYNC_PERIOD], MAX_NS);
    o.sync_offset = static_cast<uint8_t>(w[L::O_SYNC_OFFSET] & 0xFF);
    o.hold_last_ack = (w[L::O_HOLD] & 1) != 0;
    return o;
}

bool decode_phase(uint32_t v, Phase* p) {
    switch (v) {
    case 0: case 1: case 2: case 3: case 6: case 7:
        *p = static_cast<Phase>(v);
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- peers --

// State (field 3) and start time (field 22) of /proc/<pid>/stat.
bool proc_stat(uint32_t pid, char* state, uint64_t* start) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');  // the command name may hold anything
    if (!p) return false;
    ++p;
    int field = 2;
    while (*p && field < 22) {
        while (*p == ' ') ++p;
        ++field;
        if (field == 3) *state = *p;
        if (field == 22) {
            *start = std::strtoull(p, nullptr, 10);
            return true;
        }
        while (*p && *p != ' ') ++p;
    }
    return false;
}

uint32_t own_start_time() {
    char state = 0;
    uint64_t start = 0;
    return proc_stat(static_cast<uint32_t>(::getpid()), &state, &start) ? static_cast<uint32_t>(start) : 0;
}

// True when the process that claimed a slot is no more: no such pid, a
// zombie, or a pid now used by a process that started at another time.
bool process_gone(uint32_t pid, bool check_start, uint32_t start) {
    if (pid == 0 || pid > 0x7FFFFFFFu) return true;  // no process has such a pid
    if (::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH) return true;
    char state = 0;
    uint64_t started = 0;
    if (!proc_stat(pid, &state, &started)) return errno == ENOENT;
    if (state == 'Z' || state == 'X') return true;
    return check_start && static_cast<uint32_t>(started) != start;
}

Nanos coarse_clock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000u + static_cast<Nanos>(ts.tv_nsec);
}

constexpr Nanos SWEEP_INTERVAL = 5'000'000;  // host ns between looks for dead peers
constexpr uint32_t CLOCK_EVERY = 256;         // polls between two reads of the host clock

std::string printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (s.size() > 40) out += "...";
    return out;
}

}  // namespace

// -------------------------------------------------------------- names ----

bool valid_bus_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string bus_segment_name(std::string_view name) { return "/xr71-bus-" + std::string(name); }

bool unlink_bus(std::string_view name) {
    return valid_bus_name(name) && ::shm_unlink(bus_segment_name(name).c_str()) == 0;
}

// --------------------------------------------------------------- link ----

// The transfer records of one attachment: the initiator's or the target's
// side of a chunk whose other side is in another process (shared_bus.h).
class SharedTransferLink final : public BusLink {
public:
    explicit SharedTransferLink(SharedBusBacking& backing)
        : backing_(backing), seg_(backing.segment()), t_(backing.segment().transfer) {}

    void bind(ScsiBus* bus) override {
        bus_ = bus;
        clear();
    }
    bool claim(int id, std::string* why) override { return backing_.claim(id, why); }
    void unclaim(int id) override;
    bool remote(const TransferEndpoint* ep) const override {
        return ep && (ep == &stand_in_target_ || ep == &stand_in_initiator_);
    }
    void requested(int id, TransferEndpoint* ep, Phase phase) override;
    void withdrawn(int id) override;
    bool acknowledged(int id, TransferEndpoint* ep, Phase phase, bool keep) override;
    void local_chunk(int target_id, TransferEndpoint* target, TransferEndpoint* initiator) override;
    bool running() const override { return flight_.role != Role::None; }
    void abort() override;
    bool poll() override;
    bool bus_freed() override { return backing_.take_remote_free(); }

    // A bus reset: nothing that was under way goes on.
    void clear() {
        pub_ = Published{};
        remote_ = Standing{};
        flight_ = Flight{};
        held_remote_ = HeldAck{};
        held_local_ = HeldAck{};
    }

private:
    // Stands, on this bus, for the target or the initiator in another process.
    class StandIn final : public TransferEndpoint {
    public:
        StandIn(SharedTransferLink& link, bool is_target) : link_(link), is_target_(is_target) {}
        Offer offer(Phase phase) override { return link_.stand_in_offer(phase); }
        void send(Phase, uint8_t* dst, size_t n, size_t*) override { std::memset(dst, 0, n); }
        void receive(Phase, const uint8_t* data, size_t n, size_t first_parity_error) override {
            link_.latched(data, n, first_parity_error);
        }
        void transferred(const TransferResult& r) override { link_.stand_in_done(is_target_, r); }

    private:
        SharedTransferLink& link_;
        const bool is_target_;
    };

    // A local target's REQ, published for initiators elsewhere.
    struct Published {
        bool active = false;
        uint32_t rq = 0;
        int id = -1;
        TransferEndpoint* ep = nullptr;
        Phase phase = Phase::DataOut;
        Offer offer;
    };
    // A remote target's REQ that the stand-in holds on this bus.
    struct Standing {
        bool active = false;
        uint32_t rq = 0;
        int id = -1;
        Phase phase = Phase::DataOut;
        Offer offer;
        bool taken = false;  // our initiator has answered it
    };
    // Runs: this process sends and runs the chunk; Waits: it receives.
    enum class Role : uint8_t { None, Runs, Waits };
    struct Flight {
        Role role = Role::None;
        uint32_t rq = 0;
        int target_id = -1, initiator_id = -1;
        TransferEndpoint* local = nullptr;
        bool local_is_target = false;
        Phase phase = Phase::DataOut;
        Offer local_offer;   // what our side offered (Waits: the limit of the result)
        Offer remote_offer;  // what the other side offered (Runs: the stand-in's offer)
    };
    struct HeldAck {
        bool active = false;
        uint32_t rq = 0;
        int initiator_id = -1;
    };

    Offer stand_in_offer(Phase phase) const {
        if (flight_.role == Role::Runs && phase == flight_.phase) return flight_.remote_offer;
        return Offer{};  // count 0: nothing moves
    }
    void latched(const uint8_t* data, size_t n, size_t first_parity_error);
    void stand_in_done(bool is_target, const TransferResult& r);
    bool step();
    void end_waiting();
    void publish(L::Record<L::REQUEST_WORDS>& rec, uint32_t rq, uint32_t state, int id, Phase phase,
                 const Offer* offer);
    void publish_result(const Flight& f, const TransferResult& r, bool hold);
    void bump_transfer() {
        bump(seg_.header.transfer_generation);
        backing_.touch();
    }

    SharedBusBacking& backing_;
    L::Segment& seg_;
    L::Transfer& t_;
    ScsiBus* bus_ = nullptr;
    StandIn stand_in_target_{*this, true};
    StandIn stand_in_initiator_{*this, false};

    Published pub_;
    Standing remote_;
    Flight flight_;
    HeldAck held_remote_;  // target side: the initiator elsewhere holds ACK
    HeldAck held_local_;   // initiator side: ours holds it; its release goes out
    uint32_t last_rq_ = 0;
    uint32_t handled_rq_ = 0;  // the remote REQ last served (not taken up again)
    size_t out_received_ = 0;  // Runs: what the stand-in receiver latched
    std::vector<uint8_t> inbox_;

    bool polling_ = false;
    bool retry_ = false;
    uint32_t seen_generation_ = 0, seen_transfer_ = 0;
    uint32_t polls_since_clock_ = CLOCK_EVERY;
    uint8_t others_ = 0;  // ids other attachments held at the last look
    Nanos next_sweep_ = 0;
};

void SharedTransferLink::publish(L::Record<L::REQUEST_WORDS>& rec, uint32_t rq, uint32_t state, int id,
                                 Phase phase, const Offer* offer) {
    std::array<uint32_t, L::REQUEST_WORDS> w{};
    w[L::R_RQ] = rq;
    w[L::R_STATE] = state;
    w[L::R_ID] = static_cast<uint32_t>(id & 7);
    w[L::R_PHASE] = static_cast<uint32_t>(phase);
    if (offer) encode_offer(*offer, &w[L::R_OFFER]);
    write_record(rec, w);
    bump_transfer();
}

void SharedTransferLink::requested(int id, TransferEndpoint* ep, Phase phase) {
    if (!bus_ || !ep || !backing_.owns(id)) return;
    std::array<uint32_t, L::REQUEST_WORDS> cur{};
    const uint32_t last = read_record(t_.request, &cur) ? cur[L::R_RQ] : 0;
    uint32_t rq = std::max(last, last_rq_) + 1;
    if (rq == 0) rq = 1;
    last_rq_ = rq;
    const Offer o = ep->offer(phase);
    pub_ = Published{true, rq, id, ep, phase, o};
    publish(t_.request, rq, L::REQUESTING, id, phase, &o);
}

void SharedTransferLink::withdrawn(int id) {
    if (!pub_.active || pub_.id != id) return;
    publish(t_.request, pub_.rq, L::WITHDRAWN, id, pub_.phase, &pub_.offer);
    pub_ = Published{};
}

bool SharedTransferLink::acknowledged(int id, TransferEndpoint* ep, Phase phase, bool) {
    if (!bus_ || !remote_.active) return true;
    if (flight_.role != Role::None) return flight_.role == Role::Waits;
    if (phase != remote_.phase || !backing_.owns(id) || !ep) return true;  // stale: nothing moves
    Flight f;
    f.rq = remote_.rq;
    f.target_id = remote_.id;
    f.initiator_id = id;
    f.local = ep;
    f.local_is_target = false;
    f.phase = phase;
    remote_.taken = true;
    if (to_initiator(phase)) {
        // The target sends: its process runs the chunk with our offer.
        f.local_offer = ep->offer(phase);
        if (f.local_offer.count == 0) {
            // Nothing to take yet: asked again at its next acknowledge(), as on a local bus.
            remote_.taken = false;
            return true;
        }
        f.role = Role::Waits;
        flight_ = f;
        publish(t_.acknowledge, f.rq, L::POSTED, id, phase, &f.local_offer);
        return true;
    }
    f.role = Role::Runs;
    f.remote_offer = remote_.offer;
    flight_ = f;
    out_received_ = 0;
    publish(t_.acknowledge, f.rq, L::TAKEN, id, phase, nullptr);
    return false;
}

void SharedTransferLink::latched(const uint8_t* data, size_t n, size_t) {
    n = std::min(n, L::DATA_CAPACITY);
    if (n) std::memcpy(t_.data, data, n);
    out_received_ = n;
}

void SharedTransferLink::publish_result(const Flight& f, const TransferResult& r, bool hold) {
    std::array<uint32_t, L::RESULT_WORDS> w{};
    const size_t received = std::min(r.received, out_received_);
    w[L::X_RQ] = f.rq;
    w[L::X_PHASE] = static_cast<uint32_t>(f.phase);
    w[L::X_TARGET] = static_cast<uint32_t>(f.target_id & 7);
    w[L::X_INITIATOR] = static_cast<uint32_t>(f.initiator_id & 7);
    w[L::X_HANDSHAKES] = clamp32(r.handshakes, L::DATA_CAPACITY);
    w[L::X_RECEIVED] = clamp32(received, L::DATA_CAPACITY);
    w[L::X_LOST] = clamp32(r.lost, L::DATA_CAPACITY);
    w[L::X_MISLATCHED] = clamp32(r.mislatched, L::DATA_CAPACITY);
    w[L::X_PARITY] = r.first_parity_error < received ? static_cast<uint32_t>(r.first_parity_error) : NO_PARITY_ERROR;
    w[L::X_FLAGS] = (r.aborted ? L::RESULT_ABORTED : 0) | (r.synchronous ? L::RESULT_SYNC : 0) |
                    (hold ? L::RESULT_HOLD : 0);
    w[L::X_DURATION] = clamp32(r.ended >= r.started ? r.ended - r.started : 0, UNLIMITED);
    write_record(t_.result, w);
    bump_transfer();
    out_received_ = 0;
}

void SharedTransferLink::stand_in_done(bool is_target, const TransferResult& r) {
    if (flight_.role == Role::Runs && is_target != flight_.local_is_target) {
        // The chunk this process ran is over; the receiver's process finishes its side.
        const Flight f = flight_;
        flight_ = Flight{};
        const bool hold = f.local_is_target && f.remote_offer.hold_last_ack && r.handshakes > 0 && !r.aborted;
        publish_result(f, r, hold);
        if (hold) held_remote_ = HeldAck{true, f.rq, f.initiator_id};
        if (!f.local_is_target) {
            handled_rq_ = f.rq;
            remote_ = Standing{};
        }
        return;
    }
    if (is_target && held_local_.active) {
        // Our initiator let go of the ACK it held: the target's process does too.
        store(t_.released, held_local_.rq);
        bump_transfer();
        held_local_ = HeldAck{};
    }
}

// The chunk we wait for will not come: our side ends it as aborted.
void SharedTransferLink::end_waiting() {
    const Flight f = flight_;
    flight_ = Flight{};
    if (!f.local_is_target) {
        handled_rq_ = f.rq;
        remote_ = Standing{};
    }
    TransferResult r;
    r.phase = f.phase;
    r.aborted = true;
    r.started = r.ended = bus_->now();
    if (f.local_is_target)
        bus_->remote_chunk_done(f.target_id, f.local, f.initiator_id, &stand_in_initiator_, r, nullptr, false);
    else
        bus_->remote_chunk_done(f.target_id, &stand_in_target_, f.initiator_id, f.local, r, nullptr, false);
}

void SharedTransferLink::abort() {
    if (!bus_) return;
    if (flight_.role == Role::Waits) {
        store(t_.aborted, flight_.rq);
        bump_transfer();
        end_waiting();
    } else if (flight_.role == Role::Runs) {
        // Taken but never started here (nothing could move yet).
        const Flight f = flight_;
        flight_ = Flight{};
        if (f.local_is_target) {
            bus_->unacknowledge(f.initiator_id);
        } else {
            handled_rq_ = f.rq;
            remote_ = Standing{};
            bus_->withdraw(f.target_id);
        }
    }
}

void SharedTransferLink::local_chunk(int target_id, TransferEndpoint* target, TransferEndpoint* initiator) {
    withdrawn(target_id);
    if (flight_.role == Role::None || (flight_.local != target && flight_.local != initiator)) return;
    // Ours again: what another process was to do with it is off.
    const Flight f = flight_;
    flight_ = Flight{};
    if (f.role == Role::Waits) {
        store(t_.aborted, f.rq);
        bump_transfer();
    } else {
        TransferResult r;
        r.phase = f.phase;
        r.aborted = true;
        out_received_ = 0;
        publish_result(f, r, false);
    }
    if (!f.local_is_target) {
        handled_rq_ = f.rq;
        remote_ = Standing{};
    }
}

void SharedTransferLink::unclaim(int id) {
    withdrawn(id);
    const int local_id = flight_.local_is_target ? flight_.target_id : flight_.initiator_id;
    if (flight_.role != Role::None && local_id == id) {
        // The device goes: there is nobody here to finish its chunk for.
        if (flight_.role == Role::Waits) {
            store(t_.aborted, flight_.rq);
            bump_transfer();
        }
        if (!flight_.local_is_target) remote_.taken = false;
        flight_ = Flight{};
    }
    backing_.unclaim(id);
}

bool SharedTransferLink::poll() {
    if (!bus_ || polling_) return false;
    // The cheap look: the change word where it was, and no dead peer to look
    // for yet, means nothing to take in.  The host clock is read only every
    // so many polls (a dead peer writes nothing, so it is looked for by time).
    const uint32_t c = backing_.activity();
    bool sweep_due = false;
    if (++polls_since_clock_ >= CLOCK_EVERY) {
        polls_since_clock_ = 0;
        const Nanos host = coarse_clock();
        if (host >= next_sweep_) {
            next_sweep_ = host + SWEEP_INTERVAL;
            sweep_due = true;
        }
    }
    if (c == backing_.taken_changes() && !retry_ && !sweep_due) return false;
    polling_ = true;
    backing_.set_taken_changes(c);
    if (sweep_due) backing_.sweep();
    if (backing_.take_remote_reset()) {
        clear();
        bus_->remote_reset();
    }
    const uint32_t g = backing_.generation();
    // Devices of other processes that were on the bus at the last look and
    // are gone now (died and swept, or left): a connection to one ends.
    // Claims move the generation.
    uint8_t gone = 0;
    if (g != seen_generation_) {
        uint8_t others = 0;
        for (int id = 0; id < BUS_IDS; ++id)
            if (!backing_.owns(id) && backing_.claimed(id)) others = static_cast<uint8_t>(others | id_bit(id));
        gone = static_cast<uint8_t>(others_ & ~others);
        others_ = others;
    }
    const uint32_t tg = load(seg_.header.transfer_generation);
    if (g != seen_generation_ || tg != seen_transfer_ || retry_) {
        seen_generation_ = g;
        seen_transfer_ = tg;
        retry_ = false;
        // One change of state a step; a few settle anything one look can bring.
        for (int pass = 0; pass < 8 && step(); ++pass) {
        }
    }
    polling_ = false;
    if (gone) bus_->peers_gone(gone);
    return true;
}

bool SharedTransferLink::step() {
    std::array<uint32_t, L::REQUEST_WORDS> req{}, ack{};
    std::array<uint32_t, L::RESULT_WORDS> res{};
    const bool have_req = read_record(t_.request, &req);
    const bool have_ack = read_record(t_.acknowledge, &ack);
    const bool have_res = read_record(t_.result, &res);
    if (!have_req || !have_ack || !have_res) retry_ = true;  // a writer was at it

    // Target side: an initiator elsewhere answers our REQ.
    Phase ph;
    if (pub_.active && have_ack && ack[L::R_RQ] == pub_.rq && decode_phase(ack[L::R_PHASE], &ph) &&
        ph == pub_.phase && !backing_.owns(static_cast<int>(ack[L::R_ID] & 7))) {
        Flight f;
        f.rq = pub_.rq;
        f.target_id = pub_.id;
        f.initiator_id = static_cast<int>(ack[L::R_ID] & 7);
        f.local = pub_.ep;
        f.local_is_target = true;
        f.phase = ph;
        f.local_offer = pub_.offer;
        if (ack[L::R_STATE] == L::POSTED && to_initiator(ph)) {
            f.role = Role::Runs;
            f.remote_offer = decode_offer(&ack[L::R_OFFER]);
            pub_ = Published{};
            flight_ = f;
            out_received_ = 0;
            bus_->acknowledge(f.initiator_id, &stand_in_initiator_, false);
            return true;
        }
        if (ack[L::R_STATE] == L::TAKEN && !to_initiator(ph)) {
            f.role = Role::Waits;
            pub_ = Published{};
            flight_ = f;
            return true;
        }
    }

    // The receiving side: the result of the chunk we wait for (while the
    // REQ it answers is still the one this bus has).
    if (flight_.role == Role::Waits && have_res && res[L::X_RQ] == flight_.rq && decode_phase(res[L::X_PHASE], &ph) &&
        ph == flight_.phase && bus_->requesting_target() == flight_.target_id) {
        const Flight f = flight_;
        const size_t limit = std::min(L::DATA_CAPACITY, f.local_offer.count);
        TransferResult r;
        r.phase = ph;
        r.handshakes = std::min<size_t>(res[L::X_HANDSHAKES], limit);
        r.received = std::min<size_t>(res[L::X_RECEIVED], r.handshakes);
        r.lost = std::min<size_t>(res[L::X_LOST], r.handshakes);
        r.mislatched = std::min<size_t>(res[L::X_MISLATCHED], r.handshakes);
        r.first_parity_error = res[L::X_PARITY] < r.received ? res[L::X_PARITY] : SIZE_MAX;
        r.aborted = (res[L::X_FLAGS] & L::RESULT_ABORTED) != 0;
        r.synchronous = (res[L::X_FLAGS] & L::RESULT_SYNC) != 0;
        r.ended = bus_->now();
        r.started = r.ended - std::min<Nanos>(res[L::X_DURATION], r.ended);
        inbox_.assign(t_.data, t_.data + r.received);
        const bool moved = r.handshakes > 0 && !r.aborted;
        const bool hold = moved && (f.local_is_target ? (res[L::X_FLAGS] & L::RESULT_HOLD) != 0
                                                      : f.local_offer.hold_last_ack);
        flight_ = Flight{};
        if (f.local_is_target) {
            if (hold) held_remote_ = HeldAck{true, f.rq, f.initiator_id};
            bus_->remote_chunk_done(f.target_id, f.local, f.initiator_id, &stand_in_initiator_, r, inbox_.data(), hold);
        } else {
            handled_rq_ = f.rq;
            remote_ = Standing{};
            if (hold) held_local_ = HeldAck{true, f.rq, f.initiator_id};
            bus_->remote_chunk_done(f.target_id, &stand_in_target_, f.initiator_id, f.local, r, inbox_.data(), hold);
        }
        return true;
    }

    // Target side: the initiator elsewhere released the ACK it held.
    if (held_remote_.active && load(t_.released) == held_remote_.rq) {
        const int iid = held_remote_.initiator_id;
        held_remote_ = HeldAck{};
        bus_->release_ack(iid);
        return true;
    }

    // The sending side: the receiver gave the chunk up.
    if (flight_.role == Role::Runs && load(t_.aborted) == flight_.rq) {
        bus_->abort_transfer();
        return true;
    }

    // Initiator side: our stand-in for a remote REQ that is no longer up.
    if (remote_.active && !remote_.taken) {
        const bool up = have_req && req[L::R_RQ] == remote_.rq && req[L::R_STATE] == L::REQUESTING &&
                        backing_.slot(remote_.id).has(sig::REQ | sig::BSY);
        if (!up && (have_req || !backing_.claimed(remote_.id))) {
            const int id = remote_.id;
            remote_ = Standing{};
            if (bus_->requesting_target() == id) bus_->withdraw(id);
            return true;
        }
    }
    // Initiator side: a target elsewhere requests.
    if (!remote_.active && have_req && req[L::R_STATE] == L::REQUESTING && req[L::R_RQ] != handled_rq_ &&
        decode_phase(req[L::R_PHASE], &ph)) {
        const int id = static_cast<int>(req[L::R_ID] & 7);
        if (!backing_.owns(id) && backing_.slot(id).has(sig::REQ | sig::BSY) && !bus_->request_pending()) {
            remote_ = Standing{true, req[L::R_RQ], id, ph, decode_offer(&req[L::R_OFFER]), false};
            bus_->request(id, &stand_in_target_);
            if (remote_.active && !remote_.taken && bus_->requesting_target() != id) {
                remote_ = Standing{};  // this bus cannot take it now (an ACK is held): look again
                retry_ = true;
                return false;
            }
            return true;
        }
    }

    // A peer that has gone (died, or left the bus) ends what we wait for.
    if (flight_.role == Role::Waits &&
        !backing_.claimed(flight_.local_is_target ? flight_.initiator_id : flight_.target_id)) {
        end_waiting();
        return true;
    }
    if (held_remote_.active && !backing_.claimed(held_remote_.initiator_id)) {
        const int iid = held_remote_.initiator_id;
        held_remote_ = HeldAck{};
        bus_->release_ack(iid);
        return true;
    }
    return false;
}

// ------------------------------------------------------------ backing ----

std::unique_ptr<SharedBusBacking> SharedBusBacking::attach(std::string_view name, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<SharedBusBacking> {
        if (error) *error = why;
        return nullptr;
    };
    if (!valid_bus_name(name))
        return fail("bad bus name \"" + printable(name) + "\": use 1 to 32 of A-Z a-z 0-9 _ -");
    const std::string path = bus_segment_name(name);
    const std::string bus = "bus " + std::string(name);
    constexpr size_t SIZE = sizeof(L::Segment);

    // Every attachment holds a shared lock on the segment for as long as it
    // is on the bus; the last one to leave gets the exclusive lock, marks the
    // segment removed and takes its name away.  A segment found marked was
    // just removed under us: the name is looked up again.
    for (int round = 0;; ++round) {
        int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        const bool created = fd >= 0;
        if (created) {
            // The umask may have taken bits away, never added any: make it 0600 exactly.
            if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::ftruncate(fd, SIZE) != 0) {
                const std::string why = std::strerror(errno);
                ::close(fd);
                ::shm_unlink(path.c_str());
                return fail(bus + ": cannot set it up: " + why);
            }
        } else {
            if (errno != EEXIST) return fail(bus + ": cannot create " + path + ": " + std::strerror(errno));
            fd = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd < 0) {
                if (errno == ENOENT && round < 100) continue;  // removed between the two opens
                return fail(bus + ": cannot open " + path + ": " + std::strerror(errno));
            }
        }
        while (::flock(fd, LOCK_SH) != 0) {
            if (errno == EINTR) continue;
            const std::string why = std::strerror(errno);
            ::close(fd);
            return fail(bus + ": cannot lock it: " + why);
        }
        auto close_fail = [&](const std::string& why) {
            ::close(fd);
            return fail(why);
        };
        // Ours alone and of this layout's size (its creator may still be sizing it).
        for (int tries = 0;; ++tries) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) return close_fail(bus + ": " + std::strerror(errno));
            if (!S_ISREG(st.st_mode)) return close_fail(bus + ": " + path + " is not a shared memory segment");
            if (st.st_uid != ::geteuid())
                return close_fail(bus + " belongs to another user (uid " + std::to_string(st.st_uid) + "): refused");
            if (st.st_mode & 077) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
                return close_fail(bus + " is open to other users (mode " + mode + "): refused; it must be 0600");
            }
            if (static_cast<size_t>(st.st_size) == SIZE) break;
            if (st.st_size != 0 || tries >= 1000)
                return close_fail(bus + " is not an xr71 bus of this version (" + std::to_string(st.st_size) +
                                  " bytes, " + std::to_string(SIZE) + " expected)");
            ::usleep(1000);
        }
        void* p = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return close_fail(bus + ": cannot map it: " + std::strerror(errno));
        auto* seg = static_cast<L::Segment*>(p);
        L::Header& h = seg->header;
        if (created) {
            store(h.version, L::VERSION);
            store(h.size, static_cast<uint32_t>(SIZE));
            store(h.magic, L::MAGIC);  // last: the others wait for it
        } else {
            for (int tries = 0; load(h.magic) == 0 && tries < 1000; ++tries) ::usleep(1000);
            const uint32_t magic = load(h.magic);
            if (magic != L::MAGIC || load(h.version) != L::VERSION || load(h.size) != SIZE) {
                ::munmap(p, SIZE);
                return close_fail(magic == 0 ? bus + " was never set up (its creator died?); remove /dev/shm" + path
                                             : bus + " is not an xr71 bus of this version (header)");
            }
            if (load(h.removed) != 0 && round < 100) {
                ::munmap(p, SIZE);
                ::close(fd);
                continue;
            }
        }
        return std::unique_ptr<SharedBusBacking>(new SharedBusBacking(std::string(name), seg, fd));
    }
}

SharedBusBacking::SharedBusBacking(std::string name, shared_layout::Segment* seg, int fd)
    : name_(std::move(name)), path_(bus_segment_name(name_)), seg_(seg), fd_(fd), pid_(::getpid()),
      start_time_(own_start_time()) {
    std::random_device rd;
    token_ = static_cast<uint32_t>(rd());
    if (token_ == 0) token_ = 1;
    seen_resets_ = load(seg_->header.resets);
    seen_frees_ = load(seg_->header.frees);
    link_ = std::make_unique<SharedTransferLink>(*this);
}

SharedBusBacking::~SharedBusBacking() {
    link_.reset();
    for (int id = 0; id < BUS_IDS; ++id) unclaim(id);
    leave();
    ::munmap(seg_, sizeof(L::Segment));
}

// The last attachment to leave removes the segment: nobody else holds the
// shared lock.  (A failed conversion gives up our shared lock: we are
// leaving anyway.)
void SharedBusBacking::leave() {
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        store(seg_->header.removed, 1);
        ::shm_unlink(path_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
}

// From a signal handler: only stores to the segment and system calls.
void SharedBusBacking::leave_from_signal(void* self) {
    auto* b = static_cast<SharedBusBacking*>(self);
    for (int id = 0; id < BUS_IDS; ++id) {
        if (!b->owns(id)) continue;
        L::Slot& s = b->seg_->slots[id];
        store(s.lines, 0);
        bump(s.writes);
        cas64(s.owner, b->owner_word(), 0);
        bump(b->seg_->header.generation);
    }
    b->owned_ = 0;
    b->touch();
    b->leave();
}

// Our own pid: another attachment of this process, unless its start time
// says it was an earlier process that had the same pid.
bool SharedBusBacking::owner_gone(uint32_t pid, bool check_start, uint32_t start) const {
    if (pid == static_cast<uint32_t>(pid_)) return check_start && start_time_ != 0 && start != start_time_;
    return process_gone(pid, check_start, start);
}

uint64_t SharedBusBacking::owner_word() const { return (static_cast<uint64_t>(pid_) << 32) | token_; }

bool SharedBusBacking::claim(int id, std::string* error) {
    if (id < 0 || id >= BUS_IDS) {
        if (error) *error = "there is no SCSI ID " + std::to_string(id);
        return false;
    }
    if (owns(id)) return true;
    L::Slot& s = seg_->slots[id];
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t o = load64(s.owner);
        if (o != 0) {
            const uint32_t pid = static_cast<uint32_t>(o >> 32);
            const uint32_t token = static_cast<uint32_t>(o);
            const uint64_t sw = load64(s.start);
            const bool check_start = token != 0 && static_cast<uint32_t>(sw >> 32) == token;
            if (!owner_gone(pid, check_start, static_cast<uint32_t>(sw))) {
                if (error)
                    *error = "SCSI ID " + std::to_string(id) + " on bus " + name_ + " is in use by process " +
                             std::to_string(pid);
                return false;
            }
        }
        if (cas64(s.owner, o, owner_word())) {
            store64(s.start, (static_cast<uint64_t>(token_) << 32) | start_time_);
            store(s.lines, 0);
            own_lines_[id] = 0;
            bump(s.writes);
            bump(seg_->header.generation);
            owned_ = static_cast<uint8_t>(owned_ | id_bit(id));
            touch();
            return true;
        }
    }
    if (error) *error = "SCSI ID " + std::to_string(id) + " on bus " + name_ + " could not be claimed";
    return false;
}

void SharedBusBacking::unclaim(int id) {
    if (!owns(id)) return;
    L::Slot& s = seg_->slots[id];
    const bool was_free = is_bus_free(combined());
    store(s.lines, 0);
    own_lines_[id] = 0;
    bump(s.writes);
    cas64(s.owner, owner_word(), 0);
    bump(seg_->header.generation);
    owned_ = static_cast<uint8_t>(owned_ & ~id_bit(id));
    note_free(was_free);
    touch();
}

bool SharedBusBacking::claimed(int id) const {
    return id >= 0 && id < BUS_IDS && load64(seg_->slots[id].owner) != 0;
}

void SharedBusBacking::set_slot(int id, const BusLines& drive) {
    if (!owns(id)) return;
    L::Slot& s = seg_->slots[id];
    const uint32_t v = (drive.signals & L::SIGNAL_MASK) | (static_cast<uint32_t>(drive.data) << 16);
    const uint32_t old = own_lines_[id];
    if (old == v) return;
    const bool was_free = is_bus_free(combined());
    own_lines_[id] = v;
    store(s.lines, v);
    bump(s.writes);
    bump(seg_->header.generation);
    if ((v & sig::RST) && !(old & sig::RST)) {
        // Our reset goes out: the others reset their side when they see the count move.
        const uint32_t before = bump(seg_->header.resets);
        if (before == seen_resets_) seen_resets_ = before + 1;
    }
    note_free(was_free);
    touch();
}

void SharedBusBacking::note_free(bool was_free) {
    if (was_free || !is_bus_free(combined())) return;
    const uint32_t before = bump(seg_->header.frees);
    if (before == seen_frees_) seen_frees_ = before + 1;
}

bool SharedBusBacking::take_remote_free() {
    const uint32_t f = load(seg_->header.frees);
    if (f == seen_frees_) return false;
    seen_frees_ = f;
    return true;
}

BusLines SharedBusBacking::slot(int id) const {
    if (id < 0 || id >= BUS_IDS) return BusLines{};
    L::Slot& s = seg_->slots[id];
    uint32_t v = own_lines_[id];
    if (!owns(id)) {
        if (load64(s.owner) == 0) return BusLines{};
        v = load(s.lines);
    }
    return BusLines{static_cast<uint16_t>(v & L::SIGNAL_MASK), static_cast<uint8_t>(v >> 16)};
}

BusLines SharedBusBacking::combined() const {
    const uint32_t g = load(seg_->header.generation);
    if (cache_valid_ && g == cached_generation_) return cached_;
    BusLines c{};
    for (int id = 0; id < BUS_IDS; ++id) {
        const BusLines s = slot(id);
        c.signals |= s.signals;
        c.data |= s.data;
    }
    cached_ = c;
    cached_generation_ = g;
    cache_valid_ = true;
    return c;
}

void SharedBusBacking::release_all(int keep_id) {
    for (int id = 0; id < BUS_IDS; ++id) {
        if (!owns(id)) continue;
        BusLines keep{};
        if (id == keep_id) keep.signals = slot(id).signals & sig::RST;
        set_slot(id, keep);
    }
    if (link_) link_->clear();
}

BusLink* SharedBusBacking::link() { return link_.get(); }

void SharedBusBacking::announce_reset() {
    const uint32_t before = bump(seg_->header.resets);
    if (before == seen_resets_) seen_resets_ = before + 1;
    touch();
}

uint8_t SharedBusBacking::sweep() {
    uint8_t cleared = 0;
    for (int id = 0; id < BUS_IDS; ++id) {
        if (owns(id)) continue;
        L::Slot& s = seg_->slots[id];
        const uint64_t o = load64(s.owner);
        if (o == 0) continue;
        const uint32_t pid = static_cast<uint32_t>(o >> 32);
        const uint32_t token = static_cast<uint32_t>(o);
        const uint64_t sw = load64(s.start);
        const bool check_start = token != 0 && static_cast<uint32_t>(sw >> 32) == token;
        if (!owner_gone(pid, check_start, static_cast<uint32_t>(sw))) continue;
        const bool was_free = is_bus_free(combined());
        if (!cas64(s.owner, o, 0)) continue;
        store(s.lines, 0);
        bump(s.writes);
        bump(seg_->header.generation);
        note_free(was_free);
        cleared = static_cast<uint8_t>(cleared | id_bit(id));
    }
    if (cleared) touch();
    return cleared;
}

bool SharedBusBacking::take_remote_reset() {
    const uint32_t r = load(seg_->header.resets);
    if (r == seen_resets_) return false;
    seen_resets_ = r;
    return true;
}

uint32_t SharedBusBacking::generation() const { return load(seg_->header.generation); }

// The change word and the sleepers' flag, as a Dekker pair: a writer bumps
// the word and then looks at the flag; a sleeper sets the flag and then looks
// at the word (all sequentially consistent), so either the sleeper sees the
// new count or the writer sees the flag.  The futex is a shared one: the
// word sits in memory that other processes map.
void SharedBusBacking::touch() {
    L::Header& h = seg_->header;
    const uint32_t before = std::atomic_ref<uint32_t>(h.changes).fetch_add(1, std::memory_order_seq_cst);
    if (before == taken_changes_) taken_changes_ = before + 1;  // nobody else wrote since the last look
    std::atomic_ref<uint32_t> sleepers(h.sleepers);
    if (sleepers.load(std::memory_order_seq_cst) != 0 && sleepers.exchange(0, std::memory_order_seq_cst) != 0)
        ::syscall(SYS_futex, &h.changes, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

uint32_t SharedBusBacking::activity() const { return load(seg_->header.changes); }

bool SharedBusBacking::wait_for_activity(uint32_t seen, std::chrono::nanoseconds max) {
    L::Header& h = seg_->header;
    std::atomic_ref<uint32_t> changes(h.changes);
    if (changes.load(std::memory_order_seq_cst) != seen) return true;
    if (max.count() <= 0) return false;
    std::atomic_ref<uint32_t>(h.sleepers).store(1, std::memory_order_seq_cst);
    if (changes.load(std::memory_order_seq_cst) != seen) return true;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(max.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(max.count() % 1'000'000'000);
    // Relative time-out on the monotonic clock; EAGAIN: the word had moved.
    ::syscall(SYS_futex, &h.changes, FUTEX_WAIT, seen, &ts, nullptr, 0);
    return changes.load(std::memory_order_seq_cst) != seen;
}

}  // namespace emu
