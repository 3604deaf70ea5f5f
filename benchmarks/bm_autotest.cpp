// One pass of the automatic test on a fresh emulated machine with the disk:
// the FIFO and counter tests, the asynchronous and DMA'd-CDB cases and the
// synchronous sweep, as the driver runs them with its defaults.  Wall time
// is Google Benchmark's; virtual_s is the time the same pass takes on the
// emulated AT, and virtual_per_wall how many times faster than the real
// machine the emulation ran it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "XR71.h"
#include "emu/pc/machine.h"
#include "emu/devices/scsi_disk.h"
#include "app/machine_ports.h"
#include "platform/script_console.h"

namespace {

// The bench on a new machine with the disk at ID 0, initialised as at
// program start.
struct FreshMachine {
    FreshMachine() {
        std::string err;
        auto disk = emu::ScsiDisk::create(machine.bus(), emu::DiskConfig{}, &err);
        if (disk) machine.add_device(std::move(disk));
        ok = err.empty();
        previous = platform::install_console(&console);
        xr71::reset_state();
        xr71::init();
    }
    ~FreshMachine() { platform::install_console(previous); }

    emu::Machine machine;
    app::MachineInstallation installation{machine};
    // No keys: the waits end on the chip alone.
    platform::ScriptConsole console{"", UINT64_MAX / 2};
    platform::ConsoleBackend* previous = nullptr;
    bool ok = false;
};

// The steps of one pass in the driver's order; the name of the first that
// failed, or nullptr.
const char* one_pass() {
    using namespace xr71;
    parms.detail = 'n';
    parms.msg_byte = 0xC0;
    load_regs();
    FIFO_Test();
    if (test_error) return "FIFO test";
    x_count_test();
    if (test_error) return "transfer counter test";
    asynch_test();
    if (test_error) return "asynchronous test";
    dma_cdb_test();
    if (test_error) return "DMA CDB test";
    synch_test(0);
    if (test_error) return "synchronous test";
    return nullptr;
}

void BM_AutotestPass(benchmark::State& state) {
    double virtual_total = 0, wall_total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto m = std::make_unique<FreshMachine>();
        if (!m->ok) {
            state.SkipWithError("the disk could not be made");
            break;
        }
        const emu::Nanos v0 = m->machine.now();
        state.ResumeTiming();

        const auto w0 = std::chrono::steady_clock::now();
        const char* failed = one_pass();
        const auto w1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        virtual_total += static_cast<double>(m->machine.now() - v0) * 1e-9;
        wall_total += std::chrono::duration<double>(w1 - w0).count();
        const std::string out = m->console.take_output();
        const bool sweep_passed = out.ends_with("............ pass");
        m.reset();
        state.ResumeTiming();
        if (failed || !sweep_passed) {
            state.SkipWithError((std::string("the pass failed: ") + (failed ? failed : "no sweep verdict") + "\n" +
                                 out.substr(out.size() > 2000 ? out.size() - 2000 : 0))
                                    .c_str());
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["virtual_s"] = virtual_total / n;
        state.counters["virtual_per_wall"] = wall_total > 0 ? virtual_total / wall_total : 0;
    }
}
BENCHMARK(BM_AutotestPass)->Unit(benchmark::kMillisecond);

}  // namespace
