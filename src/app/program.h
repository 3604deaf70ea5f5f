// program.h - the xr71 program around the bench: machine settings, the
// emulated machine, the console, and the ways the program ends.
#ifndef APP_PROGRAM_H
#define APP_PROGRAM_H

namespace app {

// Exit statuses.
constexpr int EXIT_QUIT = 0;  // q from the main menu
constexpr int EXIT_CHIP_NOT_RESPONDING = 1;
constexpr int EXIT_BAD_SETTING = 2;
constexpr int EXIT_END_OF_INPUT = 3;  // scripted input ran out, or the terminal closed
constexpr int EXIT_INTERNAL = 4;      // the terminal could not be set up, or an internal error
constexpr int EXIT_OUTPUT_FAILED = 5;  // the run ended (q or the end of input), but standard output, the trace or the waveform lost output
constexpr int EXIT_SIGNAL_BASE = 128;  // ended by a signal: 128 + its number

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
