#include "emu/scsi/scsi_bus.h"

#include <algorithm>
#include <bit>
#include <new>

namespace emu {

const char* phase_name(Phase p) {
    switch (p) {
    case Phase::DataOut: return "DATA OUT";
    case Phase::DataIn: return "DATA IN";
    case Phase::Command: return "COMMAND";
    case Phase::Status: return "STATUS";
    case Phase::MessageOut: return "MESSAGE OUT";
    case Phase::MessageIn: return "MESSAGE IN";
    }
    return "?";
}

int other_id(uint8_t data, int own) {
    uint8_t rest = static_cast<uint8_t>(data & ~id_bit(own));
    if (rest == 0 || (rest & (rest - 1)) != 0) return -1;
    int id = 0;
    while (!(rest & 1)) rest >>= 1, ++id;
    return id;
}

// ------------------------------------------------------------ backing ----

void LocalBusBacking::release_all(int keep_id) {
    for (int i = 0; i < BUS_IDS; ++i) {
        BusLines keep{};
        if (i == keep_id) keep.signals = BusLines(slots_[i]).signals & sig::RST;
        slots_[i] = keep;
    }
    recombine();
}

void LocalBusBacking::recombine() {
    PackedLines c{};
    for (const PackedLines s : slots_) c |= s;
    combined_ = c;
}

// --------------------------------------------------------------- timing ---

namespace {

// When a side has byte j (sender) or room for it (receiver), relative to
// the chunk's start.
Nanos ready_at(const Offer& o, size_t j) {
    if (o.pace == 0 || j < o.burst) return 0;
    return static_cast<Nanos>(j - o.burst + 1) * o.pace;
}

// The closest strobe spacing a receiver set for period `p` still latches:
// an eighth of slack, so that periods rounded to a chip's clock or to the
// SDTR factor's 4 ns still meet.
constexpr Nanos latch_limit(Nanos p) { return p - p / 8; }

// The shortest strobe spacing a receiver takes cleanly: its latch period,
// or an asynchronous receiver's own handshake.
Nanos receive_limit(const Offer& receiver) {
    if (receiver.sync_offset == 0) return latch_limit(2 * receiver.response);
    return latch_limit(receiver.latch_period ? receiver.latch_period : receiver.sync_period);
}

Nanos async_byte_time(const Offer& tgt, const Offer& ini) {
    return std::max<Nanos>(2 * (tgt.response + ini.response), 10);
}

// The four edges of an asynchronous handshake that starts at s and lets
// the next begin at e: REQ, ACK after the initiator's response, REQ off
// after the target's, ACK off after the initiator's (each at least 1 ns).
Strobe async_strobe(Nanos s, Nanos e, const Offer& tgt, const Offer& ini) {
    Strobe st;
    st.req_on = s;
    st.ack_on = s + std::max<Nanos>(ini.response, 1);
    st.req_off = st.ack_on + std::max<Nanos>(tgt.response, 1);
    st.ack_off = std::min(st.req_off + std::max<Nanos>(ini.response, 1), std::max(e, st.req_off + 1));
    return st;
}

// A synchronous byte: a REQ pulse of half the target's period from r (or
// less, when its ACK comes sooner), and
// an ACK pulse of (at most) half the initiator's that ends at a, the
// moment the model has the byte acknowledged, and starts after the REQ.
Strobe sync_strobe(Nanos r, Nanos a, Nanos pt, Nanos pi) {
    Strobe st;
    st.req_on = r;
    st.req_off = r + std::max<Nanos>(std::min(pt / 2, a - r), 1);  // within the byte's time
    const Nanos width = std::min(std::max<Nanos>(pi / 2, 1), std::max<Nanos>(a - r - 1, 1));
    st.ack_off = std::max(a, r + 2);
    st.ack_on = std::max(st.ack_off - width, r + 1);
    return st;
}

struct SimResult {
    size_t count = 0;  // handshakes completed by `until`
    Nanos end = 0;     // time the last of them completed
};

// Byte-by-byte model of a chunk, used when a synchronous sender may break
// the receiver's settings (so every byte must be looked at) and to find how
// far an aborted chunk got.  Records lost / mis-latched indices when asked.
SimResult simulate(Phase phase, size_t n, const Offer& tgt, const Offer& ini, bool sync, Nanos until,
                   std::vector<uint32_t>* lost, std::vector<uint32_t>* mislatched,
                   std::vector<Strobe>* strobes = nullptr) {
    SimResult out;
    if (!sync) {
        const Nanos b = async_byte_time(tgt, ini);
        Nanos prev = 0;
        for (size_t j = 0; j < n; ++j) {
            Nanos s = std::max({prev, ready_at(tgt, j), ready_at(ini, j)});
            Nanos e = s + b;
            if (e > until) break;
            if (strobes) strobes->push_back(async_strobe(s, e, tgt, ini));
            prev = e;
            out.count = j + 1;
            out.end = e;
        }
        return out;
    }
    const bool data_in = phase == Phase::DataIn;
    const Nanos pt = std::max<Nanos>(tgt.sync_period, 1);
    const size_t ot = tgt.sync_offset;
    const bool ini_sync = ini.sync_offset > 0;
    const Nanos pi = ini_sync ? ini.sync_period : 2 * ini.response;
    const size_t oi = ini_sync ? ini.sync_offset : 1;
    // A synchronous sender's strobe lasts as its own period says; one that
    // is shorter than the receiver's latch period is not latched cleanly.
    const Nanos latch = receive_limit(data_in ? ini : tgt);
    const bool short_strobe = data_in ? pt < latch : (ini_sync && pi < latch);
    Nanos acks[256];
    Nanos r_prev = 0, a_prev = 0;
    size_t first_unacked = 0;
    for (size_t j = 0; j < n; ++j) {
        Nanos r = j ? r_prev + pt : tgt.response;
        r = std::max(r, ready_at(tgt, j));
        if (j >= ot) r = std::max(r, acks[(j - ot) & 255]);
        bool is_lost = false, is_mis = false;
        if (data_in) {
            while (first_unacked < j && acks[first_unacked & 255] <= r) ++first_unacked;
            if (j - first_unacked >= oi) is_lost = true;
            if (j && (r - r_prev < latch || short_strobe)) is_mis = true;
        }
        Nanos a = r + ini.response;
        if (j) a = std::max(a, a_prev + pi);
        a = std::max(a, ready_at(ini, j));
        if (!data_in && j && (a - a_prev < latch || short_strobe)) is_mis = true;
        if (a > until) break;
        if (strobes) strobes->push_back(sync_strobe(r, a, pt, pi));
        acks[j & 255] = a;
        if (is_lost && lost) lost->push_back(static_cast<uint32_t>(j));
        else if (is_mis && mislatched) mislatched->push_back(static_cast<uint32_t>(j));
        r_prev = r;
        a_prev = a;
        out.count = j + 1;
        out.end = a;
    }
    return out;
}

// Duration of a whole chunk in which nothing can go wrong (closed form).
Nanos clean_duration(size_t n, const Offer& tgt, const Offer& ini, bool sync) {
    if (n == 0) return 0;
    const Nanos last_ready = std::max(ready_at(tgt, n - 1), ready_at(ini, n - 1));
    if (!sync) {
        const Nanos b = async_byte_time(tgt, ini);
        return std::max(static_cast<Nanos>(n) * b, last_ready + b);
    }
    const bool ini_sync = ini.sync_offset > 0;
    const Nanos pi = ini_sync ? ini.sync_period : 2 * ini.response;
    Nanos p = std::max<Nanos>({tgt.sync_period, pi, 1});
    // The target may run only sync_offset REQs ahead of the ACKs.
    p = std::max<Nanos>(p, (tgt.response + ini.response) / std::max<Nanos>(tgt.sync_offset, 1));
    return std::max(tgt.response + static_cast<Nanos>(n - 1) * p + ini.response, last_ready + ini.response);
}

bool sync_can_fail(Phase phase, const Offer& tgt, const Offer& ini) {
    const bool ini_sync = ini.sync_offset > 0;
    const Nanos pi = ini_sync ? ini.sync_period : 2 * ini.response;
    const size_t oi = ini_sync ? ini.sync_offset : 1;
    if (phase == Phase::DataIn) return tgt.sync_period < receive_limit(ini) || tgt.sync_offset > oi;
    return pi < receive_limit(tgt);
}

}  // namespace

// ------------------------------------------------------------------ bus ---

ScsiBus::ScsiBus(Scheduler& scheduler, std::unique_ptr<BusBacking> backing)
    : scheduler_(scheduler),
      backing_(backing ? std::move(backing) : std::make_unique<LocalBusBacking>()),
      chunk_timer_(scheduler, [this] { finish(false); }),
      arb_timer_(std::make_unique<ProtocolTimeout>(*this, [this] { arbitration_check(); })),
      won_timer_(std::make_unique<ProtocolTimeout>(*this,
                                                   [this] {
                                                       int w = winner_;
                                                       winner_ = -1;
                                                       if (w < 0 || !arb_[w].active) return;
                                                       auto won = std::move(arb_[w].won);
                                                       arb_[w] = Arb{};
                                                       arb_state_ = ArbState::Idle;
                                                       schedule_arbitration();
                                                       if (won) won();
                                                   })),
      reset_timer_(scheduler, [this] {
          int id = resetter_;
          resetter_ = -1;
          if (id >= 0) release_signals(id, sig::RST);
          free_since_ = now();     // the bus is free from the end of the reset on:
          schedule_arbitration();  // an arbitration asked for during RST goes ahead
      }) {
    link_ = backing_->link();
    local_ = dynamic_cast<LocalBusBacking*>(backing_.get());
    if (link_) {
        known_ = backing_->combined();
        link_->bind(this);
        poller_ = std::make_unique<Poller>(
            scheduler_, [this] { poll(); }, link_->poll_gate());
    }
}

ScsiBus::~ScsiBus() {
    if (link_) link_->bind(nullptr);
}

bool ScsiBus::attach(int id, ScsiDevice* device, std::string* why) {
    if (id < 0 || id >= BUS_IDS) return false;
    if (devices_[id]) detach(id);
    if (link_ && !link_->claim(id, why)) return false;  // a device of another process sits there
    devices_[id] = device;
    if (device) attached_ |= id_bit(id);
    seen_[id] = lines();
    interest_[id] = PackedLines(ALL_LINES).word();
    return true;
}

void ScsiBus::watch(ScsiDevice* device) {
    if (device && std::find(watchers_.begin(), watchers_.end(), device) == watchers_.end()) watchers_.push_back(device);
}

void ScsiBus::unwatch(ScsiDevice* device) {
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), device), watchers_.end());
}

