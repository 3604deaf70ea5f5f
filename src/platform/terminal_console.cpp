#include "platform/terminal_console.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "platform/output_buffer.h"
#include "platform/signal_actions.h"

namespace platform {

namespace {

// The started console's terminal, as the signal handlers need it.  Written
// only with `active` 0; the handlers read it only with `active` 1.
struct SignalRestore {
    volatile sig_atomic_t active = 0;
    int fd = -1;
    int out_fd = -1;
    termios saved{};
    termios raw{};
    // While a read waits for a key: the screen's last line ("\r", the
    // prompt and what has been typed at it), written again when the program
    // continues after Ctrl-Z (the shell's lines have taken the screen).
    char redraw[1 + TerminalConsole::MAX_REDRAW];
    volatile sig_atomic_t redraw_len = 0;
};

SignalRestore g_restore;

// Everything below runs inside signal handlers: async-signal-safe calls only.
void restore_for_signal() {
    if (g_restore.active) tcsetattr(g_restore.fd, TCSANOW, &g_restore.saved);
}

extern "C" void on_exit_signal(int sig) {
    run_signal_actions();
    if (g_restore.active) {
        restore_for_signal();
        const char nl = '\n';
        ssize_t ignored = ::write(g_restore.out_fd, &nl, 1);  // the shell's prompt on a new line
        (void)ignored;
    }
    _exit(128 + sig);
}

extern "C" void on_fatal_signal(int sig) {
    // Installed with SA_RESETHAND | SA_NODEFER: the default action is back
    // and the signal is not blocked, so raising it again ends the program.
    run_signal_actions();
    restore_for_signal();
    raise(sig);
}

// A bus error that the memory's owner repairs (a shared segment cut short)
// goes on; any other is a fault of the program, as above.
extern "C" void on_bus_fault(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (run_fault_rescues(info ? info->si_addr : nullptr)) {
        errno = saved_errno;
        return;
    }
    run_signal_actions();
    restore_for_signal();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);
}

void install_handler(int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

extern "C" void on_stop_signal(int) {
    int saved_errno = errno;
    restore_for_signal();
    install_handler(SIGTSTP, SIG_DFL, 0);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);  // stops here until continued
    install_handler(SIGTSTP, on_stop_signal, SA_RESTART);
    if (g_restore.active) {
        tcsetattr(g_restore.fd, TCSANOW, &g_restore.raw);
        const sig_atomic_t n = g_restore.redraw_len;
        for (sig_atomic_t done = 0; done < n;) {
            const ssize_t w = ::write(g_restore.out_fd, g_restore.redraw + done, static_cast<size_t>(n - done));
            if (w > 0) done += static_cast<sig_atomic_t>(w);
            else if (w < 0 && errno == EINTR) continue;
            else break;
        }
    }
    errno = saved_errno;
}

}  // namespace

void install_signal_exits() {
    // Every signal whose default action ends the process.  The faults of the
    // program itself end it by the signal (a core, if the limits allow one);
    // every other one is an exit with status 128 + its number.
    static const int exits[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGUSR1,   SIGUSR2, SIGPIPE, SIGALRM,
                                SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR};
    for (int sig : exits) install_handler(sig, on_exit_signal, 0);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) install_handler(sig, on_exit_signal, 0);
    for (int sig : {SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        install_handler(sig, on_fatal_signal, SA_RESETHAND | SA_NODEFER);
    struct sigaction bus_fault {};
    bus_fault.sa_sigaction = on_bus_fault;
    sigemptyset(&bus_fault.sa_mask);
    bus_fault.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGBUS, &bus_fault, nullptr);
    // A file that cannot grow (a file-size limit) is a failed write, which
    // the writer answers, not the end of the program.
    install_handler(SIGXFSZ, SIG_IGN, 0);
    install_handler(SIGTSTP, on_stop_signal, SA_RESTART);
}

TerminalConsole::TerminalConsole(int in_fd, int out_fd)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      out_(std::make_unique<OutputBuffer>(out_fd)),
      last_poll_ns_(monotonic_ns() - POLL_INTERVAL_NS),
      last_clock_ns_(last_poll_ns_) {
    run_at_signal(&OutputBuffer::flush_from_signal, out_.get());
}

TerminalConsole::~TerminalConsole() {
    restore();
    no_run_at_signal(out_.get());
}

// The trace goes out first: once the screen shows a step, a file written
// alongside (the trace) already holds it.
void TerminalConsole::flush() {
    run_flush_hook();
    out_->flush();
}

