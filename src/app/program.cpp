#include "app/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "XR71.h"
#include "app/settings.h"
#include "emu/scsi/buffered_file_writer.h"
#include "emu/scsi/bus_trace.h"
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
                                        const std::unique_ptr<emu::BusTrace>& trace, emu::ScsiHost** host) {
    std::vector<DeviceWiring> wiring;
    if (settings.disk.present)
        wiring.push_back({"", "--disk-id", settings.disk.id & 7, [&settings, &machine](std::string* why) {
                              return std::unique_ptr<emu::ScsiDevice>(
                                  emu::ScsiDisk::create(machine.bus(), settings.disk, why));
                          }});
    for (const emu::IscsiConfig& c : settings.iscsi)
        wiring.push_back({"--iscsi: ", "--iscsi", c.id & 7, [&c, &machine, &trace](std::string* why) {
                              std::unique_ptr<emu::IscsiBridge> bridge = emu::IscsiBridge::create(machine.bus(), c, why);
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
    platform::install_console(nullptr);
    if (terminal) terminal->restore();
    if (!message.empty()) std::fprintf(stderr, "xr71: %s\n", message.c_str());
    return status;
}

}  // namespace

int run(int argc, char** argv) {
    ParsedSettings parsed = parse_settings(argc, argv);
    switch (parsed.action) {
    case ParsedSettings::Action::Help:
    case ParsedSettings::Action::Version:
        std::fputs(parsed.text.c_str(), stdout);
        return EXIT_QUIT;
    case ParsedSettings::Action::Error:
        std::fputs(parsed.text.c_str(), stderr);
        return EXIT_BAD_SETTING;
    case ParsedSettings::Action::Run:
        break;
    }

    // Declared before the machine, so they outlive everything on its bus.
    std::unique_ptr<emu::BufferedFileWriter> trace_file;
    std::optional<WrittenAtSignal> trace_at_signal;
    std::unique_ptr<emu::BusTrace> trace;
    std::unique_ptr<emu::SharedBusBacking> shared_bus;
    if (!parsed.settings.bus_name.empty()) {
        std::string why;
        shared_bus = emu::SharedBusBacking::attach(parsed.settings.bus_name, &why);
        if (!shared_bus) {
            std::fprintf(stderr, "xr71: --bus: %s\n", why.c_str());
            return EXIT_BAD_SETTING;
        }
    }
    emu::Machine machine(parsed.settings.machine, std::move(shared_bus));
    if (!parsed.settings.trace_file.empty()) {
        const std::string& path = parsed.settings.trace_file;
        trace_file = emu::BufferedFileWriter::create(path);
        if (!trace_file) {
            std::fprintf(stderr, "xr71: --trace: cannot write '%s': %s\n", path.c_str(), std::strerror(errno));
            return EXIT_BAD_SETTING;
        }
        trace = std::make_unique<emu::BusTrace>(*trace_file);
        machine.bus().set_observer(trace.get());
        trace_at_signal.emplace(trace_file.get());
    }
    emu::ScsiHost* host = nullptr;
    for (const DeviceWiring& w : device_wiring(parsed.settings, machine, trace, &host)) {
        std::string why;
        std::unique_ptr<emu::ScsiDevice> device = w.make(&why);
        if (!device) {
            std::fprintf(stderr, "xr71: %s%s\n", w.error_prefix, why.c_str());
            return EXIT_BAD_SETTING;
        }
        machine.add_device(std::move(device));
        if (!machine.bus().device(w.id)) {
            std::fprintf(stderr, "xr71: %s: SCSI ID %d on bus %s is taken by another process\n", w.id_option, w.id,
                         parsed.settings.bus_name.c_str());
            return EXIT_BAD_SETTING;
        }
    }
    app::MachineInstallation installation(machine);
    platform::install_signal_exits();

    if (isatty(STDIN_FILENO)) {
        platform::TerminalConsole console(STDIN_FILENO, STDOUT_FILENO);
        if (!console.start()) {
            std::fprintf(stderr, "xr71: cannot set up the terminal: %s\n", std::strerror(errno));
            return EXIT_INTERNAL;
        }
        // On a shared bus the devices of this process keep answering the
        // cable while the bench waits for a key.
        if (!parsed.settings.bus_name.empty()) console.set_idle([&machine] { machine.scheduler().advance(0); });
        // The trace reaches its file whenever the terminal's output does.
        if (trace_file) console.set_flush_hook([&trace_file] { trace_file->flush(); });
        const int status = run_bench(console, &console);
        if (host) std::fputs(host->summary().c_str(), stderr);
        return status;
    }
    // Keys are read from standard input as the bench takes them, and what the
    // bench prints goes straight to standard output: neither is kept.
    platform::ScriptConsole console(platform::ScriptConsole::FromFd{STDIN_FILENO});
    console.send_to(stdout);
    const int status = run_bench(console, nullptr);
    if (host) std::fputs(host->summary().c_str(), stderr);
    return status;
}

}  // namespace app
