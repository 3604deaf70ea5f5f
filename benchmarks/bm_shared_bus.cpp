// Two processes on a named bus in shared memory, the second one's bench in
// target mode: a 16 KiB Read(6) by DMA through the bench's DATA_DRIVER in
// this process (the cost of the cable between two processes), a pass of
// the automatic test against it (with where the two processes ran), how
// soon a target that sat idle (asleep, as on a terminal) answers a
// selection, how often an idle copy wakes, and one line handed to and fro.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Where the two processes run.  Two copies on one bus hand cache lines to
// each other at every exchange, so their speed depends on which caches the
// two cores share: a figure says where it was taken.  Arg 0: wherever the
// system puts them; 1: pinned to two cores that share the closest cache
// they can; 2: pinned to two that share the least (no cache at all where
// the machine has such a pair, else only the last level).  The counters
// cpu_a and cpu_b (-1: not pinned) and shared_cache (the lowest cache level
// both cores share, 0 for none) say which it was.
struct Placement {
    int a = -1, b = -1;  // this process's core, the other's
    int shared_level = 0;
    cpu_set_t saved{};
    bool pinned = false;
};

// The lowest level of the caches of core `a` that core `b` shares (the
// /sys/devices/system/cpu/cpuA/cache/index*/shared_cpu_list), 0 for none.
int shared_cache_level(int a, int b) {
    int lowest = 0;
    for (int index = 0; index < 16; ++index) {
        const std::string dir =
            "/sys/devices/system/cpu/cpu" + std::to_string(a) + "/cache/index" + std::to_string(index);
        FILE* lf = std::fopen((dir + "/level").c_str(), "r");
        if (!lf) break;
        int level = 0;
        const bool have_level = std::fscanf(lf, "%d", &level) == 1;
        std::fclose(lf);
        FILE* sf = std::fopen((dir + "/shared_cpu_list").c_str(), "r");
        if (!sf || !have_level) {
            if (sf) std::fclose(sf);
            continue;
        }
        char list[1024] = {};
        const bool have_list = std::fgets(list, sizeof list, sf) != nullptr;
        std::fclose(sf);
        if (!have_list) continue;
        // "0-3,8,10-11"
        bool shares = false;
        for (char* p = list; *p && !shares;) {
            char* end = nullptr;
            const long lo = std::strtol(p, &end, 10);
            if (end == p) break;
            long hi = lo;
            p = end;
            if (*p == '-') hi = std::strtol(p + 1, &p, 10);
            shares = b >= lo && b <= hi;
            if (*p == ',') ++p;
            else if (*p != '\0') break;
        }
        if (shares && (lowest == 0 || level < lowest)) lowest = level;
    }
    return lowest;
}

// Pins this process per `mode` and says where the other one goes; false
// when the machine has fewer than two cores for us.
bool place(int mode, Placement* p) {
    if (mode == 0) return true;
    if (::sched_getaffinity(0, sizeof p->saved, &p->saved) != 0) return false;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &p->saved)) cpus.push_back(c);
    if (cpus.size() < 2) return false;
    int best_a = -1, best_b = -1, best_level = 0;
    for (size_t i = 0; i < cpus.size() && i < 64; ++i) {
        for (size_t j = i + 1; j < cpus.size() && j < 64; ++j) {
            const int level = shared_cache_level(cpus[i], cpus[j]);
            // Closest: the lowest nonzero level; farthest: none, else the highest.
            const auto rank = [mode](int l) { return mode == 1 ? (l == 0 ? 100 : l) : (l == 0 ? -1 : -l); };
            if (best_a < 0 || rank(level) < rank(best_level)) {
                best_a = cpus[i];
                best_b = cpus[j];
                best_level = level;
            }
        }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(best_a, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
    p->a = best_a;
    p->b = best_b;
    p->shared_level = best_level;
    p->pinned = true;
    return true;
}

// In the other process, after fork().
void pin_other(const Placement& p) {
    if (!p.pinned) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(p.b, &one);
    ::sched_setaffinity(0, sizeof one, &one);
}

void unplace(Placement& p) {
    if (p.pinned) ::sched_setaffinity(0, sizeof p.saved, &p.saved);
    p.pinned = false;
}

void report_placement(benchmark::State& state, const Placement& p) {
    state.counters["cpu_a"] = p.a;
    state.counters["cpu_b"] = p.b;
    state.counters["shared_cache"] = p.pinned ? p.shared_level : -1;
}

// The other process's core, for fork_target().
Placement g_other;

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
    pin_other(g_other);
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
    Placement where;
    if (!place(static_cast<int>(state.range(0)), &where)) {
        state.SkipWithError("this machine has no two cores to pin to");
        return;
    }
    g_other = where;
    struct Unplace {
        Placement& p;
        ~Unplace() {
            unplace(p);
            g_other = Placement{};
        }
    } unplace_at_end{where};
    report_placement(state, where);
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
    double virtual_total = 0, wall_total = 0, changes = 0;
    for (auto _ : state) {
        const uint32_t c0 = b.bus->activity();
        const emu::Nanos v0 = b.machine->now();
        const auto w0 = std::chrono::steady_clock::now();
        const char* failed = pass();
        wall_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        virtual_total += static_cast<double>(b.machine->now() - v0) * 1e-9;
        changes += static_cast<double>(b.bus->activity() - c0);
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
        // Moves of the change word a pass (both copies' groups of writes).
        state.counters["changes"] = changes / n / passes;
    }
    stop();
}

