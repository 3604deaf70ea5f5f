// script_console.h - a console driven by a script instead of a person.
//
// The script is the text a person would type.  Ordinary characters are keys
// that the bench's reads take in order; they never count as a key "waiting"
// during the bench's busy waits (or every wait would end in a keyboard abort).
// A key pressed during a wait is written "@x": x is waiting at the next poll.
// "@{N}x" presses x only after N polls found nothing (to let a loop run a
// while).  "@@" is a plain '@'.  A number is typed as a line ending in '\n'.
// A CR LF pair, or a CR alone, is Enter as a terminal gives it: one '\n'
// key (a script saved with CR LF line ends stays in step).  What a read
// echoes shows a control character as \xHH (tabs and new lines as they are).
//
// The script is a string given up front, or a file descriptor read as a
// stream (then only a small window of it is held in memory at a time, so an
// endless input is just a long run).  Its next key is parsed once, when it
// becomes the next key, so that the bench's polls only compare a counter.
//
// When the script has ended, reads throw EndOfInput; a wait that polls for a
// key goes on for `idle_polls` polls and then throws EndOfInput too, so a run
// never spins on an exhausted script.  While the next key is a plain one no
// poll can ever see it either; a wait that polls `stall_polls` times in that
// state (far longer than any wait for the chip) throws EndOfInput as well,
// whatever the machine is doing: a loop that keeps it working (the automatic
// test) never takes the key.  Only the polls of a wait that the machine ends
// by itself (set_machine_wait: the bench only polls while a timer, a
// transfer or a LUN's answer is under way) do not count, in both bounds.
//
// A stream that stays open with nothing more in it yet is a person who has
// not typed: a look for a key finds none and the bench goes on at once, and
// only a wait that nothing but a key can end (set_key_only) waits for the
// stream.
#ifndef PLATFORM_SCRIPT_CONSOLE_H
#define PLATFORM_SCRIPT_CONSOLE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/console.h"

namespace platform {

class OutputBuffer;

class ScriptConsole final : public ConsoleBackend {
public:
    // The script given as a whole.
    explicit ScriptConsole(std::string script, uint64_t idle_polls = 5'000'000);
    // The script read from `fd` as it is needed (fd stays the caller's).
    struct FromFd {
        int fd;
    };
    explicit ScriptConsole(FromFd source, uint64_t idle_polls = 5'000'000);
    ~ScriptConsole() override;

    void write(std::string_view text) override;
    void clear_screen() override;
    int read_key(bool echo) override;
    bool key_waiting() override;
    std::string read_line() override;

    // Everything printed so far (unless sent to a stream, see send_to); a
    // clear screen appears as '\f'.
    const std::string& output() const { return output_; }
    std::string take_output();
    // When set, output also goes to this stream as it is printed.
    void mirror_to(std::FILE* stream) { mirror_ = stream; }
    // Output goes to this stream's file descriptor (nowhere for nullptr) and
    // is not kept.  It is held and written out in one piece: when a line
    // ends or the bench looks for a key (each at most once a millisecond),
    // before every read of the script and every sleep, at flush(), when the
    // console goes, and when a signal ends the program.  So a reader of the
    // stream sees the same bytes in the same order, at most a millisecond
    // after they were printed while the bench prints or polls.
    void send_to(std::FILE* stream);
    // Every line written out as it ends, one write(2) a line (a reader that
    // must see each line at once; the benchmarks compare the cost).
    void set_each_line(bool each) { each_line_ = each; }
    void flush() override;
    int output_error() const override;
    // Whether the last character printed was a new line (true before any).
    bool at_line_start() const override { return at_line_start_; }
    bool at_end();
    // Adds keys to the end of the script.
    void append(const std::string& script);
    // The bound on polls while the next key is a plain one.
    void set_stall_polls(uint64_t polls) { stall_polls_ = polls; }
    // Whether the machine has work that can end a wait without a key (a
    // timer armed, a transfer running, an interrupt pending).
    void set_busy(std::function<bool()> busy) { busy_ = std::move(busy); }
    // Whether the bench's wait can be ended by a key alone (since the last
    // look the CPU has only polled, and the machine has no work of its own):
    // asked while the stream has nothing to read yet, and only then does a
    // look for a key wait for the stream.  Unset: whenever set_busy says the
    // machine has no work.
    void set_key_only(std::function<bool()> key_only) { key_only_ = std::move(key_only); }
    // Whether the bench's wait is one that the machine ends by itself: since
    // the last look the CPU has only polled the chip's status while the
    // machine has work under way (a timer armed, a transfer, a LUN's answer
    // awaited).  The polls between two looks that both find it so do not
    // count toward the bounds above.
    void set_machine_wait(std::function<bool()> peer_wait) { machine_wait_ = std::move(peer_wait); }
    // Another process may end any wait of the bench (a shared bus): a look
    // for a key never waits for a stream that has nothing to read yet.
    void set_live(bool live) { live_ = live; }
    // Such a wait with nothing in the machine to end it may sleep: at most
    // once a millisecond the console calls `wait_idle`, which sleeps or not
    // and says which (nonzero: it slept).
    void set_wait_idle(std::function<int()> wait_idle) { wait_idle_ = std::move(wait_idle); }
    // While a read waits for the stream (the bench waits for its next key),
    // `idle` keeps the machine going, so that the devices of this process
    // keep answering a shared bus: called at once again while the machine
    // is busy (set_busy), else once a millisecond.
    void set_idle(std::function<void()> idle) { idle_ = std::move(idle); }
    // A descriptor whose readiness makes that wait call `idle` at once (an
    // iSCSI portal's: a PDU wakes the machine as a key does).  With `only`,
    // `idle` runs then alone while the machine has no work, not every
    // millisecond.
    void set_wake(int fd, bool only) {
        wake_fd_ = fd;
        wake_only_ = only;
    }
    // Polls before the next look after a wait that slept.
    static constexpr uint64_t AFTER_SLEEP_POLLS = 1024;
    // While the next key is a plain one, the machine is looked at once in
    // this many polls.
    static constexpr uint64_t BUSY_CHECK_POLLS = 1 << 16;

