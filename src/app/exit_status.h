// exit_status.h - the ways xr71 ends, each with its status and its words:
// one table that program.cpp returns from, --help and the manual page print,
// and the README's table is checked against.
#ifndef APP_EXIT_STATUS_H
#define APP_EXIT_STATUS_H

namespace app {

constexpr int EXIT_QUIT = 0;  // q from the main menu
constexpr int EXIT_CHIP_NOT_RESPONDING = 1;
constexpr int EXIT_BAD_SETTING = 2;
constexpr int EXIT_END_OF_INPUT = 3;  // scripted input ran out, or the terminal closed
constexpr int EXIT_INTERNAL = 4;      // the terminal could not be set up, or an internal error
constexpr int EXIT_OUTPUT_FAILED =
    5;  // the run ended (q or the end of input), but standard output, the trace or the waveform lost output
constexpr int EXIT_SIGNAL_BASE = 128;  // ended by a signal: 128 + its number

struct ExitStatusInfo {
    const char* status;  // "0", "128+N"
    const char* brief;   // --help's words: "after q"
    const char* when;    // the README's and the manual page's (`code` in backquotes)
};

inline constexpr ExitStatusInfo EXIT_STATUSES[] = {
    {"0", "after q", "`q` at the main menu (and `--help`, `--version`)"},
    {"1", "when the chip does not respond", "\"CHIP NOT RESPONDING\": the chip answered 0xFF (e.g. with `--no-chip`)"},
    {"2", "for a bad option or file",
     "a bad machine setting, or a file it names that cannot be used: an image that is locked by another copy, "
     "cannot be made full size, or is the trace file too"},
    {"3", "when scripted input ends", "the end of scripted input, or the terminal closed"},
    {"4", "for an internal error or when the terminal cannot be set up",
     "the terminal could not be set up, or an internal error"},
    {"5", "when standard output, the trace or the waveform could not be written in full",
     "the run ended as for 0 or 3, but standard output, the trace or the waveform file could not be written in "
     "full (said once on standard error); also `--help` and `--version` whose text could not be written"},
    {"128+N", "when ended by signal N",
     "ended by signal N: 130 after Ctrl-C, 131 after `Ctrl-\\`, 143 after SIGTERM, 129 after SIGHUP, 141 after "
     "SIGPIPE"},
};

}  // namespace app

#endif