void ScsiBus::peers_gone(uint8_t ids) {
    for (int id = 0; id < BUS_IDS; ++id) {
        if (!(ids & id_bit(id))) continue;
        for (int i = 0; i < BUS_IDS; ++i)
            if (devices_[i] && i != id) devices_[i]->peer_gone(id);
    }
}

void ScsiBus::detach(int id) {
    if (id < 0 || id >= BUS_IDS) return;
    if (running_.active && (running_.target.id == id || running_.initiator.id == id)) {
        if (running_.target.id == id) running_.target.ep = nullptr;
        if (running_.initiator.id == id) running_.initiator.ep = nullptr;
        finish(true);
    }
    if (held_.active && (held_.target.id == id || held_.initiator_id == id)) held_ = Held{};
    devices_[id] = nullptr;
    attached_ = static_cast<uint8_t>(attached_ & ~id_bit(id));
    cancel_arbitration(id);
    release(id);
    if (link_) link_->unclaim(id);
}

ScsiDevice* ScsiBus::device(int id) const { return (id < 0 || id >= BUS_IDS) ? nullptr : devices_[id]; }

// ---- lines

void ScsiBus::commit_drive(int id, BusLines d) {
    if (id < 0 || id >= BUS_IDS) return;
    if (link_) return commit_shared_drive(id, d);
    if (local_) {
        const PackedLines before = local_->packed();
        const PackedLines after = local_->put(id, d);
        known_ = after;
        if (after == before) return;
        if (seen_[id] == before) seen_[id] = after;  // a device is not told of its own edge
        return lines_edge(before, after);
    }
    const BusLines before = backing_->combined();
    backing_->set_slot(id, d);
    const BusLines after = backing_->combined();
    known_ = after;
    if (after == before) return;
    if (seen_[id] == before) seen_[id] = after;
    lines_edge(before, after);
}

