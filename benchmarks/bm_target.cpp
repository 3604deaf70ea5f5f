// The chip as a target, through its ports as target mode drives it, serving
// the scripted host: selection, a 16 KiB DATA IN by DMA, status and message,
// bus free.  Reports the virtual time one command takes on the cable.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "emu/devices/host/scsi_host.h"
#include "emu/devices/host/scsi_host_script.h"

namespace {

// Runs a complete emulated PC in virtual time and times one Read(6) per benchmark iteration.
// TargetMachine sets up the chip once and parses the host's script; serve() then attaches a new
// scripted host and walks the chip through the command with raw port writes. After each chip
// command wait() must see the interrupt and clear it before the next step. The benchmark loop adds
// up the virtual clock's advance.
constexpr int HOST = 6;

struct TargetMachine {
    TargetMachine() {
        wr(0x9, 5);
        wr(0x5, 153);
        wr(0x4, HOST);
        wr(0x6, 5);
        wr(0x7, 0);
        // Offset 0 means asynchronous transfer. The next value, 0x17, is parity checking (0x10)
        // plus own ID 7, which must match cfg.target in serve().
        wr(0x8, 0x17);
        wr(0xB, 0x08);
        wr(0xC, 0x00);
        std::string error;
        ok = emu::parse_host_script("read6 blocks=32 data=any", "bench", &commands, &error);
    }
    void wr(int reg, uint8_t v) { machine.out(static_cast<uint16_t>(0x100 + reg), v); }
    uint8_t rd(int reg) { return machine.in(static_cast<uint16_t>(0x100 + reg)); }
    bool wait() {
        // The limit is one second of virtual time, not of wall time.
        const emu::Nanos until = machine.now() + 1'000'000'000;
        while (!(rd(0x4) & 0x80))
            if (machine.now() > until) return false;
        // Reading the interrupt register clears the interrupt; without it the next wait() would
        // return at once.
        rd(0x5);
        return true;
    }
    // One Read(6) of 16 KiB served by DMA; false when a step did not end.
    bool serve() {
        emu::HostConfig cfg;
        cfg.present = true;
        cfg.id = HOST;
        cfg.target = 7;
        cfg.start_delay = 1'000;
        cfg.commands = commands;
        emu::ScsiHost host(machine.bus(), cfg);
        wr(0x3, 0x44);
        if (!wait()) return false;
        // Empties the FIFO of the selection: bus ID, identify message and the six command bytes.
        for (int i = 0; i < 8; ++i) rd(0x2);
        machine.out(0x0A, 0x07);
        machine.out(0x0B, 0x4B);
        machine.out(0x0C, 0);
        machine.out(0x06, 0);
        machine.out(0x06, 0);
        // Page 2 with address 0 is physical address 0x20000. The 8237 moves one byte more than its
        // count, so 0x3FFF gives 16384, matching the 0x4000 written to the chip's counter.
        machine.out(0x82, 2);
        machine.out(0x07, 0xFF);
        machine.out(0x07, 0x3F);
        machine.out(0x0A, 0x03);
        wr(0x0, 0x00);
        wr(0x1, 0x40);
        wr(0x3, 0xA2);
        if (!wait()) return false;
        wr(0x3, 0x01);
        wr(0x2, 0x00);
        wr(0x2, 0x00);
        wr(0x3, 0x24);
        if (!wait()) return false;
        while (!host.finished() && machine.scheduler().next_due() != emu::NEVER)
            machine.scheduler().run_until(machine.scheduler().next_due());
        return !host.results().empty() && host.results()[0].passed;
    }

    emu::Machine machine;
    std::vector<emu::HostCommand> commands;
    bool ok = false;
};

void BM_TargetRead16K(benchmark::State& state) {
    TargetMachine t;
    if (!t.ok) {
        state.SkipWithError("the host script did not parse");
        return;
    }
    emu::Nanos virtual_ns = 0;
    for (auto _ : state) {
        const emu::Nanos start = t.machine.now();
        if (!t.serve()) {
            state.SkipWithError("the command did not pass");
            break;
        }
        virtual_ns += t.machine.now() - start;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
    state.counters["virtual_us"] =
        benchmark::Counter(static_cast<double>(virtual_ns) / 1000.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TargetRead16K);

}  // namespace
