// program.h - the xr71 program around the bench: machine settings, the
// emulated machine, the console, and the ways the program ends.
#ifndef APP_PROGRAM_H
#define APP_PROGRAM_H

namespace app {

// Exit statuses.
constexpr int EXIT_QUIT = 0;            // q from the main menu
constexpr int EXIT_CHIP_NOT_RESPONDING = 1;
constexpr int EXIT_BAD_SETTING = 2;
constexpr int EXIT_END_OF_INPUT = 3;    // scripted input ran out
constexpr int EXIT_SIGNAL_BASE = 128;   // killed by a signal: 128 + its number

int run(int argc, char** argv);

}  // namespace app

#endif
