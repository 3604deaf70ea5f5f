// Fuzz target: any sequence of port reads and writes, time advances and
// device-side DMA moves on one machine, with (when the input says so) the
// disk on the SCSI bus, its misbehaviour knobs chosen by the input, and the
// bus trace decoding everything on the cable.  Nothing may read or write
// outside the model's arrays, and the registers keep their invariants.
//
// A cable can shake hands for as long as time runs (a target takes MESSAGE
// OUT bytes while ATN stays up, and the chip pads them for ever; a real bench
// ends that with its time-out): each byte is a chunk of its own, so one long
// time step could cost seconds.  An input ends once the cable has carried
// CHUNK_BUDGET chunks, far more than a whole command with its data needs.
#include <fuzzer/FuzzedDataProvider.h>

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <memory>
#include <string>

#include "emu/scsi/bus_trace.h"
#include "emu/machine.h"
#include "emu/devices/disk/scsi_disk.h"

namespace {

// Traps instead of using assert, so a broken invariant stops the run in builds with NDEBUG too,
// and the fuzzer keeps the input that caused it.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr uint64_t CHUNK_BUDGET = 50'000;
constexpr emu::Nanos SLICE = 1'000'000;  // a long time step is taken in these, the budget checked after each

// Counts the chunks on the cable.
struct ChunkCount final : emu::BusObserver {
    uint64_t chunks = 0;
    void chunk(const emu::TransferResult&, const uint8_t*, size_t, size_t) override { ++chunks; }
};

// A device's buffer for a DMA move: DEVICE_BUFFER bytes of 0x5A made once,
// of which the first `n` are open; the rest is poisoned, so that a move
// past the length it was given is caught as in a buffer of its own.
constexpr size_t DEVICE_BUFFER = 70'000;

uint8_t* device_buffer(size_t n) {
    static uint8_t* const buf = [] {
        auto* b = new uint8_t[DEVICE_BUFFER];
        std::memset(b, 0x5A, DEVICE_BUFFER);
        return b;
    }();
    ASAN_UNPOISON_MEMORY_REGION(buf, n);
    ASAN_POISON_MEMORY_REGION(buf + n, DEVICE_BUFFER - n);
    return buf;
}

// The top two bits of one input byte choose the group and, in the first three groups, the low four
// bits choose the port: 0x07 gives 0x107, 0x47 gives 0x07, 0x85 gives 0x85. From 0xC0 up the port
// is drawn afresh from 0 to 0x7FF, which also reaches ports outside those groups.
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

// Each draw takes the next part of the input, so adding or moving one changes what saved inputs
// mean. The ranges have to stay within what ScsiDisk::create accepts, because the caller traps
// when it gets no disk. Once the input runs out, ranged draws give their lower bound.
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
    // -1 lies outside 0 to 255, so "no message" stays distinct from every byte the input can
    // choose; the two sdtr_answer fields below use it the same way.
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
    ChunkCount count;
    emu::BusObservers observers;
    observers.add(&trace);
    observers.add(&count);
    m.bus().set_observer(&observers);
    struct Detach {
        emu::Machine& m;
        ~Detach() { m.bus().set_observer(nullptr); }
    } detach{m};

    while (in.remaining_bytes() > 0 && count.chunks < CHUNK_BUDGET) {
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
        {
            emu::Nanos left = in.ConsumeIntegralInRange<int>(0, 15) == 0
                                  ? in.ConsumeIntegralInRange<emu::Nanos>(0, 700'000'000)
                                  : in.ConsumeIntegralInRange<emu::Nanos>(0, 200'000);
            for (; left > SLICE && count.chunks < CHUNK_BUDGET; left -= SLICE) m.scheduler().advance(SLICE);
            if (count.chunks < CHUNK_BUDGET) m.scheduler().advance(left);
            break;
        }
        case 5: {  // a device on some channel moves bytes
            int ch = in.ConsumeIntegralInRange<int>(0, 3);
            size_t max = in.ConsumeIntegralInRange<size_t>(0, DEVICE_BUFFER);
            uint8_t* buf = device_buffer(max);
            size_t moved = in.ConsumeBool() ? m.dma().to_device(ch, buf, max) : m.dma().from_device(ch, buf, max);
            check(moved <= max && moved <= 0x10000);
            std::memset(buf, 0x5A, std::min(moved, max));  // as it was, for the next move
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
