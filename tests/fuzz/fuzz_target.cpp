// Fuzz target: the chip as a target against an initiator that does whatever
// the input says - selects with any data lines and ATN, answers REQ with any
// count and bytes (bad parity included), raises and drops ATN, lets go of
// the bus, resets it - while the input also writes the target commands,
// pushes and pops the FIFO and lets time pass.  Nothing may read or write
// outside the model's arrays, and the registers keep their invariants.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "emu/machine.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr int CHIP = 7;

struct WildInitiator final : emu::ScsiDevice, emu::TransferEndpoint {
    emu::ScsiBus& bus;
    int id;
    std::vector<uint8_t> bytes;  // what it sends, round and round
    size_t pos = 0;
    size_t count = 1;
    bool hold = false;
    size_t bad = SIZE_MAX;

    WildInitiator(emu::ScsiBus& b, int i) : bus(b), id(i) { bus.attach(id, this); }
    ~WildInitiator() override { bus.detach(id); }

    emu::Offer offer(emu::Phase) override {
        emu::Offer o;
        o.count = count;
        o.hold_last_ack = hold;
        return o;
    }
    void send(emu::Phase, uint8_t* dst, size_t n, size_t* bad_parity) override {
        for (size_t k = 0; k < n; ++k) dst[k] = bytes.empty() ? 0 : bytes[pos++ % bytes.size()];
        if (bad < n) *bad_parity = bad;
    }
    void receive(emu::Phase, const uint8_t*, size_t, size_t) override {}
    void transferred(const emu::TransferResult&) override {
        if (bus.ack_held()) bus.release_ack(id);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    emu::MachineConfig config;
    config.chip.part_code = in.ConsumeBool() ? 0x12 : 0x11;
    emu::Machine m(config);
    const int ini_id = in.ConsumeIntegralInRange<int>(0, 6);
    WildInitiator ini(m.bus(), ini_id);
    auto wr = [&m](int reg, uint8_t v) { m.out(static_cast<uint16_t>(0x100 + reg), v); };
    wr(0x9, in.ConsumeIntegralInRange<uint8_t>(0, 7));  // clock conversion
    wr(0x5, in.ConsumeIntegralInRange<uint8_t>(1, 4));  // a short time-out
    wr(0x4, static_cast<uint8_t>(in.ConsumeBool() ? ini_id : in.ConsumeIntegralInRange<int>(0, 7)));
    wr(0x6, in.ConsumeIntegral<uint8_t>());  // sync period
    wr(0x7, in.ConsumeIntegral<uint8_t>());  // sync offset, REQ/ACK delay
    wr(0x8, static_cast<uint8_t>(CHIP | (in.ConsumeIntegral<uint8_t>() & 0x50)));
    wr(0xC, in.ConsumeIntegral<uint8_t>() & 0x03);

    static constexpr uint8_t COMMANDS[] = {0x44, 0x45, 0x20, 0x22, 0xA2, 0x23, 0x24, 0x27, 0x28,
                                           0x2A, 0xAA, 0x40, 0x01, 0x02, 0x03, 0x80, 0x10, 0x12};
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 11)) {
        case 0: {  // select: any data lines, ATN or not
            const uint8_t lines = in.ConsumeBool() ? static_cast<uint8_t>(emu::id_bit(ini_id) | emu::id_bit(CHIP))
                                                   : in.ConsumeIntegral<uint8_t>();
            const bool atn = in.ConsumeBool();
            m.bus().arbitrate(ini_id, [&m, &ini, lines, atn] {
                emu::BusLines d{static_cast<uint16_t>(emu::sig::SEL | (atn ? emu::sig::ATN : 0)), lines};
                m.bus().drive(ini.id, d);
            });
            break;
        }
        case 1:  // SEL off, keep or drop ATN
            m.bus().release_signals(ini_id, static_cast<uint16_t>(emu::sig::SEL | emu::sig::BSY |
                                                                  (in.ConsumeBool() ? emu::sig::ATN : 0)));
            m.bus().release_data(ini_id);
            break;
        case 2:
            if (in.ConsumeBool()) m.bus().assert_signals(ini_id, emu::sig::ATN);
            else m.bus().release_signals(ini_id, emu::sig::ATN);
            break;
        case 3: {  // answer REQs with these bytes
            ini.bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
            ini.count = in.ConsumeIntegralInRange<size_t>(0, 70'000);
            ini.hold = in.ConsumeBool();
            ini.bad = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 20) : SIZE_MAX;
            m.bus().acknowledge(ini_id, &ini, in.ConsumeBool());
            break;
        }
        case 4: m.bus().unacknowledge(ini_id); break;
        case 5: m.bus().release(ini_id); break;
        case 6:
            if (in.ConsumeIntegralInRange<int>(0, 7) == 0) m.bus().pulse_reset(ini_id);
            break;
        case 7: wr(0x3, COMMANDS[in.ConsumeIntegralInRange<size_t>(0, sizeof COMMANDS - 1)]); break;
        case 8: {
            const size_t n = in.ConsumeIntegralInRange<size_t>(0, 18);
            for (size_t k = 0; k < n; ++k) wr(0x2, in.ConsumeIntegral<uint8_t>());
            break;
        }
        case 9: {  // the bench's reads: snapshot and FIFO
            const uint16_t reg = static_cast<uint16_t>(0x100 + in.ConsumeIntegralInRange<int>(0, 0xF));
            const uint8_t v = m.in(reg);
            if (reg == 0x107) check((v & 0x1F) <= 16);
            if (reg == 0x106) check(v <= 7);
            break;
        }
        case 10: {  // the counter and the DMA channel
            const uint16_t n = in.ConsumeIntegral<uint16_t>();
            wr(0x0, static_cast<uint8_t>(n));
            wr(0x1, static_cast<uint8_t>(n >> 8));
            m.out(0x0A, 0x07);
            m.out(0x0B, in.ConsumeBool() ? 0x47 : 0x4B);
            m.out(0x0C, 0);
            m.out(0x06, 0);
            m.out(0x06, 0);
            m.out(0x82, 2);
            m.out(0x07, static_cast<uint8_t>(n));
            m.out(0x07, static_cast<uint8_t>(n >> 8));
            m.out(0x0A, in.ConsumeBool() ? 0x03 : 0x07);
            break;
        }
        case 11: m.scheduler().advance(in.ConsumeIntegralInRange<emu::Nanos>(0, 300'000'000)); break;
        }
        const emu::ChipCore& core = m.chip()->core();
        check(core.fifo.count() <= emu::ChipFifo::DEPTH);
        check(core.counter.remaining() <= 0x10000);
        check(core.interrupt.seqstep() <= 7);
    }
    return 0;
}
