#include "emu/scsi/shared_link.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "emu/scsi/shared_words.h"

namespace emu {

namespace L = shared_layout;
using namespace shared_words;

namespace {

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
    w[L::O_LATCH_PERIOD] = clamp32(o.latch_period, MAX_NS);
    w[L::O_FLAGS] = (o.hold_last_ack ? L::OFFER_HOLD : 0) | (o.stands ? L::OFFER_STANDS : 0);
}

Offer decode_offer(const uint32_t* w) {
    Offer o;
    o.count = std::min<size_t>(w[L::O_COUNT], L::DATA_CAPACITY);
    o.burst = w[L::O_BURST] == UNLIMITED ? SIZE_MAX : w[L::O_BURST];
    o.pace = std::min(w[L::O_PACE], MAX_NS);
    o.response = std::min(w[L::O_RESPONSE], MAX_NS);
    o.sync_period = std::min(w[L::O_SYNC_PERIOD], MAX_NS);
    o.sync_offset = static_cast<uint8_t>(w[L::O_SYNC_OFFSET] & 0xFF);
    o.latch_period = std::min(w[L::O_LATCH_PERIOD], MAX_NS);
    o.hold_last_ack = (w[L::O_FLAGS] & L::OFFER_HOLD) != 0;
    o.stands = (w[L::O_FLAGS] & L::OFFER_STANDS) != 0;
    return o;
}

bool decode_phase(uint32_t v, Phase* p) {
    switch (v) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7: *p = static_cast<Phase>(v); return true;
    default: return false;
    }
}

Nanos coarse_clock() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000u + static_cast<Nanos>(ts.tv_nsec);
}

constexpr Nanos SWEEP_INTERVAL = 5'000'000;  // host ns between looks for dead peers

}  // namespace

// A record or word of ours goes out: the slot lines it refers to first.
void SharedTransferLink::before_record() { backing_.put_lines(); }

void SharedTransferLink::bump_transfer() { backing_.touch(); }

void SharedTransferLink::publish(L::Record<L::REQUEST_WORDS>& rec, uint32_t rq, uint32_t state, int id, Phase phase,
                                 const Offer* offer, bool announce) {
    std::array<uint32_t, L::REQUEST_WORDS> w{};
    w[L::R_RQ] = rq;
    w[L::R_STATE] = state;
    w[L::R_ID] = static_cast<uint32_t>(id & 7);
    w[L::R_PHASE] = static_cast<uint32_t>(phase);
    if (offer) encode_offer(*offer, &w[L::R_OFFER]);
    before_record();
    write_record(rec, w);
    if (announce) bump_transfer();
}

void SharedTransferLink::requested(int id, TransferEndpoint* ep, Phase phase) {
    if (!bus_ || !ep || !backing_.owns(id)) return;
    if (taking_.active && taking_.id == id && taking_.phase == phase) {
        // Our request stands: its next parts come under it, nothing to write.
        pub_ = Published{true, taking_.rq, id, ep, phase, ep->offer(phase)};
        return;
    }
    taking_ = Taking{};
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
    if (taking_.active && taking_.id == id) {
        // A request of ours that stands is let go of between two parts (we
        // may be waiting for the next): its sender stops, nobody takes it up.
        const Taking t = taking_;
        taking_ = Taking{};
        pub_ = Published{};
        if (flight_.role == Role::Waits && flight_.local_is_target && flight_.rq == t.rq) {
            flight_ = Flight{};
            before_record();
            store(t_.aborted, t.rq);
        }
        publish(t_.request, t.rq, L::WITHDRAWN, id, t.phase, nullptr);
        return;
    }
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
    out_base_ = remote_.sent.received;
    // The target's process has nothing to do before the result: the record
    // goes out now, the change word moves with the result's (or with
    // whatever else ends the chunk).  A further part of a request that
    // stands needs none: the target has it already.
    if (remote_.sent.part == 0) publish(t_.acknowledge, f.rq, L::TAKEN, id, phase, nullptr, false);
    return false;
}