// On a bus shared with other processes the lines may change under us at any
// moment, also between two reads of them.  The edge goes from what the
// devices here were last told; the driving device is spared only its own
// change, so that what the others did meanwhile reaches it too.
void ScsiBus::commit_shared_drive(int id, const BusLines& d) {
    take_in_lines();  // other processes' edges first, each as its own
    const BusLines before = known_;
    BusLines mine{};  // the lines as our change alone makes them
    for (int j = 0; j < BUS_IDS; ++j) {
        if (j == id) continue;
        const BusLines s = backing_->slot(j);
        mine.signals |= s.signals;
        mine.data |= s.data;
    }
    backing_->set_slot(id, d);
    const BusLines own = backing_->slot(id);
    mine.signals |= own.signals;
    mine.data |= own.data;
    const BusLines after = backing_->combined();
    known_ = after;
    if (seen_[id] == before) seen_[id] = mine;
    if (after != before) lines_edge(before, after);
    else if (devices_[id] && seen_[id] != after) notify();
}

void ScsiBus::lines_edge(const BusLines& before, const BusLines& after) {
    if (observer_) observe_lines(before, after);
    if (is_bus_free(after) && !is_bus_free(before)) {
        free_since_ = now();
        schedule_arbitration();
    }
    notify();
}

void ScsiBus::notify() {
    if (notifying_) {
        renotify_ = true;
        return;
    }
    notifying_ = true;
    const bool shared = link_ != nullptr;
    // Devices that keep answering each other's edges are cut off after a
    // bounded number of rounds; a well-behaved set settles in a few.
    for (int round = 0; round < 64; ++round) {
        renotify_ = false;
        // The IDs in order, each looked up as it comes: a device attached
        // or detached by an earlier one's notification counts as it is then.
        for (unsigned ids = attached_; ids;) {
            const int i = std::countr_zero(ids);
            ScsiDevice* d = devices_[i];
            // In this process alone known_ is the backing's value, kept so
            // by every change; a shared backing may move under us.
            const PackedLines now_lines = shared ? PackedLines(backing_->combined()) : known_;
            const uint32_t changed = seen_[i].word() ^ now_lines.word();
            if (changed) {
                const BusLines before = seen_[i];
                seen_[i] = now_lines;
                if (changed & interest_[i]) d->bus_changed(now_lines, before);
            }
            ids = attached_ & ~((2u << i) - 1);
        }
        if (!renotify_) break;
    }
    notifying_ = false;
}

