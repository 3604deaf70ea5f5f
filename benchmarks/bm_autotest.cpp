// One pass of the automatic test on a fresh emulated machine with the disk:
// the FIFO and counter tests, the asynchronous and DMA'd-CDB cases and the
// synchronous sweep, as the driver runs them with its defaults.  Wall time
// is Google Benchmark's; virtual_s is the time the same pass takes on the
// emulated AT, and virtual_per_wall how many times faster than the real
// machine the emulation ran it.
//
// The pass runs with each console a user meets: the scripted one with no
// keys (the emulation alone), the terminal console writing to a
// pseudo-terminal that a reader drains as a terminal window would, the same
// with a bus trace written to a file, and the scripted console with a key
// pending for later ("@{N}x"), which every poll of the pass asks about.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "XR71.h"
#include "bench_steps.h"
#include "emu/machine.h"
#include "emu/devices/disk/scsi_disk.h"
#include "emu/core/buffered_file_writer.h"
#include "emu/scsi/bus_trace.h"
#include "app/machine_ports.h"
#include "platform/script_console.h"
#include "platform/terminal_console.h"

namespace {

// The bench on a new machine with the disk at ID 0 and `console`,
// initialised as at program start.
struct FreshMachine {
    explicit FreshMachine(platform::ConsoleBackend& console) {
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
    platform::ConsoleBackend* previous = nullptr;
    bool ok = false;
};

constexpr const char* SWEEP_VERDICT = "............ pass";

// A console for a pass, and what it showed.
class PassConsole {
public:
    virtual ~PassConsole() = default;
    virtual platform::ConsoleBackend& console() = 0;
    // Called with the machine built, before the pass: a trace, say.
    virtual void attach(emu::Machine&) {}
    // Called at the end of the pass, timed with it: output still held is
    // written out, as the program's next read would.
    virtual void finish() {}
    // After the pass: an error text, or empty when the pass's output ends
    // in the sweep's verdict.
    virtual std::string check() = 0;
};

// The scripted console: no keys, or one key for far later.
class ScriptedPass : public PassConsole {
public:
    explicit ScriptedPass(const std::string& script) : console_(script, UINT64_MAX / 2) {}
    bool ready() const { return true; }
    platform::ConsoleBackend& console() override { return console_; }
    std::string check() override {
        const std::string out = console_.take_output();
        if (out.ends_with(SWEEP_VERDICT)) return {};
        return "no sweep verdict\n" + out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    }

private:
    platform::ScriptConsole console_;
};

// The terminal console on a pseudo-terminal in raw key mode, as the program
// sets it up; a thread reads the other side and keeps the tail of what it
// shows.
class TerminalPass : public PassConsole {
public:
    TerminalPass() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        console_ = std::make_unique<platform::TerminalConsole>(slave_, slave_);
        if (!console_->start()) {
            console_.reset();
            return;
        }
        reader_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) return;
                std::string_view chunk(buf, static_cast<size_t>(n));
                std::lock_guard<std::mutex> lock(mutex_);
                tail_.append(chunk);
                if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 4096);
            }
        });
    }
    ~TerminalPass() override {
        console_.reset();
        if (slave_ >= 0) ::close(slave_);
        if (reader_.joinable()) reader_.join();  // the read ends with the slave closed
        if (master_ >= 0) ::close(master_);
    }
    bool ready() const { return console_ != nullptr; }
    platform::ConsoleBackend& console() override { return *console_; }
    void finish() override { console_->flush(); }
    std::string check() override {
        // The reader may still be behind the last write.
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (tail_.ends_with(SWEEP_VERDICT)) {
                    tail_.clear();
                    return {};
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return "the terminal did not show the sweep's verdict\n" + tail_;
    }

private:
    int master_ = -1, slave_ = -1;
    std::unique_ptr<platform::TerminalConsole> console_;
    std::thread reader_;
    std::mutex mutex_;
    std::string tail_;
};

// A bus trace to a file as --trace writes it: through a buffer written out
// whenever the console's output is.
class TraceFile {
public:
    TraceFile() {
        char path[] = "/tmp/xr71-bench-trace-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) return;
        ::close(fd);
        path_ = path;
    }
    ~TraceFile() {
        trace_.reset();
        file_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    bool ready() const { return !path_.empty(); }
    void flush() {
        if (file_) file_->flush();
    }
    // A new trace for each pass, so that the file stays small.  It is a new
    // file, as a user's trace grows into new pages: emptying the last one
    // instead makes the file system write that one out when it is closed (a
    // file emptied and written again is flushed at its close), work that
    // no run of the program does and that the next passes would pay for.
    void attach(emu::Machine& machine) {
        trace_.reset();
        file_.reset();
        ::unlink(path_.c_str());
        file_ = emu::BufferedFileWriter::create(path_, emu::BufferedFileWriter::DEFAULT_CAPACITY,
                                                emu::BufferedFileWriter::Mode::WriteBehind);
        if (!file_) return;
        trace_ = std::make_unique<emu::BusTrace>(*file_);
        machine.bus().set_observer(trace_.get());
    }
    std::string check() {
        trace_.reset();  // writes the last phase
        if (!file_ || !file_->flush()) return "the trace could not be written";
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0 || st.st_size == 0) return "the trace is empty";
        return {};
    }

private:
    std::string path_;
    std::unique_ptr<emu::BufferedFileWriter> file_;
    std::unique_ptr<emu::BusTrace> trace_;
};