bool TerminalConsole::start() {
    if (started_) return true;
    if (g_restore.active) {
        errno = EBUSY;
        return false;
    }
    if (!isatty(in_fd_)) {
        errno = ENOTTY;
        return false;
    }
    if (tcgetattr(in_fd_, &saved_) != 0) return false;
    termios raw = saved_;
    // Keys one at a time, not echoed; Ctrl-C, Ctrl-\ and Ctrl-Z stay signals;
    // Ctrl-V and Ctrl-O arrive as keys.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    raw.c_lflag |= ISIG;
    // Enter arrives as '\n' whatever the terminal was set to.
    raw.c_iflag &= static_cast<tcflag_t>(~(INLCR | IGNCR));
    raw.c_iflag |= ICRNL;
    // "\n" is a new line; "\r" and "\b" reach the terminal as they are.
    raw.c_oflag |= OPOST | ONLCR;
    raw.c_oflag &= static_cast<tcflag_t>(~(OCRNL | ONOCR | ONLRET));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;

    g_restore.fd = in_fd_;
    g_restore.out_fd = out_fd_;
    g_restore.saved = saved_;
    g_restore.raw = raw;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_restore.active = 1;
    if (tcsetattr(in_fd_, TCSANOW, &raw) != 0) {
        int e = errno;
        g_restore.active = 0;
        errno = e;
        return false;
    }
    started_ = true;
    return true;
}

void TerminalConsole::restore() {
    flush();
    if (!started_) return;
    g_restore.active = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tcsetattr(in_fd_, TCSANOW, &saved_);
    started_ = false;
}

int TerminalConsole::output_error() const { return out_->error(); }

void TerminalConsole::write(std::string_view text) {
    if (text.empty()) return;
    at_line_start_ = text.back() == '\n';
    out_->append(text);
    const size_t nl = text.rfind('\n');
    if (nl != std::string_view::npos) line_tail_.assign(text.substr(nl + 1));
    else line_tail_.append(text);
    if (line_tail_.size() > MAX_REDRAW) line_tail_.erase(0, line_tail_.size() - MAX_REDRAW);
}

void TerminalConsole::arm_redraw() {
    if (!started_ || line_tail_.empty()) return;
    g_restore.redraw_len = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_restore.redraw[0] = '\r';
    line_tail_.copy(g_restore.redraw + 1, line_tail_.size());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_restore.redraw_len = static_cast<sig_atomic_t>(1 + line_tail_.size());
}