void ScsiBus::drive(int id, const BusLines& d) {
    if (id < 0 || id >= BUS_IDS) return;
    BusLines cur = slot(id);
    BusLines next = d;
    next.signals = static_cast<uint16_t>((d.signals & ~(sig::REQ | sig::ACK)) | (cur.signals & (sig::REQ | sig::ACK)));
    commit_drive(id, next);
}

void ScsiBus::assert_signals(int id, uint16_t s) {
    if (id < 0 || id >= BUS_IDS) return;
    BusLines cur = slot(id);
    cur.signals |= static_cast<uint16_t>(s & ~(sig::REQ | sig::ACK));
    commit_drive(id, cur);
}

void ScsiBus::release_signals(int id, uint16_t s) {
    if (id < 0 || id >= BUS_IDS) return;
    BusLines cur = slot(id);
    cur.signals &= static_cast<uint16_t>(~(s & ~(sig::REQ | sig::ACK)));
    commit_drive(id, cur);
}

void ScsiBus::drive_data(int id, uint8_t data) {
    if (id < 0 || id >= BUS_IDS) return;
    BusLines cur = slot(id);
    cur.data = data;
    cur.signals = static_cast<uint16_t>(odd_parity_bit(data) ? (cur.signals | sig::DBP) : (cur.signals & ~sig::DBP));
    commit_drive(id, cur);
}

void ScsiBus::release_data(int id) {
    if (id < 0 || id >= BUS_IDS) return;
    BusLines cur = slot(id);
    cur.data = 0;
    cur.signals &= static_cast<uint16_t>(~sig::DBP);
    commit_drive(id, cur);
}

void ScsiBus::release(int id) {
    if (id < 0 || id >= BUS_IDS) return;
    if (req_.ep && req_.id == id) req_ = Side{};
    if (ack_.ep && ack_.id == id) ack_ = Side{};
    if (held_.active && held_.initiator_id == id) release_ack(id);
    BusLines keep{};
    if (resetter_ == id) keep.signals = slot(id).signals & sig::RST;
    commit_drive(id, keep);
}

// ---- arbitration

void ScsiBus::arbitrate(int id, std::function<void()> won) {
    if (id < 0 || id >= BUS_IDS) return;
    if (arb_[id].contending) {
        arb_[id].won = std::move(won);
        return;
    }
    arb_[id] = Arb{std::move(won), true, false};
    schedule_arbitration();
}

void ScsiBus::cancel_arbitration(int id) {
    if (id < 0 || id >= BUS_IDS || !arb_[id].active) return;
    const bool contending = arb_[id].contending;
    arb_[id] = Arb{};
    if (winner_ == id) {
        winner_ = -1;
        won_timer_->cancel();
    }
    if (contending) {
        BusLines cur = slot(id);
        cur.signals &= static_cast<uint16_t>(~(sig::BSY | sig::SEL));
        cur.data = static_cast<uint8_t>(cur.data & ~id_bit(id));
        commit_drive(id, cur);
    }
}

bool ScsiBus::arbitrating(int id) const { return id >= 0 && id < BUS_IDS && arb_[id].active; }

void ScsiBus::schedule_arbitration() {
    if (arb_state_ != ArbState::Idle || resetter_ >= 0) return;
    bool waiting = false;
    for (const Arb& a : arb_) waiting |= a.active && !a.contending;
    if (!waiting || !(is_bus_free(lines()) || may_join())) return;
    arb_timer_->arm_at(std::max(now(), free_since_ + timing::BUS_FREE));
}

