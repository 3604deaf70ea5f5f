#include "platform/script_console.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <poll.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "platform/output_buffer.h"
#include "platform/signal_actions.h"

namespace platform {

namespace {
// The longest number line kept; further characters of the line are dropped.
constexpr size_t MAX_LINE = 127;

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

ScriptConsole::ScriptConsole(std::string script, uint64_t idle_polls)
    : script_(std::move(script)), idle_polls_(idle_polls) {}

ScriptConsole::ScriptConsole(FromFd source, uint64_t idle_polls)
    : fd_(source.fd), fd_ended_(source.fd < 0), idle_polls_(idle_polls) {}

ScriptConsole::~ScriptConsole() {
    if (!out_) return;
    out_->flush();
    no_run_at_signal(out_.get());
}

void ScriptConsole::send_to(std::FILE* stream) {
    mirror_ = nullptr;
    keep_ = false;
    if (out_) {
        out_->flush();
        no_run_at_signal(out_.get());
        out_.reset();
    }
    if (!stream) return;  // output goes nowhere
    std::fflush(stream);  // what the stream holds goes out first
    out_ = std::make_unique<OutputBuffer>(fileno(stream));
    run_at_signal(&OutputBuffer::flush_from_signal, out_.get());
    last_flush_ns_ = monotonic_ns();
}

// The trace goes out first, as on the terminal: once standard output shows
// a step, a file written alongside already holds it.
void ScriptConsole::flush() {
    if (!out_) return;
    run_flush_hook();
    out_->flush();
    last_flush_ns_ = monotonic_ns();
}

int ScriptConsole::output_error() const { return out_ ? out_->error() : 0; }

void ScriptConsole::promise(uint64_t polls) { promise_no_key(out_ ? std::min(polls, BUSY_CHECK_POLLS) : polls); }

void ScriptConsole::write(std::string_view text) {
    if (text.empty()) return;
    if (keep_) output_.append(text);
    at_line_start_ = text.back() == '\n';
    if (out_) {
        // Held, and written out when a line ends (the clock is read only
        // there) or the bench looks for a key a millisecond or more after
        // the last write-out, and before a read that may wait.  The first
        // output held since the last write-out ends kbhit's promise, so that
        // the next look comes here.
        if (out_->empty()) polls_ += take_quiet_polls();
        out_->append(text);
        if (std::memchr(text.data(), '\n', text.size()) &&
            (each_line_ || monotonic_ns() - last_flush_ns_ >= FLUSH_INTERVAL_NS))
            flush();
    }
    if (mirror_) {
        std::fwrite(text.data(), 1, text.size(), mirror_);
        std::fflush(mirror_);
    }
}

void ScriptConsole::clear_screen() { write("\f"); }

std::string ScriptConsole::take_output() {
    std::string out;
    out.swap(output_);
    return out;
}

void ScriptConsole::append(const std::string& script) {
    polls_ += take_quiet_polls();  // the next key may change: kbhit asks again
    script_ += script;
    head_valid_ = false;  // a lone '@' at the end may now start "@x"
}

bool ScriptConsole::at_end() { return !load_head(); }

bool ScriptConsole::have(size_t n) {
    while (script_.size() - pos_ < n) {
        if (fd_ended_) return false;
        // Only the unread rest (shorter than n) is kept.
        script_.erase(0, pos_);
        pos_ = 0;
        flush();  // what was printed shows before the read waits for more
        if (idle_) {
            // The machine keeps going while the stream has nothing yet: at
            // once while it has work under way, else once a millisecond.
            int r;
            bool working = busy_ && busy_();
            const int quiet = wake_fd_ >= 0 && wake_only_ ? -1 : static_cast<int>(IDLE_INTERVAL_NS / 1'000'000);
            while ((r = wait_readable_or_woken(working ? 0 : quiet)) == 0 || (r < 0 && errno == EINTR)) {
                idle_();
                working = busy_ && busy_();
            }
        }
        const size_t old = script_.size();
        script_.resize(old + READ_CHUNK);
        ssize_t got;
        do {
            got = ::read(fd_, script_.data() + old, READ_CHUNK);
        } while (got < 0 && errno == EINTR);
        script_.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got <= 0) fd_ended_ = true;  // end of file, or input that cannot be read
    }
    return true;
}

int ScriptConsole::wait_readable(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}

int ScriptConsole::wait_readable_or_woken(int timeout_ms) const {
    if (wake_fd_ < 0) return wait_readable(timeout_ms);
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int r = ::poll(p, 2, timeout_ms);
    if (r > 0 && p[0].revents == 0) return 0;  // woken: the machine has something to do
    return r;
}

bool ScriptConsole::stream_idle_lately() {
    // A system call per look would cost a busy wait far more than its port
    // polls: a stream found idle is taken as idle for a little while.  One
    // found ready is looked at again: what made it ready may have been read
    // since, and a read of an empty stream would wait.
    const int64_t now = monotonic_ns();
    if (stream_was_idle_ && now - stream_look_ns_ < STREAM_LOOK_NS) return true;
    stream_look_ns_ = now;
    stream_was_idle_ = stream_idle();
    return stream_was_idle_;
}

bool ScriptConsole::stream_idle() const {
    if (fd_ < 0 || fd_ended_) return false;
    int r;
    do {
        r = wait_readable(0);
    } while (r < 0 && errno == EINTR);
    return r == 0;  // ready, at its end, or in error: a read will say which
}

bool ScriptConsole::parse_head() {
    if (!have(1)) return false;
    const char c = script_[pos_];
    head_ = Key{static_cast<unsigned char>(c), false, 0, 1};
    head_valid_ = true;
    if (c == '\r') {
        // Enter, as a terminal gives it: a script written with CR LF line
        // ends (or CR alone) types one '\n' per line end.
        head_.code = '\n';
        if (have(2) && script_[pos_ + 1] == '\n') head_.length = 2;
        return true;
    }
    if (c != '@' || !have(2)) return true;  // a lone '@' at the end is a plain key
    const char n = script_[pos_ + 1];
    head_ = Key{static_cast<unsigned char>(n), true, 0, 2};
    if (n == '@') {
        head_.hit = false;
        return true;
    }
    if (n == '{') {
        // Read no further than the '}' and the key after it: a script that
        // comes slowly is not waited for beyond its next key.
        // (Offsets are from pos_: reading more may move the unread rest.)
        size_t close = 2;
        while (close < MAX_DELAY_SPEC && have(close + 1) && script_[pos_ + close] != '}') ++close;
        if (close < MAX_DELAY_SPEC && have(close + 2)) {
            uint64_t delay = 0;
            constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
            for (size_t k = 2; k < close; ++k) {
                const char d = script_[pos_ + k];
                if (d < '0' || d > '9') continue;
                const uint64_t digit = static_cast<uint64_t>(d - '0');
                delay = delay > (most - digit) / 10 ? most : delay * 10 + digit;
            }
            head_ = Key{static_cast<unsigned char>(script_[pos_ + close + 1]), true, delay, close + 2};
        }
    }
    return true;
}

void ScriptConsole::consume() {
    take_quiet_polls();
    polls_ = 0;
    was_machine_ = false;
    if (!load_head()) return;
    pos_ += head_.length;
    head_valid_ = false;
}

int ScriptConsole::read_key(bool echo) {
    if (!load_head()) throw EndOfInput();
    const int code = head_.code;
    consume();
    if (echo) {
        const char c = static_cast<char>(code);
        write(escape_controls(std::string_view(&c, 1)));
    }
    return code;
}

// Each answer also tells kbhit() how many polls to come will surely find
// nothing (it counts them for us), so that a long wait makes no calls here.
bool ScriptConsole::key_waiting() {
    const uint64_t before = polls_;
    polls_ += take_quiet_polls();
    if (out_) {
        // Output of its own at most once an interval; with none, the others'
        // (the flush hook's files) still go out now and then.
        const int64_t now = monotonic_ns();
        if (now - last_flush_ns_ >= (out_->empty() ? HOOK_INTERVAL_NS : FLUSH_INTERVAL_NS)) flush();
    }
    // The next key has not come yet: while the machine works (a command
    // under way), or while another process may select it, the bench's look
    // for a key finds none and the wait goes on; only a wait that nothing
    // but a key can end waits for the stream.
    if (!head_valid_ && pos_ == script_.size() && stream_idle_lately()) {
        polls_ = 0;  // there is no next key to count polls for
        was_machine_ = false;
        const bool busy = busy_ && busy_();
        if (live_) {
            bool slept = false;
            if (!busy && wait_idle_) {
                const int64_t now = monotonic_ns();
                if (now - last_idle_ns_ >= IDLE_INTERVAL_NS) {
                    last_idle_ns_ = now;                  // a sleep of the whole interval: the next may sleep at once
                    if (out_ && !out_->empty()) flush();  // what was printed shows before a sleep
                    slept = wait_idle_() != 0;
                }
            }
            promise(slept ? AFTER_SLEEP_POLLS : BUSY_CHECK_POLLS);
            return false;
        }
        if (key_only_ ? !key_only_() : busy) {
            promise(BUSY_CHECK_POLLS);
            return false;
        }
        // A wait that only a key can end: it waits for the stream below.
    }
    if (!load_head()) {  // the script has ended: the common case of a long wait
        if (!discount_machine_wait(before) && ++polls_ > idle_polls_) throw EndOfInput();
        promise(machine_wait_ ? std::min(idle_polls_ - polls_, BUSY_CHECK_POLLS) : idle_polls_ - polls_);
        return false;
    }
    if (head_.hit) {
        if (polls_ >= head_.delay) return true;
        ++polls_;
        promise(head_.delay - polls_);
        return false;
    }
    // The next key is a plain one that only a read takes, so no key will ever
    // be waiting: a wait that goes on polling would never end.  Every poll
    // counts, whatever the machine is doing (a loop that keeps it working
    // never takes the key either), except those of a wait that the machine
    // ends by itself.
    if (!discount_machine_wait(before) && ++polls_ > stall_polls_)
        throw EndOfInput("end of input: a wait polled " + std::to_string(stall_polls_) +
                         " times for a key, and the script's next key is a plain one (write @x)");
    promise(machine_wait_ ? std::min(stall_polls_ - polls_, BUSY_CHECK_POLLS) : stall_polls_ - polls_);
    return false;
}

bool ScriptConsole::discount_machine_wait(uint64_t before) {
    if (!machine_wait_) return false;
    const bool waiting = machine_wait_();
    // The polls since the last look (this one too) were all made in such a
    // wait when both looks found one.
    const bool discounted = waiting && was_machine_;
    if (discounted) polls_ = before;
    was_machine_ = waiting;
    return discounted;
}

std::string ScriptConsole::read_line() {
    if (!load_head()) throw EndOfInput();
    std::string line;
    while (load_head()) {
        const int code = head_.code;
        consume();
        if (code == '\n' || code == '\r') break;
        if (line.size() < MAX_LINE) line += static_cast<char>(code);
    }
    write(escape_controls(line));
    write("\n");
    return line;
}

}  // namespace platform
