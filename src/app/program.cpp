#include "app/program.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <chrono>

#include "XR71.h"
#include "app/idle_wait.h"
#include "app/settings.h"
#include "emu/core/buffered_file_writer.h"
#include "emu/scsi/bus_trace.h"
#include "emu/scsi/bus_vcd.h"
#include "emu/machine.h"
#include "emu/devices/disk/scsi_disk.h"
#include "emu/devices/host/scsi_host.h"
#include "emu/devices/iscsi/iscsi_bridge.h"
#include "emu/scsi/shared_bus.h"
#include "app/machine_ports.h"
#include "platform/script_console.h"
#include "platform/signal_actions.h"
#include "platform/terminal_console.h"

namespace app {

void (*g_fault_for_tests)() = nullptr;

namespace {

// One line on standard error, with what the user typed escaped.
void say(const std::string& text) { std::fprintf(stderr, "xr71: %s\n", escape_controls(text).c_str()); }

// An output file (the trace, the waveform) opened for writing but not yet
// emptied.
struct OpenedOutput {
    int fd = -1;
    struct stat st {};
    OpenedOutput() = default;
    OpenedOutput(const OpenedOutput&) = delete;
    OpenedOutput& operator=(const OpenedOutput&) = delete;
    ~OpenedOutput() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens an output for writing without truncating it, and refuses it when it
// is the disk's image (the same file by another name).  A FIFO that nobody
// reads yet is waited for, after a line on standard error says so (a signal
// ends the wait as it ends the program).  `option` is "--trace=F", the way
// the user named it.  False and the reason on failure.
bool open_output(const std::string& path, const std::string& option, emu::DiskMedium* image, const char* what,
                 OpenedOutput* out, std::string* why) {
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY;
    // Not blocking at open: a FIFO without a reader answers ENXIO at once
    // instead of holding the program before it starts.
    int fd = ::open(path.c_str(), FLAGS | O_NONBLOCK, 0666);
    if (fd < 0 && errno == ENXIO) {
        std::fprintf(
            stderr,
            "xr71: %s: waiting for a reader of the FIFO (the program starts when one opens it; Ctrl-C ends the wait)\n",
            escape_controls(option).c_str());
        do {
            fd = ::open(path.c_str(), FLAGS, 0666);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        *why = std::string("cannot write it: ") + std::strerror(errno);
        return false;
    }
    out->fd = fd;
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || ::fstat(fd, &out->st) != 0) {
        *why = std::string("cannot write it: ") + std::strerror(errno);
        return false;
    }
    if (image && image->is_file(out->st.st_dev, out->st.st_ino)) {
        *why = std::string("it is the disk's image (--disk-image); ") + what + " needs a file of its own";
        return false;
    }
    return true;
}

// Whether two opened outputs are one file (by device and inode, whatever
// their names); /dev/null may serve as both.
bool same_output(const OpenedOutput& a, const OpenedOutput& b) {
    if (a.st.st_dev != b.st.st_dev || a.st.st_ino != b.st.st_ino) return false;
    struct stat null {};
    return !(S_ISCHR(a.st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
             a.st.st_rdev == null.st_rdev);
}

// Empties an opened output (a regular file) and writes it from now on.
// nullptr and the reason on failure.
std::unique_ptr<emu::BufferedFileWriter> start_output(OpenedOutput& opened, std::string* why) {
    if (S_ISREG(opened.st.st_mode) && ::ftruncate(opened.fd, 0) != 0) {
        *why = std::string("cannot empty it: ") + std::strerror(errno);
        return nullptr;
    }
    const int fd = opened.fd;
    opened.fd = -1;
    // Written behind: the file's write(2) calls run beside the bench, and
    // the file is complete whenever the console's output goes out.
    return std::make_unique<emu::BufferedFileWriter>(fd, true, emu::BufferedFileWriter::DEFAULT_CAPACITY,
                                                     emu::BufferedFileWriter::Mode::WriteBehind);
}

// The most time what is on the cable waits in a file's buffer while the
// bench waits (a console's own flushes come sooner while it polls).
constexpr std::chrono::milliseconds FILE_FLUSH_INTERVAL{250};

// A trace or waveform file as a capture tool keeps one: whole lines at every
// end, and no more than `limit` bytes, said once on standard error when
// reached (`option` and `path` name it, `what` is "trace" or "waveform").
void bound_file(emu::BufferedFileWriter& file, uint64_t limit, const char* option, const std::string& path,
                const char* what) {
    file.set_lines(true);
    if (limit == 0) return;
    const char* const eol = isatty(STDERR_FILENO) ? "\r\n" : "\n";
    std::string line = std::string(isatty(STDERR_FILENO) ? "\r\n" : "") + "xr71: --" + option + "=" +
                       escape_controls(path) + ": the " + what + " reached its limit of " + std::to_string(limit) +
                       " bytes (--" + option + "-limit); nothing more is written to it" + eol;
    file.set_limit(limit, std::move(line), STDERR_FILENO);
}

// The files a run writes what is on the cable to: the trace and the
// waveform, each opened, started, flushed and finished here.  Nothing
// happens to either until both are opened and checked: one file cannot be
// both (nor the image), and a refusal writes nothing.
class RunOutputs {
public:
    explicit RunOutputs(const Settings& s)
        : outputs_{{"trace", "trace", s.trace_file, s.trace_limit}, {"vcd", "waveform", s.vcd_file, s.vcd_limit}} {}
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    // Opens every output given, without emptying it; false after saying why.
    bool open(emu::DiskMedium* image) {
        for (Output& o : outputs_) {
            if (o.path.empty()) continue;
            std::string why;
            if (!open_output(o.path, o.given(), image, ("the " + o.noun).c_str(), &o.opened, &why)) {
                say(o.given() + ": " + why);
                return false;
            }
        }
        const Output& trace = outputs_[TRACE];
        const Output& vcd = outputs_[VCD];
        if (!trace.path.empty() && !vcd.path.empty() && same_output(trace.opened, vcd.opened)) {
            say(vcd.given() + ": it is the trace's file (" + trace.given() + "); the waveform needs a file of its own");
            return false;
        }
        return true;
    }

    // Empties the opened outputs and puts their writers on the machine's
    // bus; false after saying why.
    bool start(emu::Machine& machine, const std::string& bus_name) {
        for (Output& o : outputs_) {
            if (o.path.empty()) continue;
            std::string why;
            o.file = start_output(o.opened, &why);
            if (!o.file) {
                say(o.given() + ": " + why);
                return false;
            }
            bound_file(*o.file, o.limit, o.option, o.path, o.noun.c_str());
            o.at_signal.emplace(static_cast<platform::SignalAction>(&emu::BufferedFileWriter::flush_from_signal),
                                o.file.get());
        }
        if (emu::BufferedFileWriter* file = outputs_[TRACE].file.get()) {
            trace_ = std::make_unique<emu::BusTrace>(*file);
            // A copy sees the exchanges of its own devices in full; of what
            // other copies exchange among themselves it has only the lines it
            // happened to look at, so its trace says so first.
            if (!bus_name.empty()) {
                trace_->set_local_ids([&machine] { return machine.bus().local_ids(); });
                trace_->note(machine.now(), "bus " + bus_name +
                                                ": this trace records the exchanges of this copy's chip and devices; "
                                                "exchanges between devices of other copies are not recorded");
            }
            observers_.add(trace_.get());
        }
        if (emu::BufferedFileWriter* file = outputs_[VCD].file.get()) {
            vcd_ = std::make_unique<emu::BusVcd>(*file, std::string("xr71 ") + XR71_VERSION, std::time(nullptr),
                                                 machine.now());
            observers_.add(vcd_.get());
        }
        // One observer is told directly, several through the list.
        if (trace_ && vcd_) machine.bus().set_observer(&observers_);
        else if (trace_) machine.bus().set_observer(trace_.get());
        else if (vcd_) machine.bus().set_observer(vcd_.get());
        return true;
    }

    bool any() const { return trace_ || vcd_; }

    // The trace while the run writes one (the devices add their notes).
    const std::unique_ptr<emu::BusTrace>& trace() const { return trace_; }

    // What the writers hold goes to the files.
    void flush() {
        if (vcd_) vcd_->write_pending();
        for (Output& o : outputs_)
            if (o.file) o.file->flush();
    }

    // The end of the run: the waveform's final timestamp and the last of
    // each file.  A file that lost bytes is said once, and the status says
    // so unless the run already ended on a failure of its own.
    int finish(int status) {
        if (vcd_) vcd_->finish();
        for (Output& o : outputs_) {
            if (!o.file || o.file->flush()) continue;
            say(o.given() + ": the " + o.noun + " could not be written in full (a write to it failed)");
            if (status == EXIT_QUIT || status == EXIT_END_OF_INPUT) status = EXIT_OUTPUT_FAILED;
        }
        return status;
    }

private:
    struct Output {
        const char* option;  // "trace": --trace=FILE, --trace-limit=SIZE
        std::string noun;    // "trace", "waveform"
        std::string path;    // empty: not written
        uint64_t limit;
        OpenedOutput opened{};
        std::unique_ptr<emu::BufferedFileWriter> file{};
        std::optional<platform::AtSignal> at_signal{};  // written out when a signal ends the run

        std::string given() const { return std::string("--") + option + "=" + path; }
    };
    enum { TRACE, VCD };
    // The files outlive their writers, and the writers the list of them.
    Output outputs_[2];
    std::unique_ptr<emu::BusTrace> trace_;
    std::unique_ptr<emu::BusVcd> vcd_;
    emu::BusObservers observers_;
};

// A device the settings put on the bus: how it is made, and the words of
// its errors.
struct DeviceWiring {
    const char* error_prefix;  // before the reason it could not be made
    const char* id_option;     // the option whose ID another process holds
    int id;
    std::function<std::unique_ptr<emu::ScsiDevice>(std::string* why)> make;
};

// The disk, the bridges and the scripted host, in the order they go on the
// bus.  *host is set to the scripted host once it is made.
std::vector<DeviceWiring> device_wiring(const Settings& settings, emu::Machine& machine,
                                        const std::unique_ptr<emu::BusTrace>& trace, emu::ScsiHost** host,
                                        emu::DiskMedium** image, std::vector<emu::IscsiCommands*>* bridges) {
    std::vector<DeviceWiring> wiring;
    if (settings.disk.present)
        wiring.push_back({"", "--disk-id", settings.disk.id & 7, [&settings, &machine, image](std::string* why) {
                              std::unique_ptr<emu::ScsiDisk> disk =
                                  emu::ScsiDisk::create(machine.bus(), settings.disk, why);
                              if (disk) *image = &disk->medium();
                              return std::unique_ptr<emu::ScsiDevice>(std::move(disk));
                          }});
    for (const emu::IscsiConfig& c : settings.iscsi)
        wiring.push_back({"--iscsi: ", "--iscsi", c.id & 7, [&c, &machine, &trace, bridges](std::string* why) {
                              std::unique_ptr<emu::IscsiBridge> bridge =
                                  emu::IscsiBridge::create(machine.bus(), c, why);
                              if (bridge) {
                                  bridges->push_back(&bridge->commands());
                                  bridge->commands().set_trace_sink([&trace, &machine](const std::string& line) {
                                      if (trace) trace->note(machine.now(), line);
                                  });
                                  // Its reports go as the bus's notices do: after
                                  // what the bench printed, on a line of their own.
                                  bridge->commands().set_report_sink([&machine](const std::string& line) {
                                      machine.bus().notice(line.rfind("xr71: ", 0) == 0 ? line.substr(6) : line);
                                  });
                                  // On a terminal a key pressed while the bridge waits
                                  // for its LUN ends the wait; the bench then sees the
                                  // key and aborts its step.
                                  if (isatty(STDIN_FILENO))
                                      bridge->set_interrupt([] {
                                          pollfd p{STDIN_FILENO, POLLIN, 0};
                                          return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
                                      });
                              }
                              return std::unique_ptr<emu::ScsiDevice>(std::move(bridge));
                          }});
    if (settings.host.present) {
        const int host_id = settings.host.id & 7;
        wiring.push_back({"", "--host-id", host_id, [&settings, &machine, &trace, host, host_id](std::string*) {
                              auto h = std::make_unique<emu::ScsiHost>(machine.bus(), settings.host);
                              h->set_result_sink([&trace, &machine, host_id](const emu::HostResult& r) {
                                  if (trace) trace->note(machine.now(), emu::format_host_result(host_id, r));
                              });
                              *host = h.get();
                              return std::unique_ptr<emu::ScsiDevice>(std::move(h));
                          }});
    }
    return wiring;
}

// The portal of --iscsi-serve, with its host adapter on the bus.  The
// targets it serves: on a bus of this process, the chip at the ID the bench
// gives it and the devices here; on a named bus, every ID but the adapter's.
std::unique_ptr<emu::IscsiPortal> make_portal(const Settings& settings, emu::Machine& machine, std::string* why) {
    emu::PortalConfig config = settings.portal;
    config.wake_machine = settings.bus_name.empty();
    const int own = config.id & 7;
    emu::IscsiPortal::Targets targets;
    if (!settings.bus_name.empty()) {
        config.bus = settings.bus_name;
        targets = [own] {
            std::vector<int> ids;
            for (int id = 0; id < emu::BUS_IDS; ++id)
                if (id != own) ids.push_back(id);
            return ids;
        };
    } else {
        targets = [own, &machine] {
            const emu::Spxr71* chip = machine.chip();
            const int chip_id = chip ? chip->core().settings.own_id() : -1;
            std::vector<int> ids;
            for (int id = 0; id < emu::BUS_IDS; ++id)
                if (id != own && (id == chip_id || machine.bus().device(id))) ids.push_back(id);
            return ids;
        };
    }
    std::unique_ptr<emu::IscsiPortal> portal = emu::IscsiPortal::create(machine.bus(), config, targets, why);
    if (!portal) return nullptr;
    machine.add_device(portal->take_adapter());
    if (!machine.bus().device(own)) {
        *why = "SCSI ID " + std::to_string(own) + " on bus " + settings.bus_name + " is taken by another process";
        return nullptr;
    }
    return portal;
}

// Whether something in the machine can end a wait of the bench before a key
// does: a timer armed, a transfer on the bus, a target's REQ waiting for the
// chip's next command (the bench's look for a key between two steps of a
// transfer), an interrupt pending.
bool machine_busy(emu::Machine& machine) {
    const emu::Spxr71* chip = machine.chip();
    return machine.scheduler().next_due() != emu::NEVER || machine.bus().transfer_running() ||
           machine.bus().request_pending() || (chip && (chip->status() & emu::spx::ST_INTERRUPT));
}

// Whether the bench's wait can be ended by a key alone: since the last look
// the CPU has touched no port but the chip's status, and the machine has no
// work of its own.  The first look says no.
class KeyOnlyWait {
public:
    explicit KeyOnlyWait(emu::Machine& machine) : machine_(machine) {}
    bool operator()() {
        const uint64_t other = machine_.other_accesses();
        const bool polling = other == other_;
        other_ = other;
        return polling && !machine_busy(machine_);
    }

private:
    emu::Machine& machine_;
    uint64_t other_ = UINT64_MAX;
};

// Whether the bench's wait is one that the machine ends by itself: since the
// last look the CPU has touched no port but the chip's status, while the
// machine has work under way or a LUN's answer is awaited.  A loop of the
// bench (the automatic test) touches other ports between its waits.
class MachineWait {
public:
    MachineWait(emu::Machine& machine, const std::vector<emu::IscsiCommands*>& bridges)
        : machine_(machine), bridges_(bridges) {}
    bool operator()() {
        const uint64_t other = machine_.other_accesses();
        const bool polling = other == other_;
        other_ = other;
        if (!polling) return false;
        for (const emu::IscsiCommands* b : bridges_)
            if (b->awaiting_answer()) return true;
        return machine_busy(machine_);
    }

private:
    emu::Machine& machine_;
    const std::vector<emu::IscsiCommands*>& bridges_;
    uint64_t other_ = UINT64_MAX;
};

// Runs the bench on the installed machine with `console`, and maps the ways
// it ends to exit statuses.  The terminal, if any, is restored before any
// message is printed.
int run_bench(platform::ConsoleBackend& console, platform::TerminalConsole* terminal) {
    platform::install_console(&console);
    int status;
    std::string message;
    try {
        if (g_fault_for_tests) g_fault_for_tests();
        status = xr71::main();
    } catch (const platform::ProgramExit& e) {
        status = e.status;
    } catch (const platform::EndOfInput& e) {
        message = e.what();
        status = EXIT_END_OF_INPUT;
    } catch (const std::exception& e) {
        message = std::string("internal error: ") + e.what();
        status = EXIT_INTERNAL;
    } catch (...) {
        message = "internal error: an unknown exception";
        status = EXIT_INTERNAL;
    }
    // The screen ends with a new line on every way out, so that the shell's
    // prompt (or the message below) starts a line of its own.
    if (!console.at_line_start()) console.write("\n");
    console.flush();  // all of it before any message
    platform::install_console(nullptr);
    if (terminal) terminal->restore();
    if (!message.empty()) say(message);
    // A screen that lost output is said once, and the status says so unless
    // the run already ended on a failure of its own.
    if (const int error = console.output_error(); error != 0) {
        say(std::string("standard output: write error: ") + std::strerror(error) +
            " (what the bench printed is lost from there on)");
        if (status == EXIT_QUIT || status == EXIT_END_OF_INPUT) status = EXIT_OUTPUT_FAILED;
    }
    return status;
}

// The bench on the machine with the console that standard input gives: a
// terminal, or a script of keys.  While it waits for a key the machine's
// devices and the portal `served` (when present) keep working, and the
// outputs reach their files now and then.  `held_output` is the console
// while it lives.
int run_with_console(emu::Machine& machine, bool shared, emu::IscsiPortal* served,
                     const std::vector<emu::IscsiCommands*>& bridges, RunOutputs& outputs,
                     platform::ConsoleBackend*& held_output) {
    // While the bench waits for a key, the portal's work runs on the
    // machine: its connections are served, and while a command of theirs is
    // on the bus the machine's time moves it on (on a bus of this process,
    // from one due event to the next; on a shared bus with the host's clock).
    auto serve_portal = [&machine, served, shared] {
        if (!served) return;
        served->service();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        while (served->busy()) {
            if (shared) {
                machine.scheduler().advance(0);
            } else {
                const emu::Nanos due = machine.scheduler().next_due();
                if (due == emu::NEVER) break;
                machine.scheduler().run_until(due);
            }
            if (std::chrono::steady_clock::now() >= until) break;
        }
        served->service();
    };
    auto service_portal = [served] {
        if (served) served->service();
    };
    // The trace and the waveform reach their files whenever the console's output does.
    auto flush_files = [&outputs] { outputs.flush(); };
    // While the bench sits at a key (its devices answering the cable), the
    // files still go out a few times a second.
    std::chrono::steady_clock::time_point files_flushed{};
    auto flush_files_now_and_then = [&outputs, &files_flushed] {
        if (!outputs.any()) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - files_flushed < FILE_FLUSH_INTERVAL) return;
        files_flushed = now;
        outputs.flush();
    };
    // On a shared bus, a copy at its menu whose bus has been quiet sleeps
    // until another copy moves it (or ends), a key comes or the portal wakes.
    const int portal_wake = served ? served->wake_fd() : -1;
    IdleWait resting(machine, shared, {}, STDIN_FILENO, portal_wake);
    resting.on_sleep(flush_files);
    auto answer_the_cable = [&machine, &serve_portal, &flush_files_now_and_then, &resting] {
        const uint32_t seen = machine.bus().activity();
        machine.scheduler().advance(0);
        serve_portal();
        flush_files_now_and_then();
        resting.rest(seen);
    };
    auto answer_the_portal = [&serve_portal, &flush_files_now_and_then] {
        serve_portal();
        flush_files_now_and_then();
    };
    int status;
    if (isatty(STDIN_FILENO)) {
        platform::TerminalConsole console(STDIN_FILENO, STDOUT_FILENO);
        if (!console.start()) {
            say(std::string("cannot set up the terminal: ") + std::strerror(errno));
            return EXIT_INTERNAL;
        }
        // On a shared bus the devices of this process keep answering the
        // cable while the bench waits for a key.
        if (shared) console.set_idle(answer_the_cable);
        else if (served) console.set_idle(answer_the_portal);
        // A PDU that arrives wakes the machine as a key does.
        if (served) console.set_wake(served->wake_fd(), !shared);
        // A wait of the bench that nothing in the machine can end before a
        // key does (no timer armed, no interrupt pending, no change on a
        // shared bus) sleeps: on the terminal, or on the shared bus until
        // another process writes to it.
        IdleWait idle(machine, shared, service_portal, STDIN_FILENO, portal_wake);
        idle.on_sleep(flush_files);
        console.set_wait_idle(idle);
        if (outputs.any()) console.set_flush_hook(flush_files);
        held_output = &console;
        status = run_bench(console, &console);
        held_output = nullptr;
        return status;
    }
    // Keys are read from standard input as the bench takes them, and what
    // the bench prints goes to standard output (held briefly, see send_to):
    // neither is kept.
    platform::ScriptConsole console(platform::ScriptConsole::FromFd{STDIN_FILENO});
    console.send_to(stdout);
    // A loop that keeps the machine working runs for as long as the script
    // does; a wait that only a key can end ends with the script.
    console.set_busy([&machine, served] { return machine_busy(machine) || (served && served->busy()); });
    console.set_key_only(KeyOnlyWait(machine));
    // A wait that the machine ends by itself (a long reselection delay, a
    // LUN's answer, a time-out on a shared bus, which lasts real time) may
    // take as long as it takes: its polls do not count toward a bound.
    console.set_machine_wait(MachineWait(machine, bridges));
    console.set_live(shared || served);
    IdleWait idle(machine, shared, service_portal, STDIN_FILENO, portal_wake);
    idle.on_sleep(flush_files);
    if (served && !shared) {
        // The portal's initiators may end any wait: at the menu a PDU wakes
        // the read as a key would, and a busy wait that only they or a key
        // can end sleeps on both.
        console.set_idle(answer_the_portal);
        console.set_wake(served->wake_fd(), true);
        console.set_wait_idle([&machine, served] {
            served->service();
            if (machine_busy(machine) || served->busy()) return 0;
            pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {served->wake_fd(), POLLIN, 0}};
            ::poll(p, 2, IdleWait::IN_PROCESS_SLEEP_MS);
            served->service();
            return 1;
        });
    }
    if (shared) {
        // At the menu, the devices of this process keep answering the cable
        // while the bench waits for the pipe's next key; target mode fed
        // from a pipe that has nothing more yet sleeps on the bus as it does
        // on a terminal.
        console.set_idle(answer_the_cable);
        if (served) console.set_wake(served->wake_fd(), false);
        console.set_wait_idle([&idle] {
            const uint64_t before = idle.sleeps();
            idle();
            return idle.sleeps() != before ? 1 : 0;
        });
    }
    if (outputs.any()) console.set_flush_hook(flush_files);
    held_output = &console;
    status = run_bench(console, nullptr);
    held_output = nullptr;
    return status;
}

// The machine that `settings` describe, with its devices, its portal and its
// outputs, and the bench run on it.
int run_machine(const Settings& settings) {
    // Nothing happens to a file until every check has passed: the image is
    // opened (or created) and locked first, the trace is opened without
    // truncating it and refused when it is the image, and only then is it
    // emptied.  A new image is removed again when a later step refuses the run.
    // A file that cannot grow is a failed write, answered where it happens.
    platform::install_signal_exits();

    // Declared before the machine, so they outlive everything on its bus.
    RunOutputs outputs(settings);
    std::unique_ptr<emu::SharedBusBacking> shared_bus;
    if (!settings.bus_name.empty()) {
        std::string why;
        shared_bus = emu::SharedBusBacking::attach(settings.bus_name, &why);
        if (!shared_bus) {
            say("--bus: " + why);
            return EXIT_BAD_SETTING;
        }
    }
    emu::SharedBusBacking* const shared_backing = shared_bus.get();
    // A segment cut short under this copy is a bus it leaves, not a fault:
    // from before the machine takes it until after the machine (and with it
    // the backing's last write to it) is gone.
    const platform::AtFault rescued_at_fault(&emu::SharedBusBacking::rescue_from_signal, shared_backing);
    emu::Machine machine(settings.machine, std::move(shared_bus));
    // Ended by a signal, this copy still leaves the bus (and removes it when last).
    const platform::AtSignal left_at_signal(&emu::SharedBusBacking::leave_from_signal, shared_backing);
    // A new image goes again when a step after its creation refuses the run
    // (it is removed as the machine that holds it closes).
    emu::DiskMedium* image = nullptr;
    struct DiscardUnlessRun {
        emu::DiskMedium** image;
        bool run = false;
        ~DiscardUnlessRun() {
            if (!run && *image) (*image)->discard();
        }
    } refused{&image};
    emu::ScsiHost* host = nullptr;
    std::vector<emu::IscsiCommands*> bridges;  // owned by the machine
    for (const DeviceWiring& w : device_wiring(settings, machine, outputs.trace(), &host, &image, &bridges)) {
        std::string why;
        std::unique_ptr<emu::ScsiDevice> device = w.make(&why);
        if (!device) {
            say(w.error_prefix + why);
            return EXIT_BAD_SETTING;
        }
        machine.add_device(std::move(device));
        if (!machine.bus().device(w.id)) {
            say(std::string(w.id_option) + ": SCSI ID " + std::to_string(w.id) + " on bus " + settings.bus_name +
                " is taken by another process");
            return EXIT_BAD_SETTING;
        }
    }
    std::unique_ptr<emu::IscsiPortal> portal;
    if (settings.portal.present) {
        std::string why;
        portal = make_portal(settings, machine, &why);
        if (!portal) {
            say("--iscsi-serve: " + why);
            return EXIT_BAD_SETTING;
        }
    }
    if (!outputs.open(image) || !outputs.start(machine, settings.bus_name)) return EXIT_BAD_SETTING;
    // A line about the bus for the user (a chip ID another process holds):
    // on standard error, and in the trace at its time.
    platform::ConsoleBackend* held_output = nullptr;  // a console whose output goes out before the line
    machine.bus().set_notice([&trace = outputs.trace(), &machine, &held_output](const std::string& text) {
        // What the bench printed goes out first; the line starts a line of
        // its own when the bench's last line is not ended.
        const bool mid_line = held_output && !held_output->at_line_start();
        if (held_output) held_output->flush();
        if (isatty(STDERR_FILENO)) std::fprintf(stderr, "\r\nxr71: %s\r\n", escape_controls(text).c_str());
        else std::fprintf(stderr, mid_line ? "\nxr71: %s\n" : "xr71: %s\n", escape_controls(text).c_str());
        if (trace) trace->note(machine.now(), text);
    });
    app::MachineInstallation installation(machine);
    refused.run = true;
    if (portal) {
        portal->set_log([&machine](const std::string& line) { machine.bus().notice("iSCSI portal: " + line); });
        say("iSCSI portal listening on " + portal->address());
    }
    const int status =
        run_with_console(machine, !settings.bus_name.empty(), portal.get(), bridges, outputs, held_output);
    if (host) std::fputs(host->summary().c_str(), stderr);
    return outputs.finish(status);
}

}  // namespace

int run(int argc, char** argv) {
    ParsedSettings parsed = parse_settings(argc, argv);
    switch (parsed.action) {
    case ParsedSettings::Action::Help:
    case ParsedSettings::Action::Version: {
        std::fputs(parsed.text.c_str(), stdout);
        if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return EXIT_QUIT;
        say(std::string("standard output: write error: ") + std::strerror(errno ? errno : EIO));
        return EXIT_OUTPUT_FAILED;
    }
    case ParsedSettings::Action::Error:
        std::fputs(parsed.text.c_str(), stderr);  // escaped where it was made
        return EXIT_BAD_SETTING;
    case ParsedSettings::Action::Run: break;
    }
    return run_machine(parsed.settings);
}

}  // namespace app