void SharedTransferLink::latched(const uint8_t* data, size_t n, size_t) {
    const size_t base = std::min(out_base_, L::DATA_CAPACITY);
    n = std::min(n, L::DATA_CAPACITY - base);
    if (n) std::memcpy(t_.data + base, data, n);
    out_received_ = n;
}

void SharedTransferLink::add_part(Parts& p, const TransferResult& r, size_t received) {
    const uint64_t cap = L::DATA_CAPACITY;
    if (r.first_parity_error < received && p.parity == NO_PARITY_ERROR)
        p.parity = clamp32(p.received + r.first_parity_error, cap);
    p.part = p.part == UNLIMITED ? p.part : p.part + 1;
    p.handshakes = clamp32(uint64_t{p.handshakes} + r.handshakes, cap);
    p.received = clamp32(uint64_t{p.received} + received, cap);
    p.lost = clamp32(uint64_t{p.lost} + r.lost, cap);
    p.mislatched = clamp32(uint64_t{p.mislatched} + r.mislatched, cap);
    p.duration = clamp32(uint64_t{p.duration} + (r.ended >= r.started ? r.ended - r.started : 0), UNLIMITED);
}

void SharedTransferLink::publish_result(const Flight& f, const Parts& p, uint32_t flags) {
    std::array<uint32_t, L::RESULT_WORDS> w{};
    w[L::X_RQ] = f.rq;
    w[L::X_PART] = p.part;
    w[L::X_PHASE] = static_cast<uint32_t>(f.phase);
    w[L::X_TARGET] = static_cast<uint32_t>(f.target_id & 7);
    w[L::X_INITIATOR] = static_cast<uint32_t>(f.initiator_id & 7);
    w[L::X_HANDSHAKES] = p.handshakes;
    w[L::X_RECEIVED] = p.received;
    w[L::X_LOST] = p.lost;
    w[L::X_MISLATCHED] = p.mislatched;
    w[L::X_PARITY] = p.parity;
    w[L::X_FLAGS] = flags;
    w[L::X_DURATION] = p.duration;
    before_record();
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
        const size_t received = std::min(r.received, out_received_);
        const uint32_t flags =
            (r.aborted ? L::RESULT_ABORTED : 0) | (r.synchronous ? L::RESULT_SYNC : 0) | (hold ? L::RESULT_HOLD : 0);
        if (f.local_is_target || !remote_.active || remote_.rq != f.rq) {
            Parts p;
            add_part(p, r, received);
            publish_result(f, p, flags | L::RESULT_LAST);
            if (hold) held_remote_ = HeldAck{true, f.rq, f.initiator_id};
            if (!f.local_is_target) {
                handled_rq_ = f.rq;
                remote_ = Standing{};
            }
            return;
        }
        // Our initiator sent to a target elsewhere.  When its request stands
        // and this part was clean, the rest of the request is on at once.
        add_part(remote_.sent, r, received);
        const size_t left = remote_.offer.count - std::min(remote_.offer.count, r.handshakes);
        const bool clean = !r.aborted && r.handshakes > 0 && received == r.handshakes && r.lost == 0 &&
                           r.mislatched == 0 && r.first_parity_error == SIZE_MAX;
        const bool more = remote_.offer.stands && is_data_phase(f.phase) && !to_initiator(f.phase) && clean &&
                          left > 0 && remote_.sent.received < L::DATA_CAPACITY;
        if (!more) {
            publish_result(f, remote_.sent, flags | L::RESULT_LAST);
            handled_rq_ = f.rq;
            remote_ = Standing{};
            return;
        }
        // The target's process need not hear of each part: nothing it does
        // waits for one.  They go out together with the last.
        remote_.unpublished = true;
        remote_.initiator_id = f.initiator_id;
        remote_.flags = flags;
        remote_.offer.count = left;
        remote_.taken = false;
        bus_->request(remote_.id, &stand_in_target_);
        return;
    }
    if (is_target && held_local_.active) {
        // Our initiator let go of the ACK it held: the target's process does too.
        before_record();
        store(t_.released, held_local_.rq);
        bump_transfer();
        held_local_ = HeldAck{};
    }
}