    // The most of the script held in memory at once when read from a file
    // descriptor (a little more than one read's worth).
    static constexpr size_t READ_CHUNK = 16 * 1024;
    // "@{N}x" is recognised only when its '}' comes within this many
    // characters of the '@' (else it is the key '{' pressed during a wait).
    static constexpr size_t MAX_DELAY_SPEC = 24;
    // Output sent to a stream is written out at most this often while the
    // bench polls.
    static constexpr int64_t FLUSH_INTERVAL_NS = 1'000'000;
    // With nothing of its own to write, the flush hook still runs this often
    // while the bench polls (what a trace file holds reaches it).
    static constexpr int64_t HOOK_INTERVAL_NS = 250'000'000;
    static constexpr int64_t IDLE_INTERVAL_NS = 1'000'000;  // between two calls of wait_idle
    static constexpr int64_t STREAM_LOOK_NS = 200'000;      // a look at an open, empty stream holds this long

private:
    struct Key {
        int code = 0;
        bool hit = false;    // pressed during a wait
        uint64_t delay = 0;  // polls before a hit is waiting
        size_t length = 0;   // characters of the script it takes
    };
    // The next key parsed into head_ (once); false when the script has ended.
    bool load_head() {
        if (head_valid_) return true;
        return parse_head();
    }
    bool parse_head();
    void consume();
    // Makes at least `n` characters available after pos_, if the script has
    // them; false when it ends first.
    bool have(size_t n);
    // True while the stream has nothing to read yet (it is still open): a
    // look for a key then waits for none.
    bool stream_idle() const;
    // stream_idle() as it was at most STREAM_LOOK_NS ago.
    bool stream_idle_lately();
    int64_t stream_look_ns_ = 0;
    bool stream_was_idle_ = false;
    // poll(2) of the stream for input: > 0 ready (or ended), 0 timed out.
    int wait_readable(int timeout_ms) const;
    // The same, woken early by the wake descriptor: 0 then too.
    int wait_readable_or_woken(int timeout_ms) const;
    // promise_no_key(polls), shortened while output is held, so that the
    // bench's polls come back here to write it out in time.
    void promise(uint64_t polls);
    // Takes back the polls since the last look (`before`: the count then)
    // when both looks found a wait that the machine ends (then true).
    bool discount_machine_wait(uint64_t before);

    std::string script_;
    size_t pos_ = 0;
    int fd_ = -1;  // the stream the script comes from, or -1
    bool fd_ended_ = true;
    Key head_;
    bool head_valid_ = false;
    uint64_t polls_ = 0;  // polls of the head key so far
    uint64_t idle_polls_;
    uint64_t stall_polls_ = 20'000'000;
    std::function<bool()> busy_;
    bool live_ = false;
    std::function<int()> wait_idle_;
    std::function<void()> idle_;
    int wake_fd_ = -1;
    bool wake_only_ = false;
    int64_t last_idle_ns_ = 0;
    std::function<bool()> key_only_;
    std::function<bool()> machine_wait_;
    bool was_machine_ = false;  // at the last look behind a plain key or after the end
    std::string output_;
    bool keep_ = true;
    bool at_line_start_ = true;
    std::FILE* mirror_ = nullptr;
    std::unique_ptr<OutputBuffer> out_;  // output sent to a stream
    int64_t last_flush_ns_ = 0;
    bool each_line_ = false;
};

}  // namespace platform

#endif