void BM_SharedBusAutotestPass(benchmark::State& state) { time_shared_passes(state, bench_steps::autotest_pass, 1); }
BENCHMARK(BM_SharedBusAutotestPass)
    ->ArgName("placement")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The cycle of six passes key 4 runs: half of them move their data by the
// CPU, a chunk of the FIFO at a time between the two processes.
void BM_SharedBusAutotestCycle(benchmark::State& state) {
    time_shared_passes(state, bench_steps::autotest_cycle, bench_steps::CYCLE_PASSES);
}
BENCHMARK(BM_SharedBusAutotestCycle)
    ->ArgName("placement")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The other process as the program runs it on a terminal: target mode at ID
// 0 for ID 7 (or, with `menu`, the main menu), its waits sleeping on the bus
// while nothing happens (the program's IdleWait on a TerminalConsole), until
// killed.  *master is the terminal's other side, to be closed once the child
// is gone.
pid_t start_sleeping_target(const std::string& name, int* master, bool menu = false) {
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
        app::IdleWait resting(machine, true, {}, slave);
        console.set_idle([&machine, &resting] {
            const uint32_t seen = machine.bus().activity();
            machine.scheduler().advance(0);
            resting.rest(seen);
        });
        console.set_wait_idle(app::IdleWait(machine, true, {}, slave));
        platform::install_console(&console);
        xr71::reset_state();
        xr71::init();
        xr71::parms.detail = 'n';
        xr71::parms.mid = 0;
        xr71::parms.tid = 7;
        xr71::load_regs();
        try {
            if (menu) xr71::main();
            else xr71::target_mode();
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

namespace {

// Voluntary context switches of a process: its main thread's, and all its
// threads' together.
bool context_switches(pid_t pid, double* main, double* all) {
    auto read_one = [](const std::string& path, double* n) {
        FILE* f = std::fopen(path.c_str(), "r");
        if (!f) return false;
        char line[256];
        bool found = false;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "voluntary_ctxt_switches: %lf", n) == 1) found = true;
        std::fclose(f);
        return found;
    };
    const std::string base = "/proc/" + std::to_string(pid);
    if (!read_one(base + "/status", main)) return false;
    *all = 0;
    if (DIR* d = ::opendir((base + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            double n = 0;
            if (read_one(base + "/task/" + e->d_name + "/status", &n)) *all += n;
        }
        ::closedir(d);
    }
    return true;
}

// A copy that sits idle on a shared bus (arg 0: in target mode, 1: at its
// menu) while this process, on the bus too, does nothing: how often it
// wakes a second (its main thread, and all its threads), over 1 s an
// iteration.  Nothing moves the bus, so a copy that sleeps on its change
// word does not wake at all.
void BM_SharedBusIdleWakes(benchmark::State& state) {
    const bool menu = state.range(0) != 0;
    const std::string name = "bm" + std::to_string(::getpid()) + (menu ? "m" : "i");
    emu::unlink_bus(name);
    BenchOnBus b(name);
    if (!b.machine) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    int master = -1;
    const pid_t child = start_sleeping_target(name, &master, menu);
    auto stop = [&] {
        stop_peer(child, name);
        if (master >= 0) ::close(master);
    };
    // In target mode it holds ID 0; at the menu its chip has no slot yet.
    if (child < 0 || (!menu && !wait_claimed(*b.bus, 0))) {
        stop();
        state.SkipWithError("the idle process did not come up");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it has shown its screen and sleeps
    double main_total = 0, all_total = 0, seconds = 0;
    for (auto _ : state) {
        double m0 = 0, a0 = 0, m1 = 0, a1 = 0;
        const auto t0 = std::chrono::steady_clock::now();
        if (!context_switches(child, &m0, &a0)) {
            state.SkipWithError("cannot read the idle process's status");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        context_switches(child, &m1, &a1);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        main_total += m1 - m0;
        all_total += a1 - a0;
        seconds += s;
        state.SetIterationTime(s);
    }
    if (seconds > 0) {
        state.counters["wakes_per_s"] = main_total / seconds;
        state.counters["thread_wakes_per_s"] = all_total / seconds;
    }
    stop();
}
BENCHMARK(BM_SharedBusIdleWakes)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("menu")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace

namespace {

// The cable alone between two processes: this one raises and drops SEL, the
// other answers each edge with BSY, as fast as both look (each advancing
// its own time by an I/O cycle a look, as a busy wait does).  An iteration
// is two edges there and two back: the cost of the change word, the lines
// and the looks, without a chip or a protocol.
void BM_SharedBusLinePingPong(benchmark::State& state) {
    const std::string name = "bm" + std::to_string(::getpid()) + "p";
    emu::unlink_bus(name);
    Placement where;
    if (!place(static_cast<int>(state.range(0)), &where)) {
        state.SkipWithError("this machine has no two cores to pin to");
        return;
    }
    report_placement(state, where);
    auto attach_bus = [&](emu::Scheduler& s) -> std::unique_ptr<emu::ScsiBus> {
        std::string err;
        auto backing = emu::SharedBusBacking::attach(name, &err);
        if (!backing) return nullptr;
        return std::make_unique<emu::ScsiBus>(s, std::move(backing));
    };
    const pid_t child = ::fork();
    if (child == 0) {
        pin_other(where);
        emu::Scheduler s;
        auto bus = attach_bus(s);
        if (!bus || !bus->attach(0, nullptr)) ::_exit(2);
        bool bsy = false;
        for (;;) {
            s.advance(emu::Machine::IO_CYCLE);
            const bool sel = bus->lines().has(emu::sig::SEL);
            if (sel == bsy) continue;
            bsy = sel;
            if (bsy) bus->assert_signals(0, emu::sig::BSY);
            else bus->release(0);
        }
    }
    emu::Scheduler s;
    auto bus = attach_bus(s);
    auto stop = [&] { stop_peer(child, name); };
    if (child < 0 || !bus || !bus->attach(7, nullptr)) {
        stop();
        state.SkipWithError("cannot set up the two processes");
        return;
    }
    auto until = [&](bool bsy) {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t n = 1; bus->lines().has(emu::sig::BSY) != bsy; ++n) {
            s.advance(emu::Machine::IO_CYCLE);
            if (n % 4096 == 0 && std::chrono::steady_clock::now() - t0 > std::chrono::seconds(5)) return false;
        }
        return true;
    };
    for (int i = 0; i < 100 && !bus->lines().has(emu::sig::BSY); ++i) {
        bus->assert_signals(7, emu::sig::SEL);
        if (until(true)) break;
    }
    for (auto _ : state) {
        bus->release(7);
        if (!until(false)) {
            state.SkipWithError("the other process stopped answering");
            break;
        }
        bus->assert_signals(7, emu::sig::SEL);
        if (!until(true)) {
            state.SkipWithError("the other process stopped answering");
            break;
        }
    }
    state.SetItemsProcessed(4 * static_cast<int64_t>(state.iterations()));
    bus.reset();
    stop();
    unplace(where);
}
BENCHMARK(BM_SharedBusLinePingPong)->ArgName("placement")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