// The parts of a standing request sent so far, for the target's process.
void SharedTransferLink::publish_parts() {
    if (!remote_.active || !remote_.unpublished) return;
    Flight f;
    f.rq = remote_.rq;
    f.phase = remote_.phase;
    f.target_id = remote_.id;
    f.initiator_id = remote_.initiator_id;
    publish_result(f, remote_.sent, remote_.flags);
    remote_.unpublished = false;
}

// The chunk we wait for will not come: our side ends it as aborted.
void SharedTransferLink::end_waiting() {
    const Flight f = flight_;
    flight_ = Flight{};
    if (!f.local_is_target) {
        handled_rq_ = f.rq;
        remote_ = Standing{};
    } else {
        taking_ = Taking{};
    }
    TransferResult r;
    r.phase = f.phase;
    r.aborted = true;
    r.started = r.ended = bus_->now();
    if (f.local_is_target)
        bus_->remote_chunk_done(f.target_id, f.local, f.initiator_id, &stand_in_initiator_, r, nullptr, false);
    else bus_->remote_chunk_done(f.target_id, &stand_in_target_, f.initiator_id, f.local, r, nullptr, false);
}

void SharedTransferLink::abort() {
    if (!bus_) return;
    if (flight_.role == Role::Waits) {
        before_record();
        store(t_.aborted, flight_.rq);
        bump_transfer();
        end_waiting();
    } else if (flight_.role == Role::Runs) {
        // Taken but never started here (nothing could move yet).
        publish_parts();
        const Flight f = flight_;
        flight_ = Flight{};
        if (f.local_is_target) {
            bus_->unacknowledge(f.initiator_id);
        } else {
            handled_rq_ = f.rq;
            remote_ = Standing{};
            bump_transfer();  // our Acknowledge went out unannounced
            bus_->withdraw(f.target_id);
        }
    }
}

void SharedTransferLink::local_chunk(int target_id, TransferEndpoint* target, TransferEndpoint* initiator) {
    withdrawn(target_id);
    if (flight_.role == Role::None || (flight_.local != target && flight_.local != initiator)) return;
    publish_parts();
    // Ours again: what another process was to do with it is off.
    const Flight f = flight_;
    flight_ = Flight{};
    if (f.role == Role::Waits) {
        before_record();
        store(t_.aborted, f.rq);
        bump_transfer();
    } else {
        Parts p = !f.local_is_target && remote_.active && remote_.rq == f.rq ? remote_.sent : Parts{};
        ++p.part;
        publish_result(f, p, L::RESULT_ABORTED | L::RESULT_LAST);
    }
    if (!f.local_is_target) {
        handled_rq_ = f.rq;
        remote_ = Standing{};
    }
}