// A console that also writes a trace.
template <class Base>
class Traced final : public Base {
public:
    template <class... Args>
    explicit Traced(Args&&... args) : Base(std::forward<Args>(args)...) {
        if (ready()) Base::console().set_flush_hook([this] { trace_.flush(); });
    }
    ~Traced() override {
        if (ready()) Base::console().set_flush_hook(nullptr);
    }
    bool ready() const { return Base::ready() && trace_.ready(); }
    void attach(emu::Machine& machine) override { trace_.attach(machine); }
    void finish() override {
        Base::finish();
        trace_.flush();
    }
    std::string check() override {
        std::string problem = trace_.check();
        return problem.empty() ? Base::check() : problem;
    }

private:
    TraceFile trace_;
};

void time_passes(benchmark::State& state, PassConsole& pc, const char* (*pass)() = bench_steps::autotest_pass,
                 int passes = 1) {
    double virtual_total = 0, wall_total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto m = std::make_unique<FreshMachine>(pc.console());
        if (!m->ok) {
            state.SkipWithError("the disk could not be made");
            break;
        }
        pc.attach(m->machine);
        const emu::Nanos v0 = m->machine.now();
        state.ResumeTiming();

        const auto w0 = std::chrono::steady_clock::now();
        const char* failed = pass();
        pc.finish();
        const auto w1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        virtual_total += static_cast<double>(m->machine.now() - v0) * 1e-9;
        wall_total += std::chrono::duration<double>(w1 - w0).count();
        m->machine.bus().set_observer(nullptr);
        const std::string problem = failed ? std::string("the ") + failed + " failed" : pc.check();
        m.reset();
        state.ResumeTiming();
        if (!problem.empty()) {
            state.SkipWithError(("the pass failed: " + problem).c_str());
            break;
        }
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["virtual_s"] = virtual_total / n;
        state.counters["virtual_per_wall"] = wall_total > 0 ? virtual_total / wall_total : 0;
        if (passes > 1) state.counters["pass_ms"] = wall_total * 1000 / n / passes;
    }
}

void BM_AutotestPass(benchmark::State& state) {
    ScriptedPass pc("");
    time_passes(state, pc);
}
BENCHMARK(BM_AutotestPass)->Unit(benchmark::kMillisecond);

void BM_AutotestPassTerminal(benchmark::State& state) {
    TerminalPass pc;
    if (!pc.ready()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    time_passes(state, pc);
}
BENCHMARK(BM_AutotestPassTerminal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutotestPassTerminalTraced(benchmark::State& state) {
    Traced<TerminalPass> pc;
    if (!pc.ready()) {
        state.SkipWithError("no pseudo-terminal or trace file");
        return;
    }
    time_passes(state, pc);
}
BENCHMARK(BM_AutotestPassTerminalTraced)->Unit(benchmark::kMillisecond)->UseRealTime();

// The trace's own cost, without a terminal.  Its file's writes run on a
// thread of the writer's own: the wall time ("Time") is the figure, not the
// bench thread's CPU time.
void BM_AutotestPassTraced(benchmark::State& state) {
    Traced<ScriptedPass> pc("");
    if (!pc.ready()) {
        state.SkipWithError("no trace file");
        return;
    }
    time_passes(state, pc);
}
BENCHMARK(BM_AutotestPassTraced)->Unit(benchmark::kMillisecond);

// The driver's cycle of six passes, scripted and on a terminal.
void BM_AutotestCycle(benchmark::State& state) {
    ScriptedPass pc("");
    time_passes(state, pc, bench_steps::autotest_cycle, bench_steps::CYCLE_PASSES);
}
BENCHMARK(BM_AutotestCycle)->Unit(benchmark::kMillisecond);

void BM_AutotestCycleTerminal(benchmark::State& state) {
    TerminalPass pc;
    if (!pc.ready()) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    time_passes(state, pc, bench_steps::autotest_cycle, bench_steps::CYCLE_PASSES);
}
BENCHMARK(BM_AutotestCycleTerminal)->Unit(benchmark::kMillisecond)->UseRealTime();

// A key the script presses after more polls than a pass makes.
void BM_AutotestPassPendingKey(benchmark::State& state) {
    ScriptedPass pc("@{1000000000000}x");
    time_passes(state, pc);
}
BENCHMARK(BM_AutotestPassPendingKey)->Unit(benchmark::kMillisecond);

}  // namespace
