// Two processes on a named bus in shared memory, the second one's bench in
// target mode: a 16 KiB Read(6) by DMA through the bench's DATA_DRIVER in
// this process (the cost of the cable between two processes), a pass of
// the automatic test against it, and how soon a target that sat idle (asleep,
// as on a terminal) answers a selection.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "XR71.h"
#include "bench_steps.h"
#include "emu/machine.h"
#include "emu/scsi/shared_bus.h"
#include "app/idle_wait.h"
#include "app/machine_ports.h"
#include "platform/script_console.h"
#include "platform/terminal_console.h"

namespace {

constexpr uint16_t PERIOD_CLOCKS = 5;  // 200 ns at 25 MHz
constexpr uint16_t OFFSET = 15;

// The bench with its defaults on a machine of its own on bus `name`.
struct BenchOnBus {
    explicit BenchOnBus(const std::string& name) {
        std::string err;
        auto backing = emu::SharedBusBacking::attach(name, &err);
        if (!backing) {
            error = err;
            return;
        }
        bus = backing.get();
        machine = std::make_unique<emu::Machine>(emu::MachineConfig{}, std::move(backing));
        installation = std::make_unique<app::MachineInstallation>(*machine);
        previous = platform::install_console(&console);
        xr71::reset_state();
        xr71::init();
        xr71::parms.detail = 'n';
    }
    ~BenchOnBus() {
        if (machine) platform::install_console(previous);
    }

    std::string error;
    emu::SharedBusBacking* bus = nullptr;
    std::unique_ptr<emu::Machine> machine;
    std::unique_ptr<app::MachineInstallation> installation;
    // No keys: the waits end on the chip alone, however many polls they take.
    platform::ScriptConsole console{"", UINT64_MAX / 2};
    platform::ConsoleBackend* previous = nullptr;
};

// The other process: the bench at ID 0 in target mode for ID 7, with the
// settings `setup` makes, until killed.
template <class Setup>
pid_t fork_target(const std::string& name, Setup setup) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    {
        BenchOnBus t(name);
        if (!t.machine) ::_exit(2);
        xr71::parms.mid = 0;
        xr71::parms.tid = 7;
        setup();
        xr71::load_regs();
        try {
            xr71::target_mode();
        } catch (...) {}
    }
    ::_exit(0);
}

pid_t start_target(const std::string& name, bool sync) {
    return fork_target(name, [sync] {
        xr71::parms.blksize = 4096;
        if (sync) {
            xr71::parms.sync_offset = OFFSET;
            xr71::parms.sync_period = PERIOD_CLOCKS;
        }
    });
}

// Ends the other process and removes the bus.
void stop_peer(pid_t child, const std::string& name) {
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    emu::unlink_bus(name);
}

bool wait_claimed(emu::SharedBusBacking& bus, int id) {
    for (int i = 0; i < 2000; ++i) {
        if (bus.claimed(id)) return true;
        ::usleep(1000);
    }
    return false;
}

void read16k(benchmark::State& state, bool sync) {
    const std::string name = "bm" + std::to_string(::getpid()) + (sync ? "s" : "a");
    emu::unlink_bus(name);
    BenchOnBus b(name);
    if (!b.machine) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    const pid_t child = start_target(name, sync);
    auto stop = [&] { stop_peer(child, name); };
    if (child < 0 || !wait_claimed(*b.bus, 0)) {
        stop();
        state.SkipWithError("the target process did not come up");
        return;
    }
    xr71::parms.blksize = 4096;
    xr71::parms.blkcount = 4;
    xr71::load_regs();
    if (sync) {
        xr71::parms.sync_offset = OFFSET;
        xr71::parms.sync_period = PERIOD_CLOCKS;
        xr71::sync_nego(static_cast<uint16_t>(PERIOD_CLOCKS * 40), OFFSET);
        if (xr71::scsi_error || xr71::parms.sync_offset != OFFSET) {
            stop();
            state.SkipWithError(("the SDTR exchange failed: " + b.console.take_output()).c_str());
            return;
        }
    }
    const uint8_t cdb[6] = {0x08, 0x00, 0x01, 0x00, 0x04, 0x00};
    bench_steps::time_read16k(state, b.console, cdb);
    stop();
}