void SharedTransferLink::unclaim(int id) {
    withdrawn(id);
    publish_parts();
    const int local_id = flight_.local_is_target ? flight_.target_id : flight_.initiator_id;
    if (flight_.role != Role::None && local_id == id) {
        // The device goes: there is nobody here to finish its chunk for.
        if (flight_.role == Role::Waits) {
            before_record();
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
    if (backing_.lost() && !told_lost_) {
        told_lost_ = true;
        bus_->notice("bus " + backing_.name() + ": its shared memory (/dev/shm/xr71-bus-" + backing_.name() +
                     ") was cut short by another program: this copy has left the bus and goes on alone, "
                     "with its own devices");
    }
    // The cheap look: the change word where it was, and no dead peer to look
    // for yet, means nothing to take in.  A dead peer writes nothing, so it
    // is looked for by the host's time, and that clock is read only once a
    // CLOCK_LOOK of virtual time (which never runs slower than the host's).
    const uint32_t c = backing_.activity();
    bool sweep_due = false, parts_due = false;
    const Nanos virt = bus_->now();
    if (virt >= next_clock_look_) {
        next_clock_look_ = virt + CLOCK_LOOK;
        parts_due = remote_.unpublished;
        const Nanos host = coarse_clock();
        if (host >= next_sweep_) {
            next_sweep_ = host + SWEEP_INTERVAL;
            sweep_due = true;
        }
    }
    if (c == backing_.taken_changes() && !retry_ && !sweep_due && !parts_due) return false;
    // Something moved: every line this look may read is asked for at once,
    // so that their misses overlap rather than follow one another.
    prefetch_lines();
    polling_ = true;
    // What this look makes us write goes out as one group, at its end.
    backing_.begin_group();
    backing_.set_taken_changes(c);
    if (sweep_due) backing_.sweep();
    if (parts_due) publish_parts();
    if (backing_.take_remote_reset()) {
        clear();
        bus_->remote_reset();
    }
    // Devices of other processes that were on the bus at the last look and
    // are gone now (died and swept, or left): a connection to one ends.
    // Every change of a slot's owner moves the claims count.
    uint8_t gone = 0;
    const uint32_t claims = backing_.claims();
    if (claims != seen_claims_) {
        seen_claims_ = claims;
        uint8_t others = 0;
        for (int id = 0; id < BUS_IDS; ++id)
            if (!backing_.owns(id) && backing_.claimed(id)) others = static_cast<uint8_t>(others | id_bit(id));
        gone = static_cast<uint8_t>(others_ & ~others);
        others_ = others;
    }
    retry_ = false;
    // One change of state a step; a few settle anything one look can bring.
    for (int pass = 0; pass < 8 && step(); ++pass) {}
    polling_ = false;
    if (gone) bus_->peers_gone(gone);
    backing_.end_group();
    // A look to take again: the gate must not call it quiet meanwhile.
    if (retry_) backing_.set_taken_changes(backing_.taken_changes() ^ 0x80000000u);
    return true;
}

void SharedTransferLink::prefetch_lines() const {
    // What the others wrote, to read; what we may write now, to own: the
    // lines of our slots, and the records of our side.
    for (int id = 0; id < BUS_IDS; ++id) {
        if (backing_.owns(id)) __builtin_prefetch(&seg_.slots[id], 1);
        else __builtin_prefetch(&seg_.slots[id]);
    }
    auto fetch = [](const void* line, bool to_write) {
        if (to_write) __builtin_prefetch(line, 1);
        else __builtin_prefetch(line);
    };
    fetch(&t_.request, pub_.active);
    fetch(&t_.acknowledge, remote_.active);
    fetch(&t_.result, flight_.role == Role::Runs);
    __builtin_prefetch(&t_.released);
    __builtin_prefetch(t_.data);
}

// A record as last read: read again only when its sequence count moved
// (every write moves it by two).
template <size_t N>
bool SharedTransferLink::Cached<N>::read(L::Record<N>& r) {
    const uint32_t s = load(r.seq, std::memory_order_acquire);
    if (valid && s == seq) return true;
    std::array<uint32_t, N> v;
    if (!read_record(r, &v)) return false;
    words = v;
    seq = s;
    valid = true;
    return true;
}

// One change of state: the first of the steps below that finds something
// to do does it.
bool SharedTransferLink::step() {
    const bool have_req = req_.read(t_.request);
    const bool have_ack = ack_.read(t_.acknowledge);
    const bool have_res = res_.read(t_.result);
    if (!have_req || !have_ack || !have_res) retry_ = true;  // a writer was at it
    if (have_ack && answer_taken()) return true;
    if (have_res && result_taken()) return true;
    if (release_taken()) return true;
    if (abort_taken()) return true;
    if (stale_request_dropped(have_req)) return true;
    switch (request_taken(have_req, have_ack)) {
    case Take::Done: return true;
    case Take::Later: return false;  // looked at again (retry_)
    case Take::Nothing: break;
    }
    return peer_gone_ended();
}

// Target side: an initiator elsewhere answers our REQ.
bool SharedTransferLink::answer_taken() {
    const auto& ack = ack_.words;
    Phase ph;
    if (!pub_.active || ack[L::R_RQ] != pub_.rq || !decode_phase(ack[L::R_PHASE], &ph) || ph != pub_.phase ||
        backing_.owns(static_cast<int>(ack[L::R_ID] & 7)))
        return false;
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
    return false;
}

// The receiving side: the result of the chunk we wait for (while the REQ it
// answers is still the one this bus has), or of the parts of a request of
// ours that stands that we have not taken yet.
bool SharedTransferLink::result_taken() {
    const auto& res = res_.words;
    Phase ph;
    if (flight_.role != Role::Waits || res[L::X_RQ] != flight_.rq || !decode_phase(res[L::X_PHASE], &ph) ||
        ph != flight_.phase || bus_->requesting_target() != flight_.target_id)
        return false;
    const Flight f = flight_;
    const Parts had = f.local_is_target && taking_.active && taking_.rq == f.rq ? taking_.taken : Parts{};
    if (res[L::X_PART] <= had.part) return false;
    const TransferResult r = result_since(had, ph);
    const uint8_t* from = t_.data + std::min<size_t>(had.received, L::DATA_CAPACITY);
    inbox_.assign(from, from + r.received);
    const bool moved = r.handshakes > 0 && !r.aborted;
    const bool hold =
        moved && (f.local_is_target ? (res[L::X_FLAGS] & L::RESULT_HOLD) != 0 : f.local_offer.hold_last_ack);
    flight_ = Flight{};
    if (f.local_is_target) {
        // More parts to come under this request: our target's next REQ is
        // for them (requested()).
        taking_ = Taking{};
        if (moved && !(res[L::X_FLAGS] & L::RESULT_LAST)) {
            Parts now;
            now.part = res[L::X_PART];
            now.handshakes = static_cast<uint32_t>(had.handshakes + r.handshakes);
            now.received = static_cast<uint32_t>(had.received + r.received);
            now.lost = static_cast<uint32_t>(had.lost + r.lost);
            now.mislatched = static_cast<uint32_t>(had.mislatched + r.mislatched);
            now.duration = res[L::X_DURATION];
            taking_ = Taking{true, f.rq, f.target_id, ph, now};
        }
        if (hold) held_remote_ = HeldAck{true, f.rq, f.initiator_id};
        bus_->remote_chunk_done(f.target_id, f.local, f.initiator_id, &stand_in_initiator_, r, inbox_.data(), hold);
        // A target that did not ask again at once has let its request go.
        if (taking_.active && !(pub_.active && pub_.rq == taking_.rq)) taking_ = Taking{};
    } else {
        handled_rq_ = f.rq;
        remote_ = Standing{};
        if (hold) held_local_ = HeldAck{true, f.rq, f.initiator_id};
        bus_->remote_chunk_done(f.target_id, &stand_in_target_, f.initiator_id, f.local, r, inbox_.data(), hold,
                                &f.remote_offer, &f.local_offer);
    }
    return true;
}

// What the result record says moved since the parts `had` (all of it for a
// chunk of its own), each count within what our side offered and the data
// area holds.
TransferResult SharedTransferLink::result_since(const Parts& had, Phase ph) const {
    const auto& res = res_.words;
    const auto since = [&](uint32_t now, uint32_t before) { return now >= before ? now - before : 0; };
    const size_t limit = std::min(L::DATA_CAPACITY, flight_.local_offer.count);
    TransferResult r;
    r.phase = ph;
    r.handshakes = std::min<size_t>(since(res[L::X_HANDSHAKES], had.handshakes), limit);
    r.received = std::min<size_t>({since(res[L::X_RECEIVED], had.received), r.handshakes,
                                   L::DATA_CAPACITY - std::min<size_t>(had.received, L::DATA_CAPACITY)});
    r.lost = std::min<size_t>(since(res[L::X_LOST], had.lost), r.handshakes);
    r.mislatched = std::min<size_t>(since(res[L::X_MISLATCHED], had.mislatched), r.handshakes);
    const uint32_t pe = res[L::X_PARITY];
    r.first_parity_error = pe >= had.received && pe - had.received < r.received ? pe - had.received : SIZE_MAX;
    r.aborted = (res[L::X_FLAGS] & L::RESULT_ABORTED) != 0;
    r.synchronous = (res[L::X_FLAGS] & L::RESULT_SYNC) != 0;
    r.ended = bus_->now();
    r.started = r.ended - std::min<Nanos>(since(res[L::X_DURATION], had.duration), r.ended);
    return r;
}

// Target side: the initiator elsewhere released the ACK it held.
bool SharedTransferLink::release_taken() {
    if (!held_remote_.active || load(t_.released) != held_remote_.rq) return false;
    const int iid = held_remote_.initiator_id;
    held_remote_ = HeldAck{};
    bus_->release_ack(iid);
    return true;
}

// The sending side: the receiver gave the chunk up.
bool SharedTransferLink::abort_taken() {
    if (flight_.role != Role::Runs || load(t_.aborted) != flight_.rq) return false;
    bus_->abort_transfer();
    return true;
}

// Initiator side: our stand-in for a remote REQ that is no longer up.
bool SharedTransferLink::stale_request_dropped(bool have_req) {
    if (!remote_.active || remote_.taken) return false;
    const auto& req = req_.words;
    const bool up = have_req && req[L::R_RQ] == remote_.rq && req[L::R_STATE] == L::REQUESTING &&
                    backing_.slot(remote_.id).has(sig::REQ | sig::BSY);
    if (up || (!have_req && backing_.claimed(remote_.id))) return false;
    const int id = remote_.id;
    remote_ = Standing{};
    if (bus_->requesting_target() == id) bus_->withdraw(id);
    return true;
}

// Initiator side: a target elsewhere requests.  A request some initiator has
// acknowledged is nobody else's: its record stays REQUESTING after the
// target took the answer, and the target raises its next REQ on the slot
// before it writes that REQ's record, so an attachment that did not answer
// it (a fresh copy, after the one that did died) would stand in for the old
// one and send its byte to nobody.
SharedTransferLink::Take SharedTransferLink::request_taken(bool have_req, bool have_ack) {
    const auto& req = req_.words;
    const auto& ack = ack_.words;
    Phase ph;
    if (!remote_.active && have_req && req[L::R_STATE] == L::REQUESTING && req[L::R_RQ] != handled_rq_ &&
        !(have_ack && ack[L::R_RQ] == req[L::R_RQ]) && decode_phase(req[L::R_PHASE], &ph)) {
        const int id = static_cast<int>(req[L::R_ID] & 7);
        if (!backing_.owns(id) && backing_.slot(id).has(sig::REQ | sig::BSY) && !bus_->request_pending()) {
            remote_ = Standing{true, req[L::R_RQ], id, ph, decode_offer(&req[L::R_OFFER]), false, Parts{}};
            bus_->request(id, &stand_in_target_);
            if (remote_.active && !remote_.taken && bus_->requesting_target() != id) {
                remote_ = Standing{};  // this bus cannot take it now (an ACK is held): look again
                retry_ = true;
                return Take::Later;
            }
            return Take::Done;
        }
    }
    return Take::Nothing;
}

// A peer that has gone (died, or left the bus) ends what we wait for.
bool SharedTransferLink::peer_gone_ended() {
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

}  // namespace emu
