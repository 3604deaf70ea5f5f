// Fuzz target: any sequence of port reads and writes, time advances and
// device-side DMA moves on one machine.  Nothing may read or write outside
// the model's arrays, and the registers keep their invariants.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include "emu/machine.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

uint16_t pick_port(FuzzedDataProvider& in) {
    uint8_t p = in.ConsumeIntegral<uint8_t>();
    switch (p >> 6) {
        case 0: return static_cast<uint16_t>(0x100 + (p & 0x0F));  // the chip
        case 1: return static_cast<uint16_t>(p & 0x0F);            // the 8237
        case 2: return static_cast<uint16_t>(0x80 + (p & 0x0F));   // page registers
        default: return in.ConsumeIntegralInRange<uint16_t>(0, 0x7FF);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    emu::MachineConfig config;
    config.chip_present = in.ConsumeIntegral<uint8_t>() != 0xFF;
    config.chip.part_code = in.ConsumeIntegral<uint8_t>();
    config.chip.faults.fifo_full_reads_15 = in.ConsumeBool();
    config.chip.faults.counter_stuck_bit = in.ConsumeIntegralInRange<int>(-2, 17);
    config.chip.faults.counter_stuck_at = in.ConsumeBool();
    emu::Machine m(config);
    emu::Spxr71* chip = m.chip();

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0:
            case 1: {
                uint16_t port = pick_port(in);
                uint8_t v = m.in(port);
                if (chip && port == 0x107) check((v & 0x1F) <= 16);
                if (!chip && port >= 0x100 && port <= 0x10F) check(v == 0xFF);
                break;
            }
            case 2:
            case 3: {
                uint16_t port = pick_port(in);
                m.out(port, in.ConsumeIntegral<uint8_t>());
                break;
            }
            case 4:  // time passes without the CPU touching a port
                m.scheduler().advance(in.ConsumeIntegralInRange<emu::Nanos>(0, 700'000'000));
                break;
            case 5: {  // a device on some channel moves bytes
                int ch = in.ConsumeIntegralInRange<int>(0, 3);
                size_t max = in.ConsumeIntegralInRange<size_t>(0, 70'000);
                std::vector<uint8_t> buf(max, 0x5A);
                size_t moved = in.ConsumeBool() ? m.dma().to_device(ch, buf.data(), buf.size())
                                                : m.dma().from_device(ch, buf.data(), buf.size());
                check(moved <= max && moved <= 0x10000);
                break;
            }
            case 6:
                m.dma().set_request(in.ConsumeIntegralInRange<int>(0, 3), in.ConsumeBool());
                break;
            case 7: {  // what a bus engine does to the chip's parts
                if (!chip) break;
                emu::ChipCore& core = chip->core();
                switch (in.ConsumeIntegralInRange<int>(0, 4)) {
                    case 0: core.counter.count(in.ConsumeIntegral<uint32_t>()); break;
                    case 1: {
                        uint8_t bits = in.ConsumeIntegral<uint8_t>();
                        core.interrupt.raise(bits, in.ConsumeIntegral<uint8_t>());
                        break;
                    }
                    case 2: core.status.set_phase(in.ConsumeIntegral<uint8_t>()); break;
                    case 3: core.fifo_push(in.ConsumeIntegral<uint8_t>()); break;
                    case 4: core.status.set_parity_error(); break;
                }
                break;
            }
        }
        if (chip) {
            const emu::ChipCore& core = chip->core();
            check(core.fifo.count() <= emu::ChipFifo::DEPTH);
            check(core.counter.remaining() <= 0x10000);
            check(core.interrupt.seqstep() <= 7);
        }
    }
    return 0;
}