// A device that saw the bus free still joins within a bus set delay when
// others (of another process) already assert BSY and their IDs.
bool ScsiBus::may_join() const {
    const BusLines l = lines();
    return l.signals == sig::BSY && l.data != 0 && now() <= free_since_ + timing::BUS_FREE + timing::BUS_SET;
}

void ScsiBus::arbitration_check() {
    if (arb_state_ == ArbState::Idle) {
        if ((!is_bus_free(lines()) && !may_join()) || resetter_ >= 0) return;  // rescheduled at the next bus free
        if (now() < free_since_ + timing::BUS_FREE) {
            arb_timer_->arm_at(free_since_ + timing::BUS_FREE);
            return;
        }
        bool any = false;
        for (int i = 0; i < BUS_IDS; ++i) any |= arb_[i].active;
        if (!any) return;
        arb_state_ = ArbState::Contending;
        for (int i = 0; i < BUS_IDS; ++i) {
            if (!arb_[i].active) continue;
            arb_[i].contending = true;
            BusLines cur = slot(i);
            cur.signals |= sig::BSY;
            cur.data |= id_bit(i);
            commit_drive(i, cur);
        }
        arb_timer_->arm_in(timing::ARBITRATION);
        return;
    }
    // The verdict: the highest ID on the data lines wins; SEL already on the
    // bus means another device (of another process) has won.
    arb_state_ = ArbState::Idle;
    const uint8_t data = lines().data;
    const bool sel_seen = lines().has(sig::SEL);
    int highest = -1;
    for (int i = BUS_IDS - 1; i >= 0 && !sel_seen; --i)
        if (data & id_bit(i)) {
            highest = i;
            break;
        }
    for (int i = 0; i < BUS_IDS; ++i) {
        if (!arb_[i].contending) continue;
        arb_[i].contending = false;
        if (i == highest) continue;
        BusLines cur = slot(i);
        cur.signals &= static_cast<uint16_t>(~sig::BSY);
        cur.data = static_cast<uint8_t>(cur.data & ~id_bit(i));
        commit_drive(i, cur);
    }
    if (highest >= 0 && arb_[highest].active) {
        winner_ = highest;
        arb_state_ = ArbState::Won;
        assert_signals(highest, sig::SEL);
        won_timer_->arm_in(timing::BUS_CLEAR + timing::BUS_SETTLE);
    }
}

// ---- information transfer

void ScsiBus::request(int id, TransferEndpoint* ep) {
    if (id < 0 || id >= BUS_IDS || !ep || running_.active || held_.active) return;
    if (!slot(id).has(sig::BSY) || !phase(nullptr)) return;
    if (req_.ep && req_.id != id) return;  // another target's REQ is pending
    req_ = Side{id, ep, false};
    BusLines cur = slot(id);
    cur.signals |= sig::REQ;
    commit_drive(id, cur);
    if (link_ && link_->remote(ep)) remote_req_edge();
    try_start();
    // Nobody here has taken it: an initiator of another process may.
    Phase ph;
    if (link_ && req_.ep == ep && req_.id == id && !running_.active && !link_->remote(ep) && phase(&ph))
        link_->requested(id, ep, ph);
}

// The REQ of a target in another process is on its slot before the link
// stands in for it here (a device that looked then found no request to
// take), and between two of its chunks it may drop and rise again unseen.
// For the devices here it rises now, when it can be answered.
void ScsiBus::remote_req_edge() {
    take_in_lines();
    const BusLines now_lines = known_;
    if (!now_lines.has(sig::REQ)) return;
    BusLines before = now_lines;
    before.signals &= static_cast<uint16_t>(~sig::REQ);
    for (int i = 0; i < BUS_IDS; ++i)
        if (devices_[i] && seen_[i] == now_lines) seen_[i] = before;
    notify();  // also a device that is behind
}

void ScsiBus::withdraw(int id) {
    if (!req_.ep || req_.id != id) return;
    req_ = Side{};
    if (observer_) observer_->withdrawn(now());
    if (link_) link_->withdrawn(id);
    BusLines cur = slot(id);
    cur.signals &= static_cast<uint16_t>(~sig::REQ);
    commit_drive(id, cur);
}

void ScsiBus::acknowledge(int id, TransferEndpoint* ep, bool keep) {
    if (id < 0 || id >= BUS_IDS || !ep) return;
    ack_ = Side{id, ep, keep};
    try_start();
}

void ScsiBus::unacknowledge(int id) {
    if (ack_.ep && ack_.id == id) ack_ = Side{};
}

