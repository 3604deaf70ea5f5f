#include "app/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "XR71.h"
#include "app/idle_wait.h"
#include "app/settings.h"
#include "emu/scsi/buffered_file_writer.h"
#include "emu/scsi/bus_trace.h"
#include "emu/scsi/bus_vcd.h"
#include "emu/pc/machine.h"
#include "emu/devices/scsi_disk.h"
#include "emu/devices/scsi_host.h"
#include "emu/devices/iscsi_bridge.h"
#include "emu/scsi/shared_bus.h"
#include "app/machine_ports.h"
#include "platform/script_console.h"
#include "platform/signal_flush.h"
#include "platform/terminal_console.h"

namespace app {

namespace {

// A buffered file that the signal handlers write out while this lives.
class WrittenAtSignal {
public:
    explicit WrittenAtSignal(emu::BufferedFileWriter* file) : file_(file) {
        platform::flush_at_signal(&emu::BufferedFileWriter::flush_from_signal, file_);
    }
    ~WrittenAtSignal() { platform::no_flush_at_signal(file_); }
    WrittenAtSignal(const WrittenAtSignal&) = delete;
    WrittenAtSignal& operator=(const WrittenAtSignal&) = delete;

private:
    emu::BufferedFileWriter* file_;
};

// One line on standard error, with what the user typed escaped.
void say(const std::string& text) { std::fprintf(stderr, "xr71: %s\n", escape_controls(text).c_str()); }

// Opens the trace file for writing without truncating it, refuses it when it
// is the disk's image (the same file by another name), and only then empties
// it.  nullptr and the reason on failure.
std::unique_ptr<emu::BufferedFileWriter> open_trace(const std::string& path, emu::DiskMedium* image, std::string* why,
                                                    const char* what = "the trace") {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        *why = std::string("cannot write it: ") + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *why = std::string("cannot write it: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (image && image->is_file(st.st_dev, st.st_ino)) {
        *why = std::string("it is the disk's image (--disk-image); ") + what + " needs a file of its own";
        ::close(fd);
        return nullptr;
    }
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
        *why = std::string("cannot empty it: ") + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    // Written behind: the file's write(2) calls run beside the bench, and
    // the file is complete whenever the console's output goes out.
    return std::make_unique<emu::BufferedFileWriter>(fd, true, emu::BufferedFileWriter::DEFAULT_CAPACITY,
                                                     emu::BufferedFileWriter::Mode::WriteBehind);
}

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
                                        emu::DiskMedium** image) {
    std::vector<DeviceWiring> wiring;
    if (settings.disk.present)
        wiring.push_back({"", "--disk-id", settings.disk.id & 7, [&settings, &machine, image](std::string* why) {
                              std::unique_ptr<emu::ScsiDisk> disk =
                                  emu::ScsiDisk::create(machine.bus(), settings.disk, why);
                              if (disk) *image = &disk->medium();
                              return std::unique_ptr<emu::ScsiDevice>(std::move(disk));
                          }});
    for (const emu::IscsiConfig& c : settings.iscsi)
        wiring.push_back({"--iscsi: ", "--iscsi", c.id & 7, [&c, &machine, &trace](std::string* why) {
                              std::unique_ptr<emu::IscsiBridge> bridge =
                                  emu::IscsiBridge::create(machine.bus(), c, why);
                              if (bridge)
                                  bridge->commands().set_trace_sink([&trace, &machine](const std::string& line) {
                                      if (trace) trace->note(machine.now(), line);
                                  });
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

// Whether something in the machine can end a wait of the bench before a key
// does: a timer armed, a transfer on the bus, an interrupt pending.
bool machine_busy(emu::Machine& machine) {
    const emu::Spxr71* chip = machine.chip();
    return machine.scheduler().next_due() != emu::NEVER || machine.bus().transfer_running() ||
           (chip && (chip->status() & emu::spx::ST_INTERRUPT));
}

// Runs the bench on the installed machine with `console`, and maps the ways
// it ends to exit statuses.  The terminal, if any, is restored before any
// message is printed.
int run_bench(platform::ConsoleBackend& console, platform::TerminalConsole* terminal) {
    platform::install_console(&console);
    int status;
    std::string message;
    try {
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
    return status;
}

}  // namespace

int run(int argc, char** argv) {
    ParsedSettings parsed = parse_settings(argc, argv);
    switch (parsed.action) {
    case ParsedSettings::Action::Help:
    case ParsedSettings::Action::Version: std::fputs(parsed.text.c_str(), stdout); return EXIT_QUIT;
    case ParsedSettings::Action::Error:
        std::fputs(parsed.text.c_str(), stderr);  // escaped where it was made
        return EXIT_BAD_SETTING;
    case ParsedSettings::Action::Run: break;
    }

    // Nothing happens to a file until every check has passed: the image is
    // opened (or created) and locked first, the trace is opened without
    // truncating it and refused when it is the image, and only then is it
    // emptied.  A new image is removed again when a later step refuses the run.
    // A file that cannot grow is a failed write, answered where it happens.
    platform::install_signal_exits();

    // Declared before the machine, so they outlive everything on its bus.
    std::unique_ptr<emu::BufferedFileWriter> trace_file;
    std::optional<WrittenAtSignal> trace_at_signal;
    std::unique_ptr<emu::BusTrace> trace;
    std::unique_ptr<emu::BufferedFileWriter> vcd_file;
    std::optional<WrittenAtSignal> vcd_at_signal;
    std::unique_ptr<emu::BusVcd> vcd;
    emu::BusObservers observers;
    std::unique_ptr<emu::SharedBusBacking> shared_bus;
    if (!parsed.settings.bus_name.empty()) {
        std::string why;
        shared_bus = emu::SharedBusBacking::attach(parsed.settings.bus_name, &why);
        if (!shared_bus) {
            say("--bus: " + why);
            return EXIT_BAD_SETTING;
        }
    }
    // Ended by a signal, this copy still leaves the bus (and removes it when last).
    struct LeftAtSignal {
        emu::SharedBusBacking* bus;
        explicit LeftAtSignal(emu::SharedBusBacking* b) : bus(b) {
            if (bus) platform::flush_at_signal(&emu::SharedBusBacking::leave_from_signal, bus);
        }
        ~LeftAtSignal() {
            if (bus) platform::no_flush_at_signal(bus);
        }
    };
    emu::SharedBusBacking* const shared_backing = shared_bus.get();
    emu::Machine machine(parsed.settings.machine, std::move(shared_bus));
    const LeftAtSignal left_at_signal(shared_backing);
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
    for (const DeviceWiring& w : device_wiring(parsed.settings, machine, trace, &host, &image)) {
        std::string why;
        std::unique_ptr<emu::ScsiDevice> device = w.make(&why);
        if (!device) {
            say(w.error_prefix + why);
            return EXIT_BAD_SETTING;
        }
        machine.add_device(std::move(device));
        if (!machine.bus().device(w.id)) {
            say(std::string(w.id_option) + ": SCSI ID " + std::to_string(w.id) + " on bus " + parsed.settings.bus_name +
                " is taken by another process");
            return EXIT_BAD_SETTING;
        }
    }
    const std::string& trace_path = parsed.settings.trace_file;
    if (!trace_path.empty()) {
        std::string why;
        trace_file = open_trace(trace_path, image, &why);
        if (!trace_file) {
            say("--trace=" + trace_path + ": " + why);
            return EXIT_BAD_SETTING;
        }
        trace = std::make_unique<emu::BusTrace>(*trace_file);
        // A copy sees the exchanges of its own devices in full; of what
        // other copies exchange among themselves it has only the lines it
        // happened to look at, so its trace says so first.
        if (!parsed.settings.bus_name.empty()) {
            trace->set_local_ids([&machine] { return machine.bus().local_ids(); });
            trace->note(machine.now(), "bus " + parsed.settings.bus_name +
                                           ": this trace records the exchanges of this copy's chip and devices; "
                                           "exchanges between devices of other copies are not recorded");
        }
        observers.add(trace.get());
        trace_at_signal.emplace(trace_file.get());
    }
    const std::string& vcd_path = parsed.settings.vcd_file;
    if (!vcd_path.empty()) {
        std::string why;
        vcd_file = open_trace(vcd_path, image, &why, "the waveform");
        if (!vcd_file) {
            say("--vcd=" + vcd_path + ": " + why);
            return EXIT_BAD_SETTING;
        }
        vcd = std::make_unique<emu::BusVcd>(*vcd_file, std::string("xr71 ") + XR71_VERSION, std::time(nullptr),
                                            machine.now());
        observers.add(vcd.get());
        vcd_at_signal.emplace(vcd_file.get());
    }
    // One observer is told directly, several through the list.
    if (trace && vcd) machine.bus().set_observer(&observers);
    else if (trace) machine.bus().set_observer(trace.get());
    else if (vcd) machine.bus().set_observer(vcd.get());
    // A line about the bus for the user (a chip ID another process holds):
    // on standard error, and in the trace at its time.
    platform::ConsoleBackend* held_output = nullptr;  // a console whose output goes out before the line
    machine.bus().set_notice([&trace, &machine, &held_output](const std::string& text) {
        if (held_output) held_output->flush();
        std::fprintf(stderr, isatty(STDERR_FILENO) ? "\r\nxr71: %s\r\n" : "xr71: %s\n", escape_controls(text).c_str());
        if (trace) trace->note(machine.now(), text);
    });
    app::MachineInstallation installation(machine);
    refused.run = true;

    // The trace and the waveform reach their files whenever the console's output does.
    auto flush_files = [&trace_file, &vcd_file] {
        if (trace_file) trace_file->flush();
        if (vcd_file) vcd_file->flush();
    };
    const bool shared = !parsed.settings.bus_name.empty();
    int status;
    if (isatty(STDIN_FILENO)) {
        platform::TerminalConsole console(STDIN_FILENO, STDOUT_FILENO);
        if (!console.start()) {
            say(std::string("cannot set up the terminal: ") + std::strerror(errno));
            return EXIT_INTERNAL;
        }
        // On a shared bus the devices of this process keep answering the
        // cable while the bench waits for a key.
        if (shared) console.set_idle([&machine] { machine.scheduler().advance(0); });
        // A wait of the bench that nothing in the machine can end before a
        // key does (no timer armed, no interrupt pending, no change on a
        // shared bus) sleeps: on the terminal, or on the shared bus until
        // another process writes to it.
        console.set_wait_idle(IdleWait(machine, shared));
        if (trace_file || vcd_file) console.set_flush_hook(flush_files);
        status = run_bench(console, &console);
    } else {
        // Keys are read from standard input as the bench takes them, and what
        // the bench prints goes to standard output (held briefly, see
        // send_to): neither is kept.
        platform::ScriptConsole console(platform::ScriptConsole::FromFd{STDIN_FILENO});
        console.send_to(stdout);
        // A loop that keeps the machine working runs for as long as the
        // script does; a wait that only a key can end ends with the script.
        console.set_busy([&machine] { return machine_busy(machine); });
        console.set_live(shared);
        IdleWait idle(machine, shared);
        if (shared) {
            // At the menu, the devices of this process keep answering the
            // cable while the bench waits for the pipe's next key; target
            // mode fed from a pipe that has nothing more yet sleeps on the
            // bus as it does on a terminal.
            console.set_idle([&machine] { machine.scheduler().advance(0); });
            console.set_wait_idle([&idle] {
                const uint64_t before = idle.sleeps();
                idle();
                return idle.sleeps() != before ? 1 : 0;
            });
        }
        if (trace_file || vcd_file) console.set_flush_hook(flush_files);
        held_output = &console;
        status = run_bench(console, nullptr);
        held_output = nullptr;
    }
    if (host) std::fputs(host->summary().c_str(), stderr);
    if (trace_file) {
        // A trace that lost lines is said once, and the status says so
        // unless the run already ended on a failure of its own.
        if (!trace_file->flush()) {
            say("--trace=" + trace_path + ": the trace could not be written in full (a write to it failed)");
            if (status == EXIT_QUIT || status == EXIT_END_OF_INPUT) status = EXIT_TRACE_FAILED;
        }
    }
    if (vcd) {
        vcd->finish();  // the final timestamp
        if (!vcd_file->flush()) {
            say("--vcd=" + vcd_path + ": the waveform could not be written in full (a write to it failed)");
            if (status == EXIT_QUIT || status == EXIT_END_OF_INPUT) status = EXIT_TRACE_FAILED;
        }
    }
    return status;
}

}  // namespace app
