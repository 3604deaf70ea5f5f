// The xr71 program: machine settings, the emulated machine, then the bench.
#include <cstdio>
#include <exception>

#include "app/program.h"

int main(int argc, char** argv) {
    // No exception leaves the program: whatever escapes is an internal error,
    // said on standard error, with its own exit status.  (A started terminal
    // console restores the terminal as the stack unwinds.)
    try {
        return app::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "xr71: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "xr71: internal error: an unknown exception\n");
    }
    return app::EXIT_INTERNAL;
}
