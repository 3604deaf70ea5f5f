// terminal_console.h - the console on a real terminal.
//
// Keys arrive raw (no line editing, no echo by the terminal); output keeps
// the terminal's own post-processing, so "\n" starts a new line, "\r" returns
// to the start of the line and "\b" moves one column left.  Ctrl-C stays a
// signal.  Numbers are typed as a line, echoed, and may be corrected with
// backspace (or DEL) before Enter, as buffered console input allowed.  A key
// that sends an escape sequence (an arrow, a function key, a key held with
// Alt) is one key: ESC for read_key, nothing at all inside a number.  So is a
// key beyond ASCII (its UTF-8 bytes): its first byte for read_key, nothing
// inside a number.
//
// The terminal's modes are restored on every way out: the destructor,
// restore(), and - once install_signal_exits() has run - Ctrl-C, SIGTERM,
// SIGHUP and the fatal signals.  Ctrl-Z gives the terminal back while the
// program is stopped and takes it again when it continues, writing the
// prompt's line (and what was typed at it) again if a read was waiting.
#ifndef PLATFORM_TERMINAL_CONSOLE_H
#define PLATFORM_TERMINAL_CONSOLE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <termios.h>

#include "platform/console.h"

namespace platform {

class OutputBuffer;

class TerminalConsole final : public ConsoleBackend {
public:
    // The longest number line that read_line takes; further keys ring the bell.
    static constexpr size_t MAX_LINE = 127;
    // key_waiting looks at the terminal at most once per this many
    // nanoseconds, and reads the clock to know only once per so many calls:
    // CLOCK_EVERY_MIN at first, after a wait that slept and while calls come
    // slowly, and twice as many at each reading that finds the calls came
    // within CLOCK_GAP_NS, up to CLOCK_EVERY.  So a busy wait reads the clock
    // about every CLOCK_GAP_NS, however cheap its polls are.
    static constexpr int64_t POLL_INTERVAL_NS = 1'000'000;
    static constexpr uint32_t CLOCK_EVERY_MIN = 32;
    static constexpr uint32_t CLOCK_EVERY = 2048;
    static constexpr int64_t CLOCK_GAP_NS = 16'000;
    // How long the rest of an escape sequence may take to follow its ESC, and
    // the longest sequence taken as one key.
    static constexpr int ESCAPE_WAIT_MS = 25;
    static constexpr int MAX_ESCAPE_SEQUENCE = 16;
    // The most of the screen's last line (a prompt and what is typed at it)
    // written again when the program continues after Ctrl-Z.
    static constexpr size_t MAX_REDRAW = 511;

    explicit TerminalConsole(int in_fd = 0, int out_fd = 1);
    ~TerminalConsole() override;
    TerminalConsole(const TerminalConsole&) = delete;
    TerminalConsole& operator=(const TerminalConsole&) = delete;

    // Puts the terminal into raw key mode.  False (errno set) when in_fd is
    // not a terminal or its modes cannot be set; the console then must not be
    // used.  Only one TerminalConsole may be started at a time.
    bool start();
    // Puts the terminal's modes back as start() found them.  Idempotent.
    void restore();

    void write(std::string_view text) override;
    void clear_screen() override;
    int read_key(bool echo) override;
    bool key_waiting() override;
    std::string read_line() override;
    bool at_line_start() const override { return at_line_start_; }

    // Output is held and written out in one piece: here, before every key is
    // taken (so before every read that waits), at a look at the keyboard
    // (at most once a millisecond), at restore() and from the signal
    // handlers of install_signal_exits().
    void flush() override;
    int output_error() const override;

    // Times key_waiting has actually looked at the terminal (for tests).
    uint64_t terminal_polls() const { return terminal_polls_; }
    // Times key_waiting has read the clock (for tests).
    uint64_t clock_reads() const { return clock_reads_; }

    // Called about every `period_ms` while a read waits for the person at
    // the keyboard: on a bus shared with other processes the machine's
    // devices go on answering the cable while the bench sits at a menu, as
    // real hardware does.  An empty function: nothing runs while waiting.
    void set_idle(std::function<void()> idle, int period_ms = 1) {
        idle_ = std::move(idle);
        idle_period_ms_ = period_ms > 0 ? period_ms : 1;
    }

    // Asked at a look at the keyboard during the bench's waits: how many
    // milliseconds the console may wait for a key before the bench polls on,
    // because nothing but a key can end the wait before then (0: the machine
    // has work; the look returns at once).  It may itself sleep until
    // something else could end the wait (another process on a shared bus),
    // and then answer 0.  So a wait for what never comes costs the host
    // nothing, and the bench's polls see what they would have seen.
    void set_wait_idle(std::function<int()> wait_idle) { wait_idle_ = std::move(wait_idle); }

    // A descriptor whose readiness ends a wait as a key does (an iSCSI
    // portal's: a PDU that arrives wakes the machine): a read's wait then
    // calls the idle function at once, and a look at the keyboard that
    // sleeps comes back early.  With `only`, a read's wait calls the idle
    // function then alone, not every period (nothing else needs it).
    void set_wake(int fd, bool only) {
        wake_fd_ = fd;
        wake_only_ = only;
    }

private:
    int next_byte();                         // a key read ahead, or the next one; throws EndOfInput
    int byte_within(int timeout_ms);         // the next byte if one comes in time, else -1
    void skip_escape_sequence();             // after an ESC: the rest of its sequence, if any
    void skip_rest_of_character(int first);  // after a UTF-8 lead byte: its continuation bytes
    void echo_now(std::string_view text);
    // While a read waits for a key, Ctrl-Z and the program's continuing
    // write the screen's last line again (the prompt and the typed digits).
    void arm_redraw();
    void disarm_redraw();
    // A key is readable now or within timeout_ms (reads it ahead); throws EndOfInput.
    bool poll_terminal(int timeout_ms = 0);
    int64_t monotonic_ns() const;

    int in_fd_;
    int out_fd_;
    std::unique_ptr<OutputBuffer> out_;
    bool started_ = false;
    termios saved_{};
    int ahead_ = -1;      // a key read ahead by key_waiting, or -1
    bool ended_ = false;  // the terminal has closed
    bool at_line_start_ = true;
    std::string line_tail_;  // written since the last new line (at most MAX_REDRAW)
    int64_t last_poll_ns_;
    int64_t last_clock_ns_;
    uint32_t clock_every_ = CLOCK_EVERY_MIN;
    uint32_t calls_since_clock_ = CLOCK_EVERY_MIN - 1;  // the first call looks at once
    uint64_t clock_reads_ = 0;
    uint64_t terminal_polls_ = 0;
    std::function<void()> idle_;
    int idle_period_ms_ = 1;
    std::function<int()> wait_idle_;
    int wake_fd_ = -1;
    bool wake_only_ = false;
};

// Installs handlers so that every signal whose default action ends the
// program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE,
// SIGALRM, SIGXCPU, the real-time signals, ...) ends it with status 128 + the
// signal's number, and SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP and
// SIGSYS end it by that signal, in every case after the started
// TerminalConsole's modes (if any) are restored.  SIGTSTP gives the terminal
// back before the program stops; when it continues, the terminal is taken
// again and, if a read was waiting for a key, the prompt's line and what was
// typed at it are written again.  SIGXFSZ is ignored: a write past a file
// size limit fails (EFBIG) and its writer says so.  A SIGBUS that a listed
// rescue repairs (rescue_at_fault) does not end it.
void install_signal_exits();

}  // namespace platform

#endif