void TerminalConsole::disarm_redraw() {
    g_restore.redraw_len = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// A typed key's echo shows as the key is typed, not at the next flush.
void TerminalConsole::echo_now(std::string_view text) {
    write(text);
    out_->flush();
}

void TerminalConsole::clear_screen() {
    write("\x1b[2J\x1b[H");
    line_tail_.clear();  // the cursor is home: the screen's last line is empty
}

int64_t TerminalConsole::monotonic_ns() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int TerminalConsole::next_byte() {
    flush();  // what was written shows before the key is taken
    if (ahead_ >= 0) {
        int c = ahead_;
        ahead_ = -1;
        return c;
    }
    if (ended_) throw EndOfInput();
    // Only while the read waits: output written meanwhile is never cut into.
    arm_redraw();
    struct Disarm {
        TerminalConsole* console;
        ~Disarm() { console->disarm_redraw(); }
    } disarm{this};
    for (;;) {
        if (idle_) {
            pollfd p[2] = {{in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            const nfds_t count = wake_fd_ >= 0 ? 2 : 1;
            int r = poll(p, count, wake_fd_ >= 0 && wake_only_ ? -1 : idle_period_ms_);
            if (r == 0 || (r > 0 && p[0].revents == 0)) {
                idle_();
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
        }
        unsigned char c;
        ssize_t n = ::read(in_fd_, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        ended_ = true;  // end of file, or the terminal hung up (EIO)
        throw EndOfInput();
    }
}

int TerminalConsole::byte_within(int timeout_ms) {
    if (ahead_ >= 0) {
        int c = ahead_;
        ahead_ = -1;
        return c;
    }
    if (ended_) return -1;
    pollfd p{in_fd_, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0 || !(p.revents & POLLIN)) return -1;  // an end is seen by the next read
    unsigned char c;
    ssize_t n;
    do {
        n = ::read(in_fd_, &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? c : -1;
}

void TerminalConsole::skip_escape_sequence() {
    // A terminal sends a key's sequence at once: ESC [ parameters final
    // (0x40-0x7E), ESC O and one character, or ESC and the key held with
    // Alt (Meta).  A control character inside ESC [ ... is a key of its own.
    int c = byte_within(ESCAPE_WAIT_MS);
    if (c < 0) return;
    if (c == 'O') {
        byte_within(ESCAPE_WAIT_MS);
        return;
    }
    if (c != '[') {
        skip_rest_of_character(c);  // Alt and a key: the whole key
        return;
    }
    for (int k = 0; k < MAX_ESCAPE_SEQUENCE; ++k) {
        int b = byte_within(ESCAPE_WAIT_MS);
        if (b < 0 || (b >= 0x40 && b <= 0x7E)) return;
        if (b < 0x20 || b > 0x7E) {  // not part of a sequence: a key of its own
            ahead_ = b;
            return;
        }
    }
}

void TerminalConsole::skip_rest_of_character(int first) {
    // A key beyond ASCII comes as its UTF-8 bytes: a lead byte tells how
    // many continuation bytes (0x80-0xBF) follow.  A byte that is not one is
    // a key of its own.
    int more = first >= 0xF0 && first <= 0xF4   ? 3
               : first >= 0xE0 && first <= 0xEF ? 2
               : first >= 0xC2 && first <= 0xDF ? 1
                                                : 0;
    for (; more > 0; --more) {
        int b = byte_within(ESCAPE_WAIT_MS);
        if (b < 0) return;
        if (b < 0x80 || b > 0xBF) {
            ahead_ = b;
            return;
        }
    }
}

bool TerminalConsole::poll_terminal(int timeout_ms) {
    ++terminal_polls_;
    pollfd ps[2] = {{in_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t count = wake_fd_ >= 0 && timeout_ms > 0 ? 2 : 1;
    if (poll(ps, count, timeout_ms) <= 0) return false;
    const pollfd& p = ps[0];
    if (p.revents == 0) return false;  // woken: no key
    if (p.revents & POLLIN) {
        unsigned char c;
        ssize_t n = ::read(in_fd_, &c, 1);
        if (n == 1) {
            ahead_ = c;
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
        ended_ = true;
        throw EndOfInput();
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        ended_ = true;
        throw EndOfInput();
    }
    return false;
}

int TerminalConsole::read_key(bool echo) {
    int c = next_byte();
    if (c == 0x1B) skip_escape_sequence();
    if (c >= 0x80) skip_rest_of_character(c);  // one key, one answer
    // Only what prints is echoed: an arrow key's escape sequence would
    // otherwise move the cursor.
    if (echo && ((c >= 0x20 && c <= 0x7E) || c == '\n')) {
        char ch = static_cast<char>(c);
        echo_now(std::string_view(&ch, 1));
    }
    return c;
}

bool TerminalConsole::key_waiting() {
    calls_since_clock_ += static_cast<uint32_t>(std::min<uint64_t>(take_quiet_polls(), CLOCK_EVERY));
    if (ahead_ >= 0) return true;
    if (ended_) throw EndOfInput();
    // The bench asks once per port poll of its busy waits; a system call, or
    // even a clock reading, each time would cost far more than the port poll.
    // So the clock is read once per clock_every_ calls, and kbhit() answers
    // the calls between by itself.
    if (++calls_since_clock_ < clock_every_) {
        promise_no_key(clock_every_ - 1 - calls_since_clock_);
        return false;
    }
    calls_since_clock_ = 0;
    const int64_t now = monotonic_ns();
    ++clock_reads_;
    const int64_t gap = now - last_clock_ns_;
    last_clock_ns_ = now;
    if (gap < CLOCK_GAP_NS) clock_every_ = std::min(2 * clock_every_, CLOCK_EVERY);
    else if (gap >= POLL_INTERVAL_NS) clock_every_ = CLOCK_EVERY_MIN;  // a wait that slept, or slow polls
    else if (gap > 4 * CLOCK_GAP_NS) clock_every_ = std::max(clock_every_ / 2, CLOCK_EVERY_MIN);
    promise_no_key(clock_every_ - 1);
    if (now - last_poll_ns_ < POLL_INTERVAL_NS) return false;
    last_poll_ns_ = now;
    flush();  // at most once a millisecond, what was written shows
    // When nothing but a key can end the wait, sleep here; the next look
    // comes CLOCK_EVERY_MIN polls later, so an idle wait polls a little,
    // sleeps again, and costs the host next to nothing.
    const int wait_ms = wait_idle_ ? wait_idle_() : 0;
    if (wait_ms > 0) {
        clock_every_ = CLOCK_EVERY_MIN;
        promise_no_key(CLOCK_EVERY_MIN - 1);
    }
    if (!poll_terminal(wait_ms)) return false;
    take_quiet_polls();  // a key is waiting: every poll sees it
    return true;
}

std::string TerminalConsole::read_line() {
    std::string line;
    for (;;) {
        int c = next_byte();
        if (c == '\n' || c == '\r') {
            echo_now("\n");
            return line;
        }
        if (c == 0x08 || c == 0x7F) {  // backspace, DEL
            if (!line.empty()) {
                line.pop_back();
                echo_now("\b \b");
            }
            continue;
        }
        if (c == 0x1B) {  // an arrow or function key does nothing in a number
            skip_escape_sequence();
            continue;
        }
        if (c >= 0x80) {  // nor does a key beyond ASCII (all its bytes)
            skip_rest_of_character(c);
            continue;
        }
        if (c < 0x20 || c > 0x7E) continue;  // other keys do nothing in a number
        if (line.size() >= MAX_LINE) {
            echo_now("\a");
            continue;
        }
        line.push_back(static_cast<char>(c));
        echo_now(line.substr(line.size() - 1));
    }
}

}  // namespace platform
