// Fuzz target: a ScsiBus attached to a named shared bus, with a local target
// and/or initiator moving data, while the input plays a peer that writes
// whatever it likes into the segment between the steps: words anywhere in
// the slots and the transfer area, well-formed records with arbitrary
// contents, slots claimed for a live peer.  Nothing may read or write
// outside an array, and no endpoint is handed more bytes than it offered.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/scsi/scsi_bus.h"
#include "emu/scsi/shared_bus.h"
#include "fuzz/fuzz_cable.h"

namespace {

namespace L = emu::shared_layout;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// An endpoint that checks what the bus hands it against what it offered.
struct Ep final : emu::TransferEndpoint {
    emu::Offer o;
    size_t total = 0;  // bytes to move in all
    size_t moved = 0;
    size_t offered = 0;  // the most offered since the last chunk ended
    std::vector<uint8_t> in;

    emu::Offer offer(emu::Phase) override {
        emu::Offer r = o;
        r.count = total - std::min(total, moved);
        offered = std::max(offered, r.count);
        return r;
    }
    void send(emu::Phase, uint8_t* dst, size_t n, size_t*) override {
        check(n <= offered);
        for (size_t k = 0; k < n; ++k) dst[k] = static_cast<uint8_t>(moved + k);
    }
    void receive(emu::Phase, const uint8_t* data, size_t n, size_t pe) override {
        check(n <= offered);
        check(pe == SIZE_MAX || pe < n);
        in.insert(in.end(), data, data + n);
        if (in.size() > 1u << 20) in.clear();
    }
    void transferred(const emu::TransferResult& r) override {
        check(r.received <= r.handshakes || r.aborted);
        check(r.handshakes <= offered || r.aborted);
        moved += r.handshakes;
        offered = 0;
    }
};

struct Quiet final : emu::ScsiDevice {};

emu::Offer pick_offer(FuzzedDataProvider& in) {
    emu::Offer o;
    o.response = in.ConsumeIntegralInRange<emu::Nanos>(0, 2000);
    if (in.ConsumeBool()) {
        o.sync_period = in.ConsumeIntegralInRange<emu::Nanos>(0, 1000);
        o.sync_offset = in.ConsumeIntegral<uint8_t>();
    }
    if (in.ConsumeBool()) {
        o.burst = in.ConsumeIntegralInRange<size_t>(0, 64);
        o.pace = in.ConsumeIntegralInRange<emu::Nanos>(0, 500);
    }
    o.hold_last_ack = in.ConsumeBool();
    o.stands = in.ConsumeBool();
    return o;
}

// Bytes a side moves in all: mostly a few FIFO loads and bursts, which is
// where the boundaries lie (the cost of a chunk grows with its length); now
// and then beyond what one count of the chip's counter holds.
size_t pick_total(FuzzedDataProvider& in) {
    return in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegralInRange<size_t>(0, 200'000)
                                                      : in.ConsumeIntegralInRange<size_t>(0, 1'024);
}

uint32_t* peer_words(L::Segment& s, size_t* n) {
    // The slots and the transfer area, as words (the data included).
    auto* first = reinterpret_cast<uint32_t*>(&s.slots[0]);
    auto* end = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&s) + sizeof(L::Segment));
    *n = static_cast<size_t>(end - first);
    return first;
}

// A record as a peer would write it: the words the input gives, except
// those it lets the peer get right (so that the protocol goes on).
template <size_t N>
void write_record(L::Record<N>& r, FuzzedDataProvider& in, const std::array<int64_t, N>& plausible) {
    for (size_t i = 0; i < N; ++i) {
        const uint32_t v = in.ConsumeIntegral<uint32_t>();
        r.word[i] = (plausible[i] >= 0 && !(v & 0x100)) ? static_cast<uint32_t>(plausible[i]) : v;
    }
    r.seq = (r.seq + 2) & ~1u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Every input meets a cable as newly made (fuzz_cable.h).
    static fuzz::Cable cable("fz");
    if (!cable.wipe()) return 0;
    std::string err;
    auto backing = emu::SharedBusBacking::attach(cable.name(), &err);
    // A peer of this process (alive whatever the sweep thinks) for the other side.
    auto peer = emu::SharedBusBacking::attach(cable.name(), &err);
    if (!backing || !peer) return 0;
    L::Segment& seg = backing->segment();

    emu::Scheduler sched;
    sched.set_host_clock(false);
    emu::ScsiBus bus(sched, std::move(backing));
    const int tid = in.ConsumeIntegralInRange<int>(0, 3);
    const int iid = in.ConsumeIntegralInRange<int>(4, 7);
    const bool local_target = in.ConsumeBool(), local_initiator = in.ConsumeBool();
    Quiet target_dev, initiator_dev;
    Ep target, initiator;
    const emu::Phase phases[] = {emu::Phase::DataOut, emu::Phase::DataIn,     emu::Phase::Command,
                                 emu::Phase::Status,  emu::Phase::MessageOut, emu::Phase::MessageIn};
    const emu::Phase phase = phases[in.ConsumeIntegralInRange<size_t>(0, 5)];
    if (local_target) {
        bus.attach(tid, &target_dev);
        target.o = pick_offer(in);
        target.total = pick_total(in);
        bus.drive(tid, emu::BusLines{static_cast<uint16_t>(emu::sig::BSY | emu::phase_signals(phase)), 0});
    }
    if (local_initiator) {
        bus.attach(iid, &initiator_dev);
        initiator.o = pick_offer(in);
        initiator.total = pick_total(in);
    }

    size_t words = 0;
    uint32_t* w = peer_words(seg, &words);
    for (int steps = 0; steps < 400 && in.remaining_bytes() > 0; ++steps) {
        L::Transfer& t = seg.transfer;
        const uint32_t rq = t.request.word[L::R_RQ];
        const int64_t req_phase = t.request.word[L::R_PHASE];
        const int64_t ack_rq = t.acknowledge.word[L::R_RQ], ack_phase = t.acknowledge.word[L::R_PHASE];
        const int64_t u = -1;  // left to the input
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0:
        case 1:  // a word anywhere
            w[in.ConsumeIntegralInRange<size_t>(0, words - 1)] = in.ConsumeIntegral<uint32_t>();
            break;
        case 2: {  // the peer's target requests (its slot shows it)
            const int id = in.ConsumeIntegralInRange<int>(0, 7);
            const uint32_t ph = static_cast<uint32_t>(phase);
            peer->claim(id);
            peer->set_slot(
                id, emu::BusLines{static_cast<uint16_t>(emu::sig::BSY | emu::sig::REQ | emu::phase_signals(phase)), 0});
            write_record(t.request, in, {rq + 1, L::REQUESTING, id, ph, u, u, u, u, u, u, u});
            break;
        }
        case 3:  // the peer's initiator answers the REQ that is up
            write_record(t.acknowledge, in,
                         {rq, u, in.ConsumeIntegralInRange<int>(0, 7), req_phase, u, u, u, u, u, u, u});
            break;
        case 4:  // the peer's result for the chunk we wait for
            write_record(t.result, in, {ack_rq, ack_phase, u, u, u, u, u, u, u, u, u});
            break;
        case 5:
            (in.ConsumeBool() ? t.released : t.aborted) = in.ConsumeBool() ? rq : static_cast<uint32_t>(ack_rq);
            break;
        case 6: {  // the peer takes a slot and drives it
            const int id = in.ConsumeIntegralInRange<int>(0, 7);
            peer->claim(id);
            peer->set_slot(id, emu::BusLines{in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint8_t>()});
            break;
        }
        case 7: sched.advance(in.ConsumeIntegralInRange<emu::Nanos>(1, 20'000)); break;
        case 8:
            if (local_target) bus.request(tid, &target);
            if (local_initiator) bus.acknowledge(iid, &initiator, in.ConsumeBool());
            break;
        case 9:
            switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 5: bus.detach(in.ConsumeBool() ? tid : iid); break;
            case 6:
                if (local_target) bus.attach(tid, &target_dev);
                if (local_initiator) bus.attach(iid, &initiator_dev);
                break;
            case 0: bus.withdraw(tid); break;
            case 1: bus.unacknowledge(iid); break;
            case 2: bus.release_ack(iid); break;
            case 3: bus.abort_transfer(); break;
            default: bus.pulse_reset(local_initiator ? iid : tid); break;
            }
            break;
        case 10:
            seg.header.resets += in.ConsumeIntegralInRange<uint32_t>(0, 1);
            seg.header.frees += in.ConsumeIntegralInRange<uint32_t>(0, 1);
            seg.header.changes += 1;
            break;
        default:
            for (int i = 0; i < 50; ++i) sched.advance(1000);
            break;
        }
        seg.header.changes += 1;  // a peer that wrote a record says so
        const emu::BusLines l = bus.lines();
        check((l.signals & ~L::SIGNAL_MASK) == 0);
    }
    for (int i = 0; i < 100; ++i) sched.advance(1000);
    return 0;
}
