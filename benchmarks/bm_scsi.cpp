// Whole SCSI commands through the bench on the emulated machine: the chip's
// bus engine, the SCSI bus and the disk, with the bench polling the status
// register as it does on real hardware.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "XR71.h"
#include "emu/pc/machine.h"
#include "emu/devices/scsi_disk.h"
#include "app/machine_ports.h"
#include "platform/script_console.h"

namespace {

// A machine with a disk at ID 0, installed for the bench, with the bench
// initialised as at program start.
struct BenchMachine {
    explicit BenchMachine(uint32_t block_size) {
        emu::DiskConfig cfg;
        cfg.block_size = block_size;
        std::string err;
        auto disk = emu::ScsiDisk::create(machine.bus(), cfg, &err);
        if (disk) machine.add_device(std::move(disk));
        ok = err.empty();
        previous = platform::install_console(&console);
        xr71::reset_state();
        xr71::init();
        xr71::parms.detail = 'n';
    }
    ~BenchMachine() { platform::install_console(previous); }

    emu::Machine machine;
    app::MachineInstallation installation{machine};
    // No keys: the waits end on the chip alone, however many polls they take.
    platform::ScriptConsole console{"", UINT64_MAX / 2};
    platform::ConsoleBackend* previous = nullptr;
    bool ok = false;
};

// Read(6) of 16 KiB (4 blocks of 4096 at block 256) by DMA through
// DATA_DRIVER: selection, data in, status, message, bus free.
void BM_Read16K(benchmark::State& state) {
    BenchMachine b(4096);
    xr71::parms.blksize = 4096;
    xr71::parms.blkcount = 4;
    xr71::load_regs();
    const uint8_t cdb[6] = {0x08, 0x00, 0x01, 0x00, 0x04, 0x00};
    for (auto _ : state) {
        for (uint16_t i = 0; i < 6; ++i) xr71::cdb[i] = cdb[i];
        xr71::DATA_DRIVER('r', 6, 16384);
        if (xr71::scsi_error) {
            state.SkipWithError(("the read failed: " + b.console.take_output()).c_str());
            break;
        }
        b.console.take_output();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Read16K);

// What the same 16 KiB cost as a plain memory copy.
void BM_Memcpy16K(benchmark::State& state) {
    std::vector<uint8_t> src(16384, 0x5A), dst(16384);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_Memcpy16K);

// The whole Test Unit Ready of the bench.
void BM_TestUnitReady(benchmark::State& state) {
    BenchMachine b(512);
    for (auto _ : state) {
        xr71::tur();
        if (xr71::scsi_error) {
            state.SkipWithError(("Test Unit Ready failed: " + b.console.take_output()).c_str());
            break;
        }
        b.console.take_output();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TestUnitReady);

}  // namespace