void BM_SharedBusRead16K_Async(benchmark::State& state) { read16k(state, false); }
void BM_SharedBusRead16K_Sync(benchmark::State& state) { read16k(state, true); }
BENCHMARK(BM_SharedBusRead16K_Async)->UseRealTime();
BENCHMARK(BM_SharedBusRead16K_Sync)->UseRealTime();

pid_t start_autotest_target(const std::string& name) {
    return fork_target(name, [] {});
}

// Two copies' automatic test: this process's bench runs passes of the
// automatic test against the other process's bench in target mode at ID 0,
// both on one shared bus.  virtual_s is the time a pass takes on the
// emulated AT (the initiator's virtual time), virtual_per_wall how many
// times faster than the AT the two copies ran it; with the cycle, pass_ms
// is the wall time of one of its passes.
void time_shared_passes(benchmark::State& state, const char* (*pass)(), int passes) {
    const std::string name = "bm" + std::to_string(::getpid()) + "t";
    emu::unlink_bus(name);
    BenchOnBus b(name);
    if (!b.machine) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    const pid_t child = start_autotest_target(name);
    auto stop = [&] { stop_peer(child, name); };
    if (child < 0 || !wait_claimed(*b.bus, 0)) {
        stop();
        state.SkipWithError("the target process did not come up");
        return;
    }
    double virtual_total = 0, wall_total = 0;
    for (auto _ : state) {
        const emu::Nanos v0 = b.machine->now();
        const auto w0 = std::chrono::steady_clock::now();
        const char* failed = pass();
        wall_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        virtual_total += static_cast<double>(b.machine->now() - v0) * 1e-9;
        if (failed) {
            state.SkipWithError(
                (std::string("the pass failed in the ") + failed + ": " + b.console.take_output()).c_str());
            break;
        }
        b.console.take_output();
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["virtual_s"] = virtual_total / n;
        state.counters["virtual_per_wall"] = wall_total > 0 ? virtual_total / wall_total : 0;
        if (passes > 1) state.counters["pass_ms"] = wall_total * 1000 / n / passes;
    }
    stop();
}

void BM_SharedBusAutotestPass(benchmark::State& state) { time_shared_passes(state, bench_steps::autotest_pass, 1); }
BENCHMARK(BM_SharedBusAutotestPass)->UseRealTime()->Unit(benchmark::kMillisecond);

// The cycle of six passes key 4 runs: half of them move their data by the
// CPU, a chunk of the FIFO at a time between the two processes.
void BM_SharedBusAutotestCycle(benchmark::State& state) {
    time_shared_passes(state, bench_steps::autotest_cycle, bench_steps::CYCLE_PASSES);
}
BENCHMARK(BM_SharedBusAutotestCycle)->UseRealTime()->Unit(benchmark::kMillisecond);