void ScsiBus::start_chunk() {
    Phase ph;
    if (!phase(&ph)) return;
    if (link_ && link_->remote(req_.ep)) {
        // The target is in another process: when it sends, the chunk runs there.
        starting_ = true;
        const bool elsewhere = link_->acknowledged(ack_.id, ack_.ep, ph, ack_.keep);
        starting_ = false;
        if (elsewhere || !req_.ep || !ack_.ep) return;
    }
    // The offers go straight into the record (nothing reads it while it is
    // not active; try_start() cannot run from inside offer()).
    Offer& tgt = running_.tgt;
    Offer& ini = running_.ini;
    starting_ = true;
    // Made in place (no copy through a temporary): a copy loads the
    // offer in wider words than offer() stored it, which waits for the
    // stores to complete instead of taking them on from the store queue.
    ::new (&tgt) Offer(req_.ep->offer(ph));
    ::new (&ini) Offer(ack_.ep->offer(ph));
    starting_ = false;
    if (!req_.ep || !ack_.ep) return;  // withdrawn from inside offer()
    const size_t n = std::min(tgt.count, ini.count);
    if (n == 0) return;
    running_.active = true;
    running_.target = req_;
    running_.initiator = ack_;
    running_.phase = ph;
    running_.n = std::min<size_t>(n, MAX_CHUNK);
    running_.sync = is_data_phase(ph) && tgt.sync_offset > 0;
    running_.start = now();
    if (link_ && !link_->remote(req_.ep) && !link_->remote(ack_.ep)) link_->local_chunk(req_.id, req_.ep, ack_.ep);
    lost_.clear();
    mislatched_.clear();
    Nanos duration;
    if (running_.sync && sync_can_fail(ph, tgt, ini)) {
        duration = simulate(ph, running_.n, tgt, ini, true, NEVER, &lost_, &mislatched_).end;
    } else {
        duration = clean_duration(running_.n, tgt, ini, running_.sync);
    }
    chunk_timer_.arm_at(running_.start + duration);
}

TransferResult ScsiBus::commit(const Running& r, size_t k, bool aborted) {
    // Nothing of `r` is read once an endpoint has run (it may be running_).
    const Phase phase = r.phase;
    const bool timed = observer_ && observer_->wants_strobes();
    const Offer tgt_offer = timed ? r.tgt : Offer{}, ini_offer = timed ? r.ini : Offer{};
    const bool sync = r.sync;
    const bool tgt_sends = to_initiator(phase);
    TransferEndpoint* sender = tgt_sends ? r.target.ep : r.initiator.ep;
    TransferEndpoint* receiver = tgt_sends ? r.initiator.ep : r.target.ep;

    TransferResult res;
    res.phase = phase;
    res.handshakes = k;
    res.aborted = aborted;
    res.synchronous = r.sync;
    res.started = r.start;
    res.ended = now();

    if (buffer_.size() < k) buffer_.resize(k);
    uint8_t* cable = buffer_.data();
    size_t bad = SIZE_MAX;
    if (k) {
        if (sender) sender->send(phase, cable, k, &bad);
        else std::fill(cable, cable + k, 0);
    }
    if (bad >= k) bad = SIZE_MAX;

    // What the receiver latched.  Fast path: nothing lost or mis-latched.
    const uint8_t* latched = cable;
    size_t received = k;
    size_t first_pe = bad;
    size_t lost = 0, mis = 0;
    for (uint32_t j : lost_) lost += j < k;
    for (uint32_t j : mislatched_) mis += j < k;
    if (lost || mis) {
        if (latch_.size() < k) latch_.resize(k);
        size_t li = 0, mi = 0, out = 0;
        first_pe = SIZE_MAX;
        for (size_t j = 0; j < k; ++j) {
            if (li < lost_.size() && lost_[li] == j) {
                ++li;
                continue;
            }
            uint8_t v = cable[j];
            const bool parity = odd_parity_bit(v) != (j == bad);  // the DBP the sender drove
            if (mi < mislatched_.size() && mislatched_[mi] == j) {
                ++mi;
                if (j) v = cable[j - 1];  // stale data under this byte's parity bit
            }
            if (parity != odd_parity_bit(v) && first_pe == SIZE_MAX) first_pe = out;
            latch_[out++] = v;
        }
        latched = latch_.data();
        received = out;
    }
    res.received = received;
    res.lost = lost;
    res.mislatched = mis;
    res.first_parity_error = first_pe;

    if (observer_) {
        if (timed) {
            strobes_.clear();
            simulate(phase, k, tgt_offer, ini_offer, sync, NEVER, nullptr, nullptr, &strobes_);
            if (strobes_.size() == k) res.strobes = strobes_.data();
        }
        observer_->chunk(res, cable, k, bad);
        res.strobes = nullptr;
    }
    if (receiver && received) receiver->receive(phase, latched, received, first_pe);
    return res;
}

