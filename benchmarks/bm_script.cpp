// A scripted run of the whole program's menus: the block size set to 512
// and the count to 32, then Read(6) from the SCSI menu again and again
// (e 08, a key back to the main menu), each command printing its menus as a
// user's script sees them.  The output goes where a script sends it: nowhere
// (the command's emulated work alone), /dev/null, a file, or a pipe that a
// thread drains as `cat` would; the "EachLine" cases write every line out as
// it ends, one write(2) a line, as the console did before it held output.
// command_us is the wall time of one command.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "XR71.h"
#include "app/machine_ports.h"
#include "emu/devices/disk/scsi_disk.h"
#include "emu/machine.h"
#include "platform/script_console.h"

namespace {

constexpr int COMMANDS = 500;

std::string commands_script() {
    std::string script = "sb512\n32\nq";
    for (int k = 0; k < COMMANDS; ++k) script += "e08\n ";
    return script;
}

enum class Sink { Nowhere, DevNull, File, Pipe };

// Where the output goes, and a reader for a pipe.
class Output {
public:
    explicit Output(Sink sink) {
        switch (sink) {
        case Sink::Nowhere: return;
        case Sink::DevNull: stream_ = std::fopen("/dev/null", "w"); break;
        case Sink::File: stream_ = std::tmpfile(); break;
        case Sink::Pipe: {
            int fds[2];
            if (::pipe(fds) != 0) return;
            stream_ = ::fdopen(fds[1], "w");
            read_fd_ = fds[0];
            reader_ = std::thread([this] {
                char buf[65536];
                ssize_t n;
                while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) read_ += static_cast<uint64_t>(n);
            });
            break;
        }
        }
        failed_ = stream_ == nullptr;
    }
    ~Output() {
        if (stream_) std::fclose(stream_);
        if (reader_.joinable()) reader_.join();
        if (read_fd_ >= 0) ::close(read_fd_);
    }
    bool failed() const { return failed_; }
    std::FILE* stream() const { return stream_; }
    // A file grows by every run; it is emptied between runs, untimed.
    void rewind() {
        if (stream_ && ::lseek(fileno(stream_), 0, SEEK_CUR) > 0) {
            if (::ftruncate(fileno(stream_), 0) != 0 || ::lseek(fileno(stream_), 0, SEEK_SET) != 0) failed_ = true;
        }
    }

private:
    std::FILE* stream_ = nullptr;
    int read_fd_ = -1;
    std::thread reader_;
    uint64_t read_ = 0;
    bool failed_ = false;
};

void time_commands(benchmark::State& state, Sink sink, bool each_line) {
    Output output(sink);
    if (output.failed()) {
        state.SkipWithError("no output");
        return;
    }
    const std::string script = commands_script();
    double wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        output.rewind();
        auto machine = std::make_unique<emu::Machine>();
        std::string err;
        auto disk = emu::ScsiDisk::create(machine->bus(), emu::DiskConfig{}, &err);
        if (!disk) {
            state.SkipWithError("the disk could not be made");
            break;
        }
        machine->add_device(std::move(disk));
        auto installation = std::make_unique<app::MachineInstallation>(*machine);
        auto console = std::make_unique<platform::ScriptConsole>(script);
        console->send_to(output.stream());
        console->set_each_line(each_line);
        platform::ConsoleBackend* previous = platform::install_console(console.get());
        xr71::reset_state();
        state.ResumeTiming();

        const auto w0 = std::chrono::steady_clock::now();
        bool ended = false;
        try {
            xr71::main();
        } catch (const platform::EndOfInput&) {
            ended = true;
        } catch (const platform::ProgramExit&) {}
        console->flush();
        const auto w1 = std::chrono::steady_clock::now();

        state.PauseTiming();
        wall += std::chrono::duration<double>(w1 - w0).count();
        const int error = console->output_error();
        platform::install_console(previous);
        console.reset();
        installation.reset();
        machine.reset();
        state.ResumeTiming();
        if (!ended || error != 0) {
            state.SkipWithError(ended ? "the output could not be written" : "the script did not run to its end");
            break;
        }
    }
    const double runs = static_cast<double>(state.iterations());
    if (runs > 0) state.counters["command_us"] = wall * 1e6 / runs / COMMANDS;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * COMMANDS);
}

void BM_ScriptedCommandsNowhere(benchmark::State& state) { time_commands(state, Sink::Nowhere, false); }
BENCHMARK(BM_ScriptedCommandsNowhere)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScriptedCommandsPipe(benchmark::State& state) { time_commands(state, Sink::Pipe, false); }
BENCHMARK(BM_ScriptedCommandsPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScriptedCommandsPipeEachLine(benchmark::State& state) { time_commands(state, Sink::Pipe, true); }
BENCHMARK(BM_ScriptedCommandsPipeEachLine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScriptedCommandsDevNull(benchmark::State& state) { time_commands(state, Sink::DevNull, false); }
BENCHMARK(BM_ScriptedCommandsDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScriptedCommandsDevNullEachLine(benchmark::State& state) { time_commands(state, Sink::DevNull, true); }
BENCHMARK(BM_ScriptedCommandsDevNullEachLine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScriptedCommandsFile(benchmark::State& state) { time_commands(state, Sink::File, false); }
BENCHMARK(BM_ScriptedCommandsFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScriptedCommandsFileEachLine(benchmark::State& state) { time_commands(state, Sink::File, true); }
BENCHMARK(BM_ScriptedCommandsFileEachLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
