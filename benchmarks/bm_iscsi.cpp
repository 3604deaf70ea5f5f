// Whole SCSI commands of the bench against a real target through the iSCSI
// bridge (tgtd, named by XR71_ISCSI_URL: run inside scripts/tgtd-fixture.sh),
// beside the same commands on the emulated disk: Read(6) of 16 KiB (32
// blocks of 512 at block 256) and Test Unit Ready.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "XR71.h"
#include "bench_steps.h"
#include "app/machine_ports.h"
#include "emu/devices/iscsi/iscsi_bridge.h"
#include "emu/devices/disk/scsi_disk.h"
#include "emu/machine.h"
#include "platform/script_console.h"

namespace {

// A machine with the bridge (or the disk) at ID 0, installed for the bench.
struct Bench {
    explicit Bench(bool bridge) {
        std::string err;
        if (bridge) {
            const char* url = std::getenv("XR71_ISCSI_URL");
            if (!url) {
                error = "XR71_ISCSI_URL is not set: run inside scripts/tgtd-fixture.sh run ...";
            } else {
                emu::IscsiConfig c;
                c.url = url;
                auto b = emu::IscsiBridge::create(machine.bus(), c, &err);
                if (b) machine.add_device(std::move(b));
            }
        } else {
            auto d = emu::ScsiDisk::create(machine.bus(), emu::DiskConfig{}, &err);
            if (d) machine.add_device(std::move(d));
        }
        if (!err.empty()) error = err;
        previous = platform::install_console(&console);
        xr71::reset_state();
        xr71::init();
        xr71::parms.detail = 'n';
        if (error.empty()) {
            xr71::tur();  // a new session's unit attention
            xr71::scsi_error = 0;
            console.take_output();
        }
    }
    ~Bench() { platform::install_console(previous); }

    emu::Machine machine;
    app::MachineInstallation installation{machine};
    platform::ScriptConsole console{"", UINT64_MAX / 2};
    platform::ConsoleBackend* previous = nullptr;
    std::string error;
};

void read16k(benchmark::State& state, bool bridge) {
    Bench b(bridge);
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    xr71::parms.blksize = 512;
    xr71::parms.blkcount = 32;
    xr71::load_regs();
    const uint8_t cdb[6] = {0x08, 0x00, 0x01, 0x00, 0x20, 0x00};
    bench_steps::time_read16k(state, b.console, cdb);
}

void test_unit_ready(benchmark::State& state, bool bridge) {
    Bench b(bridge);
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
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

void BM_Read16K512_Disk(benchmark::State& state) { read16k(state, false); }
void BM_Read16K512_Iscsi(benchmark::State& state) { read16k(state, true); }
void BM_TestUnitReady_Disk(benchmark::State& state) { test_unit_ready(state, false); }
void BM_TestUnitReady_Iscsi(benchmark::State& state) { test_unit_ready(state, true); }
BENCHMARK(BM_Read16K512_Disk);
BENCHMARK(BM_Read16K512_Iscsi);
BENCHMARK(BM_TestUnitReady_Disk);
BENCHMARK(BM_TestUnitReady_Iscsi);

}  // namespace