void ScsiBus::finish(bool aborted) {
    if (!running_.active) return;
    chunk_timer_.cancel();
    // The record is read in place: commit() takes what it needs of it
    // before any endpoint runs, and only the sides are needed after it.
    running_.active = false;
    const Running& r = running_;
    const Side target = r.target, initiator = r.initiator;
    const bool hold_last_ack = r.ini.hold_last_ack;
    size_t k = r.n;
    if (aborted) k = simulate(r.phase, r.n, r.tgt, r.ini, r.sync, now() - r.start, nullptr, nullptr).count;
    const TransferResult res = commit(r, k, aborted);
    complete(target, initiator, res, hold_last_ack && k > 0 && !aborted && initiator.ep);
}

void ScsiBus::complete(const Side& target, const Side& initiator, const TransferResult& res, bool hold) {
    // REQ drops; ACK stays when the initiator holds it.
    if (req_.ep == target.ep && req_.id == target.id) req_ = Side{};
    if (!initiator.keep && ack_.ep == initiator.ep) ack_ = Side{};
    if (hold) {
        held_.active = true;
        held_.target = target;
        held_.initiator_id = initiator.id;
        held_.result = res;
        BusLines ini = slot(initiator.id);
        ini.signals |= sig::ACK;
        commit_drive(initiator.id, ini);
    }
    {
        BusLines tgt = slot(target.id);
        tgt.signals &= static_cast<uint16_t>(~sig::REQ);
        commit_drive(target.id, tgt);
    }
    if (initiator.ep) initiator.ep->transferred(res);
    if (!hold && target.ep) target.ep->transferred(res);
    try_start();
}

void ScsiBus::remote_chunk_done(int target_id, TransferEndpoint* target, int initiator_id, TransferEndpoint* initiator,
                                const TransferResult& res, const uint8_t* received, bool hold,
                                const Offer* target_offer, const Offer* initiator_offer) {
    TransferEndpoint* receiver = to_initiator(res.phase) ? initiator : target;
    if (observer_) {
        // The handshakes as the sender's process timed them, from the same
        // offers (not when a byte was lost: the bytes shown are fewer).
        TransferResult shown = res;
        if (target_offer && initiator_offer && received && res.received == res.handshakes && res.handshakes &&
            observer_->wants_strobes()) {
            strobes_.clear();
            simulate(res.phase, res.handshakes, *target_offer, *initiator_offer, res.synchronous, NEVER, nullptr,
                     nullptr, &strobes_);
            if (strobes_.size() == res.handshakes) shown.strobes = strobes_.data();
        }
        observer_->chunk(shown, received, received ? res.received : 0, res.first_parity_error);
    }
    if (receiver && received && res.received)
        receiver->receive(res.phase, received, res.received, res.first_parity_error);
    const bool keep = ack_.ep == initiator && ack_.id == initiator_id && ack_.keep;
    complete(Side{target_id, target, false}, Side{initiator_id, initiator, keep}, res, hold && initiator);
}

void ScsiBus::release_ack(int id) {
    if (!held_.active || held_.initiator_id != id) return;
    Held h = held_;
    held_.active = false;  // nothing reads the rest of an inactive record
    BusLines ini = slot(id);
    ini.signals &= static_cast<uint16_t>(~sig::ACK);
    commit_drive(id, ini);
    if (h.target.ep) h.target.ep->transferred(h.result);
    if (!running_.active && !held_.active) try_start();
}

void ScsiBus::abort_transfer() {
    if (!running_.active && link_) link_->abort();
    finish(true);
}

// ---- reset

void ScsiBus::pulse_reset(int id) {
    if (id < 0 || id >= BUS_IDS) return;
    drop_connections();
    const BusLines before = backing_->combined();
    backing_->release_all(-1);
    backing_->set_slot(id, BusLines{sig::RST, 0});
    // A chip without a slot of its own here still resets the cable.
    if (!backing_->slot(id).has(sig::RST)) backing_->announce_reset();
    resetter_ = id;
    announce_reset(before);
    reset_timer_.arm_in(timing::RESET_HOLD);
}

void ScsiBus::remote_reset() {
    drop_connections();
    const BusLines before = known_;
    backing_->release_all(resetter_);  // a reset of our own going out keeps its RST
    announce_reset(before);
}

