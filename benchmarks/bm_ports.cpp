// Port access into the emulated machine, as the bench's busy waits make it,
// and the transfer-counter self-test that makes 327 675 of them.
#include <benchmark/benchmark.h>

#include "XR71.h"
#include "emu/machine.h"
#include "app/machine_ports.h"
#include "platform/script_console.h"

namespace {

// One read of the chip's status register through the platform's inportb,
// what the interrupt wait polls once per pass.
void BM_PortAccess(benchmark::State& state) {
    emu::Machine machine;
    app::MachineInstallation installation(machine);
    for (auto _ : state) benchmark::DoNotOptimize(platform::inportb(xr71::CHIP_BASE + xr71::REG_STATUS));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortAccess);

// The same read on a bus shared with another process: the machine's one
// poller has a gate whose word nobody moves, so the read stays inline but
// for the poll and host-clock sample due once in a span of virtual time.
void BM_PortAccessGated(benchmark::State& state) {
    emu::Machine machine;
    app::MachineInstallation installation(machine);
    uint32_t word = 0, seen = 0;
    uint64_t polls = 0;
    emu::Poller poller(
        machine.scheduler(), [&] { ++polls, seen = word; }, emu::PollGate{&word, &seen});
    for (auto _ : state) benchmark::DoNotOptimize(platform::inportb(xr71::CHIP_BASE + xr71::REG_STATUS));
    state.SetItemsProcessed(state.iterations());
    state.counters["polls_per_access"] =
        benchmark::Counter(static_cast<double>(polls) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PortAccessGated);

// One poll of the interrupt wait as the bench makes it: a look for a key
// (the script's one key is far off, so the console's promise answers it)
// and a read of the chip's status.
void BM_StatusPoll(benchmark::State& state) {
    emu::Machine machine;
    app::MachineInstallation installation(machine);
    platform::ScriptConsole console("@{1000000000000}x");
    platform::ConsoleBackend* previous = platform::install_console(&console);
    for (auto _ : state) {
        if (platform::kbhit()) break;
        benchmark::DoNotOptimize(platform::inportb(xr71::CHIP_BASE + xr71::REG_STATUS));
    }
    state.SetItemsProcessed(state.iterations());
    platform::install_console(previous);
}
BENCHMARK(BM_StatusPoll);

// The whole transfer counter test on a sound chip, quiet.
void BM_XCountTest(benchmark::State& state) {
    emu::Machine machine;
    app::MachineInstallation installation(machine);
    platform::ScriptConsole console("");
    platform::ConsoleBackend* previous = platform::install_console(&console);
    xr71::reset_state();
    xr71::parms.detail = 'n';
    for (auto _ : state) {
        xr71::x_count_test();
        benchmark::DoNotOptimize(xr71::test_error);
        console.take_output();
    }
    if (xr71::test_error) state.SkipWithError("the counter test failed on a sound chip");
    platform::install_console(previous);
}
BENCHMARK(BM_XCountTest)->Unit(benchmark::kMillisecond);

}  // namespace
