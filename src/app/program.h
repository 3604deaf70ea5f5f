// program.h - the xr71 program around the bench: machine settings, the
// emulated machine, the console, and the ways the program ends.
#ifndef APP_PROGRAM_H
#define APP_PROGRAM_H

#include "app/exit_status.h"

namespace app {

// Parses the machine settings, builds and installs the machine, chooses the
// console (the terminal when standard input is one, else a script read from
// all of standard input, its output on standard output), runs the bench and
// returns the exit status.
int run(int argc, char** argv);

// Null in the program as built for users.  Only a test's own build of it
// (tests/support/faulty/internal_error_build.cpp, linked into xr71-internal-error)
// sets it before main(): it runs as the bench starts, where whatever it
// throws is an internal error, so that the end-to-end tests can reach that
// exit on purpose.
extern void (*g_fault_for_tests)();

}  // namespace app

#endif
