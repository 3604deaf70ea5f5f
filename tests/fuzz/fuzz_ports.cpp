// Fuzz target: any sequence of port reads and writes, time advances and
// device-side DMA moves on one machine, with (when the input says so) the
// disk on the SCSI bus, its misbehaviour knobs chosen by the input, and the
// bus trace decoding everything on the cable.  Nothing may read or write
// outside the model's arrays, and the registers keep their invariants.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

#include <memory>
#include <string>

#include "emu/scsi/bus_trace.h"
#include "emu/machine.h"
#include "emu/devices/disk/scsi_disk.h"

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

// The commands an initiator writes, so that inputs reach whole bus sequences.
constexpr uint8_t BUS_COMMANDS[] = {0x01, 0x02, 0x03, 0x10, 0x90, 0x11, 0x12, 0x41, 0x42, 0xC1, 0xC2, 0x43, 0x44,
                                    0x80, 0x98, 0x18, 0x40, 0x20, 0x22, 0xA2, 0xAA, 0x23, 0x24, 0x27, 0x28};

emu::DiskConfig pick_disk(FuzzedDataProvider& in) {
    emu::DiskConfig c;
    c.id = in.ConsumeIntegralInRange<uint8_t>(0, 7);
    c.block_size = in.ConsumeBool() ? 512 : in.ConsumeIntegralInRange<uint32_t>(1, 4096);
    c.capacity = in.ConsumeIntegralInRange<uint64_t>(1, 0x200000);
    c.sdtr.min_period_factor = in.ConsumeIntegral<uint8_t>();
    c.sdtr.max_offset = in.ConsumeIntegral<uint8_t>();
    c.disconnect = static_cast<emu::DisconnectPolicy>(in.ConsumeIntegralInRange<int>(0, 2));
    c.reselect_delay = in.ConsumeIntegralInRange<emu::Nanos>(emu::DiskConfig::MIN_RESELECT_DELAY, 2'000'000);
    c.strict_link = in.ConsumeBool();
    emu::DiskFaults& f = c.faults;
    f.unit_attention = in.ConsumeBool();
    if (in.ConsumeBool()) f.forced_checks.push_back({in.ConsumeIntegral<uint8_t>(), 5, 0x24, 0});
    f.sense_length = in.ConsumeIntegralInRange<uint16_t>(1, 255);
    f.parity_phase = static_cast<emu::ParityPhase>(in.ConsumeIntegralInRange<int>(0, 3));
    f.parity_index = in.ConsumeIntegralInRange<uint32_t>(0, 2000);
    f.skip_data = in.ConsumeBool();
    f.message_before_data = in.ConsumeBool() ? in.ConsumeIntegral<uint8_t>() : -1;
    f.extra_status_byte = in.ConsumeBool();
    f.no_command_after_sdtr = in.ConsumeBool();
    f.corrupt_read = in.ConsumeBool();
    f.corrupt_offset = in.ConsumeIntegralInRange<uint64_t>(0, 20000);
    f.corrupt_xor = in.ConsumeIntegral<uint8_t>();
    f.hang = static_cast<emu::DiskHang>(in.ConsumeIntegralInRange<int>(0, 5));
    f.sdtr_reject_all = in.ConsumeBool();
    f.sdtr_reject_below = in.ConsumeIntegral<uint8_t>();
    f.sdtr_answer_offset = in.ConsumeBool() ? in.ConsumeIntegral<uint8_t>() : -1;
    f.sdtr_answer_period = in.ConsumeBool() ? in.ConsumeIntegral<uint8_t>() : -1;
    return c;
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
    const bool with_disk = in.ConsumeBool();
    const emu::DiskConfig disk_config = with_disk ? pick_disk(in) : emu::DiskConfig{};
    std::string decoded;
    emu::BusTrace trace([&decoded](const std::string& line) { decoded = line; });
    emu::Machine m(config);
    emu::Spxr71* chip = m.chip();
    if (with_disk) {
        std::string why;
        std::unique_ptr<emu::ScsiDisk> disk = emu::ScsiDisk::create(m.bus(), disk_config, &why);
        check(disk != nullptr);
        m.add_device(std::move(disk));
    }
    m.bus().set_observer(&trace);
    struct Detach {
        emu::Machine& m;
        ~Detach() { m.bus().set_observer(nullptr); }
    } detach{m};

    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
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
        case 4:  // time passes without the CPU touching a port: mostly a
                 // few bus phases' worth, now and then past every time-out
            m.scheduler().advance(in.ConsumeIntegralInRange<int>(0, 15) == 0
                                      ? in.ConsumeIntegralInRange<emu::Nanos>(0, 700'000'000)
                                      : in.ConsumeIntegralInRange<emu::Nanos>(0, 200'000));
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
        case 6: m.dma().set_request(in.ConsumeIntegralInRange<int>(0, 3), in.ConsumeBool()); break;
        case 8:  // a command an initiator or target writes
            m.out(0x103, BUS_COMMANDS[in.ConsumeIntegralInRange<size_t>(0, sizeof BUS_COMMANDS - 1)]);
            break;
        case 9: {  // bytes into the FIFO, as before a selection
            size_t n = in.ConsumeIntegralInRange<size_t>(1, 17);
            for (size_t k = 0; k < n; ++k) m.out(0x102, in.ConsumeIntegral<uint8_t>());
            break;
        }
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
