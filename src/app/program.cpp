#include "app/program.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

#include "XR71.h"
#include "emu/machine.h"
#include "platform/machine_ports.h"
#include "platform/script_console.h"

namespace app {

int run(int, char**) {
    emu::Machine machine;
    platform::MachineInstallation installation(machine);
    std::string script;
    int c;
    while ((c = std::getchar()) != EOF) script += static_cast<char>(c);
    platform::ScriptConsole console(script);
    console.mirror_to(stdout);
    platform::install_console(&console);
    int status;
    try {
        status = xr71::main();
    } catch (const platform::ProgramExit& e) {
        status = e.status;
    } catch (const platform::EndOfInput&) {
        std::fprintf(stderr, "\nxr71: end of input\n");
        status = EXIT_END_OF_INPUT;
    }
    platform::install_console(nullptr);
    return status;
}

}  // namespace app