// The other process as the program runs it on a terminal: target mode at ID
// 0 for ID 7, its waits sleeping on the bus while nothing happens (the
// program's IdleWait on a TerminalConsole), until killed.  *master is the
// terminal's other side, to be closed once the child is gone.
pid_t start_sleeping_target(const std::string& name, int* master) {
    int slave = -1;
    if (::openpty(master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(slave);
        return pid;
    }
    ::close(*master);
    {
        std::string err;
        auto backing = emu::SharedBusBacking::attach(name, &err);
        if (!backing) ::_exit(2);
        emu::Machine machine(emu::MachineConfig{}, std::move(backing));
        app::MachineInstallation installation(machine);
        const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        platform::TerminalConsole console(slave, out);
        if (!console.start()) ::_exit(2);
        console.set_idle([&machine] { machine.scheduler().advance(0); });
        console.set_wait_idle(app::IdleWait(machine, true));
        platform::install_console(&console);
        xr71::reset_state();
        xr71::init();
        xr71::parms.detail = 'n';
        xr71::parms.mid = 0;
        xr71::parms.tid = 7;
        xr71::load_regs();
        try {
            xr71::target_mode();
        } catch (...) {}
        console.restore();
    }
    ::_exit(0);
}

// The host's time from this process's selection going out (SEL up, BSY let
// go) to the target's BSY, as this process's bus sees them.
struct SelectionWatch final : emu::BusObserver {
    using Clock = std::chrono::steady_clock;
    void lines_changed(emu::Nanos, const emu::BusLines& now, const emu::BusLines& before) override {
        const bool sel = now.signals & emu::sig::SEL, bsy = now.signals & emu::sig::BSY;
        if (sel && !bsy && (before.signals & emu::sig::BSY)) {
            out = Clock::now();
            answered = false;
        } else if (sel && bsy && !(before.signals & emu::sig::BSY) && !answered) {
            answer = Clock::now();
            answered = true;
        }
    }
    Clock::time_point out, answer;
    bool answered = false;
};

// State letter of /proc/PID/stat ('S': asleep).
char process_state(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return '?';
    char buf[512] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const char* p = std::strrchr(buf, ')');
    return (n > 0 && p && p[1] == ' ') ? p[2] : '?';
}

// A Test Unit Ready from this process to the other one in target mode, after
// it sat idle for 30 ms (it sleeps once the bus has been still for a few
// milliseconds): the time it took to answer the selection (BSY).  asleep is
// the share of selections that found it asleep.
void BM_SharedBusSelectionAnswer(benchmark::State& state) {
    const std::string name = "bm" + std::to_string(::getpid()) + "w";
    emu::unlink_bus(name);
    BenchOnBus b(name);
    if (!b.machine) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    int master = -1;
    const pid_t child = start_sleeping_target(name, &master);
    auto stop = [&] {
        stop_peer(child, name);
        if (master >= 0) ::close(master);
    };
    if (child < 0 || !wait_claimed(*b.bus, 0)) {
        stop();
        state.SkipWithError("the target process did not come up");
        return;
    }
    SelectionWatch watch;
    b.machine->bus().set_observer(&watch);
    double asleep = 0, worst = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (process_state(child) == 'S') asleep += 1;
        xr71::tur();
        if (xr71::scsi_error || !watch.answered) {
            state.SkipWithError(("the Test Unit Ready failed: " + b.console.take_output()).c_str());
            break;
        }
        b.console.take_output();
        const double s = std::chrono::duration<double>(watch.answer - watch.out).count();
        worst = std::max(worst, s);
        state.SetIterationTime(s);
    }
    b.machine->bus().set_observer(nullptr);
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["asleep"] = asleep / n;
        state.counters["worst_us"] = worst * 1e6;
    }
    stop();
}
BENCHMARK(BM_SharedBusSelectionAnswer)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// One bus write of a copy on a shared bus: a line of its slot asserted and
// released (each a store of its lines and a move of the change word), with
// no other attachment that records the cable.
void BM_SharedBusSlotWrite(benchmark::State& state) {
    const std::string name = "bm-write-" + std::to_string(::getpid());
    std::string err;
    auto bus = emu::SharedBusBacking::attach(name, &err);
    if (!bus || !bus->claim(7, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    emu::BusLines on{emu::sig::BSY, 0x80}, off{0, 0x80};
    for (auto _ : state) {
        bus->set_slot(7, on);
        bus->set_slot(7, off);
    }
    state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SharedBusSlotWrite);

}  // namespace

namespace {

// The same write while another attachment records the cable: each store of
// the lines is announced in the segment's edge log first.
void BM_SharedBusSlotWriteRecorded(benchmark::State& state) {
    const std::string name = "bm-rec-" + std::to_string(::getpid());
    std::string err;
    auto bus = emu::SharedBusBacking::attach(name, &err);
    auto recorder = bus ? emu::SharedBusBacking::attach(name, &err) : nullptr;
    if (!bus || !recorder || !bus->claim(7, &err)) {
        state.SkipWithError(err.c_str());
        return;
    }
    recorder->start_capture();
    emu::BusLines on{emu::sig::BSY, 0x80}, off{0, 0x80};
    for (auto _ : state) {
        bus->set_slot(7, on);
        bus->set_slot(7, off);
    }
    state.SetItemsProcessed(2 * static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SharedBusSlotWriteRecorded);

}  // namespace
