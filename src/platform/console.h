// console.h - the bench's console: output, keys and typed numbers.
//
// The bench calls the free functions below; they go to the installed
// backend: a real terminal (terminal_console.h) or a script (script_console.h)
// in tests and batch runs.
#ifndef PLATFORM_CONSOLE_H
#define PLATFORM_CONSOLE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// Thrown by a read when the input has ended (scripted input ran out, or the
// terminal closed).  The program's entry catches it and ends cleanly.
struct EndOfInput : std::runtime_error {
    EndOfInput() : std::runtime_error("end of input") {}
    explicit EndOfInput(const std::string& why) : std::runtime_error(why) {}
};

// Thrown by terminate(): the bench ends the program with this status.
struct ProgramExit {
    int status;
};

[[noreturn]] void terminate(int status);

class ConsoleBackend {
public:
    // A console that goes while installed leaves the null console installed.
    virtual ~ConsoleBackend();
    // Text as the bench prints it; '\n' is a new line, '\r' returns to the
    // start of the line, '\b' moves one column left.
    virtual void write(std::string_view text) = 0;
    virtual void clear_screen() = 0;
    // One key; blocks until there is one.  Throws EndOfInput.
    virtual int read_key(bool echo) = 0;
    // Whether a key is waiting; never blocks and never consumes it.
    virtual bool key_waiting() = 0;
    // One line of typed input for a number, echoed, without its end of line
    // (the end of line itself is returned as the character after the text
    // when nothing else follows the number).  Throws EndOfInput.
    virtual std::string read_line() = 0;
    // Whether the last character written was a new line (true before any):
    // every way out ends the screen with one, so the shell's prompt that
    // follows starts a line of its own.
    virtual bool at_line_start() const { return true; }
    // Writes out output the console still holds (before a message goes to
    // another stream, say).
    virtual void flush() {}
    // The errno of the first write of its output that failed (0: none).
    virtual int output_error() const { return 0; }

    // Runs `hook` whenever the console writes out its output: others'
    // buffered output (a trace file) goes out at the same moments.
    void set_flush_hook(std::function<void()> hook) { flush_hook_ = std::move(hook); }

protected:
    void run_flush_hook() {
        if (flush_hook_) flush_hook_();
    }

    // The next `polls` calls of kbhit() find no key without asking: the
    // console knows none can be waiting before then (while it is the
    // installed one; a later call of key_waiting ends the promise).
    void promise_no_key(uint64_t polls);
    // How many calls kbhit() answered by the promise since it was made; the
    // promise ends.  Every entry point that depends on the count of polls
    // takes it first.
    uint64_t take_quiet_polls();

private:
    friend ConsoleBackend* install_console(ConsoleBackend* backend);
    std::function<void()> flush_hook_;
    uint64_t promised_ = 0;  // polls promised to kbhit
    uint64_t answered_ = 0;  // of an earlier promise, answered before the console was replaced
};

ConsoleBackend* install_console(ConsoleBackend* backend);
ConsoleBackend* installed_console();

// printf-style output.
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clrscr();
int getch();   // one key, no echo
int getche();  // one key, echoed
namespace detail {
extern ConsoleBackend* g_console;
extern uint64_t g_quiet_polls;  // the installed console's promise: polls left
}  // namespace detail
// 1 when a key is waiting, without reading it.  Inline: the bench's busy
// waits call it once per poll of the chip, and most polls are answered by
// the console's promise alone.
inline int kbhit() {
    if (detail::g_quiet_polls != 0) [[likely]] {
        --detail::g_quiet_polls;
        return 0;
    }
    return detail::g_console->key_waiting() ? 1 : 0;
}
int to_lower(int c);
// Text from outside (typed keys, a command line) as it may be shown: a
// control character or DEL becomes \xHH, so that it cannot retitle or
// clear the terminal; newline and tab stay as they are.
std::string escape_controls(std::string_view text);

// scanf("%x%c") and scanf("%d%c"): reads a line, parses a number into *value
// (a negative one as its 16-bit two's complement) and the character after it
// into *term when term is not null.  Input that is not a number leaves *value
// (and *term) unchanged.  Returns the number of items stored, as scanf does,
// or NUMBER_DOES_NOT_FIT, storing nothing, for a number outside -32768 to
// 65535: what 16 bits would keep of it is not the number typed.
constexpr int NUMBER_DOES_NOT_FIT = -1;
int scan_hex(uint16_t* value, int8_t* term);
int scan_dec(uint16_t* value, int8_t* term);
// Overloads for the signed 16-bit globals.
int scan_hex(int16_t* value, int8_t* term);
int scan_dec(int16_t* value, int8_t* term);

// The parser behind scan_hex / scan_dec, on a line already read (exposed for
// tests and fuzzing).  `base` is 16 or 10.
int parse_number(std::string_view line, int base, uint16_t* value, int8_t* term);

}  // namespace platform

#endif