void ScsiBus::drop_connections() {
    // A running chunk is cut short: what has crossed the cable stays
    // delivered, but nobody is told transferred(); bus_reset() says it all.
    if (running_.active) {
        const Running r = running_;
        running_.active = false;
        chunk_timer_.cancel();
        commit(r, simulate(r.phase, r.n, r.tgt, r.ini, r.sync, now() - r.start, nullptr, nullptr).count, true);
    }
    req_ = ack_ = Side{};
    held_ = Held{};
    for (Arb& a : arb_) a = Arb{};
    arb_state_ = ArbState::Idle;
    arb_timer_->cancel();
    won_timer_->cancel();
    winner_ = -1;
}

void ScsiBus::announce_reset(const BusLines& before) {
    const BusLines after = backing_->combined();
    known_ = after;
    for (int i = 0; i < BUS_IDS; ++i) seen_[i] = after;
    if (observer_ && after != before) observe_lines(before, after);
    for (int i = 0; i < BUS_IDS; ++i)
        if (devices_[i]) devices_[i]->bus_reset();
    for (size_t i = 0; i < watchers_.size(); ++i) watchers_[i]->bus_reset();
}

void ScsiBus::set_observer(BusObserver* observer) {
    observer_ = observer;
    capture_ = observer && link_ && backing_->start_capture();
    if (capture_) {
        drawn_lines_ = backing_->captured();
        drawn_ = now();
        drawn_from_log_ = false;
    }
}

// An edge for the observer.  Following the log, the lines are the others'
// as the log has them so far and our own, and come after every edge of the
// log drawn before (never at its instant: that would merge the two).
void ScsiBus::observe_lines(const BusLines& before, const BusLines& after) {
    if (!capture_) {
        observer_->lines_changed(now(), after, before);
        return;
    }
    draw_captured();
    const BusLines lines = backing_->captured();
    if (lines == drawn_lines_) return;
    const Nanos t = drawn_from_log_ && drawn_ >= now() ? drawn_ + 1 : std::max(now(), drawn_);
    observer_->lines_changed(t, lines, drawn_lines_);
    drawn_lines_ = lines;
    drawn_ = t;
    drawn_from_log_ = false;
}

// The other processes' edges the log holds since the last look, each at its
// time: as long before now as it was made before this look on the host's
// clock, and in order (a nanosecond after the one before at least).
void ScsiBus::draw_captured() {
    BusBacking::CapturedEdge e;
    const Nanos v_now = now();
    Nanos h_now = 0;
    while (backing_->next_captured(&e)) {
        if (!h_now) h_now = host_monotonic();
        const Nanos ago = e.host < h_now ? h_now - e.host : 0;
        Nanos t = ago < v_now ? v_now - ago : 0;
        if (drawn_from_log_ || drawn_ > t) t = std::max(t, drawn_ + 1);
        if (e.missed) observer_->gap(t, e.missed);
        if (e.lines == drawn_lines_) continue;
        observer_->lines_changed(t, e.lines, drawn_lines_);
        drawn_lines_ = e.lines;
        drawn_ = t;
        drawn_from_log_ = true;
    }
}

void ScsiBus::take_in_lines() {
    if (capture_ && observer_) draw_captured();
    const BusLines now_lines = backing_->combined();
    if (now_lines == known_) return;
    const BusLines before = known_;
    known_ = now_lines;
    lines_edge(before, now_lines);
}

// The link's records are taken in only here, as time advances: never from
// inside a bus operation of this process.
void ScsiBus::poll() {
    if (!link_ || !link_->poll()) return;
    take_in_lines();
    const BusLines now_lines = backing_->combined();
    // The bus went free in another process between two looks and is taken
    // again already: an arbitration waiting here may still join in.
    if (link_->bus_freed() && !is_bus_free(now_lines)) {
        free_since_ = now();
        schedule_arbitration();
    }
}

bool ScsiBus::resetting() const { return resetter_ >= 0; }

// ---- time-outs against another device

ProtocolTimeout::ProtocolTimeout(ScsiBus& bus, std::function<void()> action)
    : bus_(bus), action_(std::move(action)), timer_(bus.scheduler(), [this] { expired(); }) {}

void ProtocolTimeout::arm_in(Nanos duration) {
    host_due_ = bus_.real_time() ? host_monotonic() + duration : 0;
    timer_.arm_in(duration);
}

void ProtocolTimeout::arm_at(Nanos due) {
    const Nanos now = bus_.now();
    arm_in(due > now ? due - now : 0);
}

void ProtocolTimeout::cancel() {
    host_due_ = 0;
    timer_.cancel();
}

void ProtocolTimeout::expired() {
    if (host_due_) {
        const Nanos host = host_monotonic();
        if (host < host_due_) {
            // Virtual time ran ahead of the host's: what is left is waited
            // for again (virtual time never runs slower than the host's).
            timer_.arm_in(host_due_ - host);
            return;
        }
        host_due_ = 0;
    }
    action_();
}

}  // namespace emu
