// The console: number parsing, the scripted console and the terminal console
// (on a pseudo-terminal of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "platform/console.h"
#include "platform/script_console.h"
#include "platform/terminal_console.h"

namespace {

using platform::ConsoleBackend;
using platform::EndOfInput;
using platform::getch;
using platform::install_console;
using platform::kbhit;
using platform::ScriptConsole;
using platform::TerminalConsole;

// ------------------------------------------------------------ parse_number

struct NumberCase {
    const char* line;
    int base;
    int stored;      // return value: items stored
    uint16_t value;  // expected value (the initial 0xBEEF when nothing is stored)
    int term;        // expected terminator, or -1 when none is stored
};

class ParseNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumber, FollowsScanfNumberAndCharacter) {
    const NumberCase& c = GetParam();
    uint16_t value = 0xBEEF;
    int8_t term = 0x55;
    EXPECT_EQ(platform::parse_number(c.line, c.base, &value, &term), c.stored) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
    EXPECT_EQ(term, c.term < 0 ? 0x55 : static_cast<int8_t>(c.term)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseNumber,
    ::testing::Values(NumberCase{"ff\n", 16, 2, 0x00FF, '\n'}, NumberCase{"FfE0\n", 16, 2, 0xFFE0, '\n'},
                      NumberCase{"0x1A\n", 16, 2, 0x001A, '\n'}, NumberCase{"0X1a,\n", 16, 2, 0x001A, ','},
                      // "0x" with no hex digit after it is the number 0 ended by 'x'.
                      NumberCase{"0x\n", 16, 2, 0x0000, 'x'}, NumberCase{"0xg\n", 16, 2, 0x0000, 'x'},
                      NumberCase{"  \t 12 \n", 10, 2, 12, ' '}, NumberCase{"12a\n", 10, 2, 12, 'a'},
                      NumberCase{"1f\n", 10, 2, 1, 'f'}, NumberCase{"+7\n", 10, 2, 7, '\n'},
                      // Negative numbers wrap to 16 bits; a sign alone is no number.
                      NumberCase{"-1\n", 10, 2, 0xFFFF, '\n'}, NumberCase{"-ff\n", 16, 2, 0xFF01, '\n'},
                      NumberCase{"-\n", 10, 0, 0xBEEF, -1}, NumberCase{"- 5\n", 10, 0, 0xBEEF, -1},
                      // What 16 bits hold, and just beyond it: a number that does not fit
                      // stores nothing (its low 16 bits are not the number typed).
                      NumberCase{"65535\n", 10, 2, 0xFFFF, '\n'}, NumberCase{"-32768\n", 10, 2, 0x8000, '\n'},
                      NumberCase{"ffff\n", 16, 2, 0xFFFF, '\n'}, NumberCase{"-8000\n", 16, 2, 0x8000, '\n'},
                      NumberCase{"65536\n", 10, -1, 0xBEEF, -1}, NumberCase{"-32769\n", 10, -1, 0xBEEF, -1},
                      NumberCase{"69632\n", 10, -1, 0xBEEF, -1}, NumberCase{"-65533\n", 10, -1, 0xBEEF, -1},
                      NumberCase{"1000a\n", 16, -1, 0xBEEF, -1}, NumberCase{"-8001\n", 16, -1, 0xBEEF, -1},
                      NumberCase{"99999999999999999999\n", 10, -1, 0xBEEF, -1},
                      NumberCase{"000000000000000000042\n", 10, 2, 42, '\n'},
                      // Not a number: nothing is stored.
                      NumberCase{"abc\n", 10, 0, 0xBEEF, -1}, NumberCase{"g\n", 16, 0, 0xBEEF, -1},
                      NumberCase{"\n", 10, 0, 0xBEEF, -1}, NumberCase{"", 16, 0, 0xBEEF, -1},
                      // A number at the very end of the text has no terminator.
                      NumberCase{"42", 10, 1, 42, -1}));

TEST(ParseNumberTerm, NullTerminatorStoresOnlyTheNumber) {
    uint16_t value = 0;
    EXPECT_EQ(platform::parse_number("31 x\n", 10, &value, nullptr), 1);
    EXPECT_EQ(value, 31);
}

// ------------------------------------------------------------ ScriptConsole

TEST(ScriptConsole, PlainKeysAreReadButNeverWaiting) {
    ScriptConsole console("ab@@");
    for (int k = 0; k < 1000; ++k) ASSERT_FALSE(console.key_waiting());
    EXPECT_EQ(console.read_key(false), 'a');
    EXPECT_EQ(console.read_key(false), 'b');
    EXPECT_FALSE(console.key_waiting());  // "@@" is a plain '@'
    EXPECT_EQ(console.read_key(false), '@');
    EXPECT_TRUE(console.at_end());
}

TEST(ScriptConsole, HitKeyIsWaitingUntilRead) {
    ScriptConsole console("@xy");
    EXPECT_TRUE(console.key_waiting());
    EXPECT_TRUE(console.key_waiting());  // polling does not consume it
    EXPECT_EQ(console.read_key(false), 'x');
    EXPECT_FALSE(console.key_waiting());
    EXPECT_EQ(console.read_key(false), 'y');
}

TEST(ScriptConsole, DelayedHitIsWaitingAfterItsPolls) {
    ScriptConsole console("@{3}k@{0}m");
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(console.key_waiting()) << "poll " << k;
    EXPECT_TRUE(console.key_waiting());
    EXPECT_EQ(console.read_key(false), 'k');
    EXPECT_TRUE(console.key_waiting());  // the count starts again for the next key
    EXPECT_EQ(console.read_key(false), 'm');
}

TEST(ScriptConsole, LoneAtSignAtTheEndIsAPlainKey) {
    ScriptConsole console("@");
    EXPECT_FALSE(console.key_waiting());
    EXPECT_EQ(console.read_key(false), '@');
}

TEST(ScriptConsole, ReadsLinesAndEchoes) {
    ScriptConsole console("12\n34\r5");
    EXPECT_EQ(console.read_line(), "12");
    EXPECT_EQ(console.read_line(), "34");
    EXPECT_EQ(console.read_line(), "5");  // the last line may lack its end
    EXPECT_EQ(console.output(), "12\n34\n5\n");
    EXPECT_THROW(console.read_line(), EndOfInput);
}

TEST(ScriptConsole, EchoOnlyWhenAskedAndClearScreenIsFormFeed) {
    ScriptConsole console("ab");
    console.read_key(false);
    console.read_key(true);
    console.clear_screen();
    EXPECT_EQ(console.take_output(), "b\f");
    EXPECT_EQ(console.output(), "");
}

TEST(ScriptConsole, EndOfScriptThrowsOnReads) {
    ScriptConsole console("");
    EXPECT_THROW(console.read_key(true), EndOfInput);
    EXPECT_THROW(console.read_line(), EndOfInput);
}

TEST(ScriptConsole, IdlePollsAfterTheEndAreBounded) {
    ScriptConsole console("a", 10);
    EXPECT_EQ(console.read_key(false), 'a');
    for (int k = 0; k < 10; ++k) ASSERT_FALSE(console.key_waiting()) << "poll " << k;
    EXPECT_THROW(console.key_waiting(), EndOfInput);
}

TEST(ScriptConsole, WaitBehindAPlainKeyIsBoundedButTheKeyStaysReadable) {
    ScriptConsole console("q", 10);
    console.set_stall_polls(50);
    for (int k = 0; k < 50; ++k) ASSERT_FALSE(console.key_waiting()) << "poll " << k;
    EXPECT_THROW(console.key_waiting(), EndOfInput);
    EXPECT_EQ(console.read_key(false), 'q');
}

// Behind a plain key (and after the end), every poll counts toward the
// bound, also while the machine works: a loop that keeps it working (the
// automatic test) never takes the key.  Only polls of a wait that the
// machine ends by itself do not count; once it is over the count goes on
// from where it stood.
TEST(ScriptConsole, WaitBehindAPlainKeyCountsEveryPollButThoseOfAWaitTheMachineEnds) {
    for (const char* script : {"q", ""}) {
        ScriptConsole console(script, 1000);
        console.set_stall_polls(1000);
        bool busy = true;
        console.set_busy([&] { return busy; });
        ConsoleBackend* previous = install_console(&console);
        uint64_t polls = 0;
        EXPECT_THROW(
            while (polls < 10 * ScriptConsole::BUSY_CHECK_POLLS) {
                kbhit();
                ++polls;
            },
            EndOfInput)
            << script;
        EXPECT_EQ(polls, 1000u) << script;  // a working machine does not hold the count back

        ScriptConsole waiting(script, 1000);
        waiting.set_stall_polls(1000);
        bool machine_ends_it = true;
        waiting.set_machine_wait([&] { return machine_ends_it; });
        install_console(&waiting);
        const uint64_t working = 20 * ScriptConsole::BUSY_CHECK_POLLS;
        for (uint64_t k = 0; k < working; ++k) ASSERT_EQ(kbhit(), 0) << script << " poll " << k;
        machine_ends_it = false;
        polls = 0;
        EXPECT_THROW(
            while (polls < 2 * ScriptConsole::BUSY_CHECK_POLLS + 2000) {
                kbhit();
                ++polls;
            },
            EndOfInput)
            << script;
        EXPECT_LE(polls, 1001u) << script;
        install_console(previous);
        if (*script) {
            EXPECT_EQ(waiting.read_key(false), 'q');
        }
    }
}

// kbhit() answers most polls without calling the console; the counts that
// the script's keys and bounds depend on stay exact, also across a console
// installed in between and keys appended.
TEST(ScriptConsole, PollsThroughKbhitCountExactly) {
    struct Case {
        const char* script;
        uint64_t idle, stall;
        uint64_t quiet;    // polls that find nothing
        bool then_throws;  // the next poll ends the input; else it sees the key
    } cases[] = {
        {"@{1000}k", 10, 50, 1000, false},
        {"", 777, 50, 777, true},
        {"q", 10, 333, 333, true},
    };
    for (const Case& c : cases) {
        ScriptConsole console(c.script, c.idle);
        console.set_stall_polls(c.stall);
        ScriptConsole other("@x");
        ConsoleBackend* previous = install_console(&console);
        uint64_t found = 0;
        for (uint64_t k = 0; k < c.quiet; ++k) {
            if (k == c.quiet / 2) {  // another console for one poll, then back
                install_console(&other);
                EXPECT_EQ(kbhit(), 1);
                install_console(&console);
            }
            found += static_cast<uint64_t>(kbhit());
        }
        EXPECT_EQ(found, 0u) << c.script;
        if (c.then_throws) {
            EXPECT_THROW(kbhit(), EndOfInput) << c.script;
        } else {
            EXPECT_EQ(kbhit(), 1) << c.script;
            EXPECT_EQ(console.read_key(false), 'k');
        }
        install_console(previous);
    }

    // Keys appended to an ended script are seen at the next poll.
    ScriptConsole console("", 1000);
    ConsoleBackend* previous = install_console(&console);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(kbhit(), 0);
    console.append("@z");
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(getch(), 'z');
    install_console(previous);
}

TEST(ScriptConsole, AppendedKeysFollow) {
    ScriptConsole console("a");
    console.append("@b");
    EXPECT_EQ(console.read_key(false), 'a');
    EXPECT_TRUE(console.key_waiting());
    EXPECT_EQ(console.read_key(false), 'b');
}

// The script from a pipe that a thread fills: far more keys than the console
// holds at once, read in order, with "@{N}x" split across the console's reads.
TEST(ScriptConsole, StreamedScriptIsReadInOrderAcrossReads) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string unit = "ab@{2}c12\n";
    constexpr int REPEATS = 20000;  // 200 KB of script: many of the console's reads
    std::thread writer([&] {
        std::string all;
        for (int k = 0; k < REPEATS; ++k) all += unit;
        size_t done = 0;
        while (done < all.size()) {
            // Odd sizes, so that keys straddle the pipe's writes.
            ssize_t n = ::write(fds[1], all.data() + done, std::min<size_t>(777, all.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    ScriptConsole console(ScriptConsole::FromFd{fds[0]}, 10);
    console.send_to(nullptr);  // nothing kept
    for (int k = 0; k < REPEATS; ++k) {
        ASSERT_FALSE(console.key_waiting());
        ASSERT_EQ(console.read_key(false), 'a') << "repeat " << k;
        ASSERT_EQ(console.read_key(true), 'b') << "repeat " << k;
        ASSERT_FALSE(console.key_waiting());
        ASSERT_FALSE(console.key_waiting());
        ASSERT_TRUE(console.key_waiting()) << "repeat " << k;
        ASSERT_EQ(console.read_key(false), 'c');
        ASSERT_EQ(console.read_line(), "12");
    }
    EXPECT_TRUE(console.at_end());
    EXPECT_EQ(console.output(), "");
    EXPECT_TRUE(console.at_line_start());
    writer.join();
    close(fds[0]);
}

// A stream that stays open with nothing more in it yet, and a machine with
// no work of its own between the bench's steps (the automatic test between
// two passes): the look finds no key and goes on at once.  Only a look that
// finds the wait one that a key alone can end waits for the stream.
TEST(ScriptConsole, OnlyAWaitThatAKeyAloneCanEndWaitsForAnOpenStream) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ScriptConsole console(ScriptConsole::FromFd{fds[0]});
    console.send_to(nullptr);
    console.set_busy([] { return false; });
    bool key_only = false;
    console.set_key_only([&key_only] { return key_only; });
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 1000; ++k) ASSERT_FALSE(console.key_waiting());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the looks waited for the stream";
    key_only = true;
    std::thread writer([w = fds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(::write(w, "@k", 2), 2);
    });
    const auto waited_from = std::chrono::steady_clock::now();
    EXPECT_TRUE(console.key_waiting());  // it waited for the key
    EXPECT_GE(std::chrono::steady_clock::now() - waited_from, std::chrono::milliseconds(150));
    EXPECT_EQ(console.read_key(false), 'k');
    writer.join();
    close(fds[1]);
    close(fds[0]);
}

// A stream that stays open with nothing more in it yet: a look for a key
// while the machine works, or on a console another process may reach (a
// shared bus), finds none at once instead of waiting for the stream; with
// nothing in the machine to end the wait, the live console lets it sleep,
// at most once a millisecond.  The key that comes later is read as ever.
TEST(ScriptConsole, ALookForAKeyDoesNotWaitForAnOpenStreamWhileSomethingElseCanEndTheWait) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live, machine idle" : "machine busy");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ScriptConsole console(ScriptConsole::FromFd{fds[0]});
        console.send_to(nullptr);
        console.set_busy([live] { return !live; });
        console.set_live(live);
        int idle_calls = 0;
        console.set_wait_idle([&idle_calls] {
            ++idle_calls;
            return 1;
        });
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(3))
            ASSERT_FALSE(console.key_waiting());
        if (live) EXPECT_GE(idle_calls, 2);
        else EXPECT_EQ(idle_calls, 0) << "a machine at work never sleeps";
        ASSERT_EQ(::write(fds[1], "k", 1), 1);
        close(fds[1]);
        EXPECT_EQ(console.read_key(false), 'k');
        close(fds[0]);
    }
}

TEST(ScriptConsole, OutputSentToAStreamIsNotKept) {
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    ScriptConsole console("x");
    console.send_to(sink);
    console.write("hello ");
    console.read_key(true);
    EXPECT_EQ(console.output(), "");
    EXPECT_FALSE(console.at_line_start());
    console.flush();
    std::rewind(sink);
    char buf[32] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, sink), 7u);
    EXPECT_STREQ(buf, "hello x");
    std::fclose(sink);
}

// What the stream shows so far.
std::string shown(int fd) {
    std::string all;
    char buf[256];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) all.append(buf, static_cast<size_t>(n));
    return all;
}

// Output sent to a stream is held, but a line that ends a millisecond after
// the last write-out shows with all before it, a prompt before the script is
// read for the key it waits for, and all of it, in order, once the console
// goes.
TEST(ScriptConsole, OutputSentToAStreamShowsWithinAMillisecondBeforeEveryReadAndAtTheEnd) {
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    const int sink_fd = fileno(sink);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool prompt_seen = false;
    std::thread writer([&] {
        // The key comes only once the prompt shows (or after 10 s, to fail).
        for (int k = 0; k < 1000 && !prompt_seen; ++k) {
            prompt_seen = shown(sink_fd).ends_with("first line\nheld line\nkey? ");
            if (!prompt_seen) usleep(10 * 1000);
        }
        ssize_t ignored = ::write(fds[1], "k", 1);
        (void)ignored;
        close(fds[1]);
    });
    {
        ScriptConsole console(ScriptConsole::FromFd{fds[0]});
        console.send_to(sink);
        console.write("first");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        console.write(" line\n");
        EXPECT_EQ(shown(sink_fd), "first line\n");
        console.write("held ");
        // Held, or out already if this thread was held up a millisecond.
        const std::string now = shown(sink_fd);
        EXPECT_TRUE(now == "first line\n" || now == "first line\nheld ") << now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        console.write("line\n");
        EXPECT_EQ(shown(sink_fd), "first line\nheld line\n");
        console.write("key? ");
        EXPECT_EQ(console.read_key(true), 'k');
        console.write(" tail");
    }
    writer.join();
    close(fds[0]);
    EXPECT_TRUE(prompt_seen);
    EXPECT_EQ(shown(sink_fd), "first line\nheld line\nkey? k tail");
    std::fclose(sink);
}

// Part of a line held while the bench polls for a key shows at a look a
// millisecond later.
TEST(ScriptConsole, HeldOutputShowsAtALookForAKeyAMillisecondLater) {
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    {
        ScriptConsole console("@{1000}x");
        console.send_to(sink);
        platform::ConsoleBackend* previous = platform::install_console(&console);
        console.write("working ");
        console.write("...");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        bool hit = false;
        for (int k = 0; k < 100; ++k) hit = hit || platform::kbhit();
        platform::install_console(previous);
        EXPECT_FALSE(hit);
        EXPECT_EQ(shown(fileno(sink)), "working ...");
    }
    std::fclose(sink);
}

TEST(ScriptConsole, NumberLineIsBounded) {
    ScriptConsole console(std::string(100000, '7') + "\nq");
    console.send_to(nullptr);
    EXPECT_EQ(console.read_line(), std::string(127, '7'));
    EXPECT_EQ(console.read_key(false), 'q');
}

// ------------------------------------------------ scan_hex / scan_dec via a script

class ScanNumbers : public ::testing::Test {
protected:
    void use(const std::string& script) {
        console_ = std::make_unique<ScriptConsole>(script);
        previous_ = platform::install_console(console_.get());
    }
    void TearDown() override { platform::install_console(previous_); }
    std::unique_ptr<ScriptConsole> console_;
    platform::ConsoleBackend* previous_ = nullptr;
};

TEST_F(ScanNumbers, BlankLinesAreSkippedAsScanfSkipsWhiteSpace) {
    use("\n  \n2a\n");
    uint16_t value = 0;
    int8_t term = 0;
    EXPECT_EQ(platform::scan_hex(&value, &term), 2);
    EXPECT_EQ(value, 0x2A);
    EXPECT_EQ(term, '\n');
}

TEST_F(ScanNumbers, SignedTargetsAndUnchangedOnNonNumber) {
    use("-5\nzz\n");
    int16_t value = 9;
    int8_t term = 0;
    EXPECT_EQ(platform::scan_dec(&value, &term), 2);
    EXPECT_EQ(value, -5);
    term = 'T';
    EXPECT_EQ(platform::scan_dec(&value, &term), 0);
    EXPECT_EQ(value, -5);
    EXPECT_EQ(term, 'T');
}

TEST_F(ScanNumbers, EndOfScriptInsideANumberThrows) {
    use("\n ");
    uint16_t value = 0;
    EXPECT_THROW(platform::scan_dec(&value, nullptr), EndOfInput);
}

// --------------------------------------------------------- TerminalConsole

// A pseudo-terminal pair in its default (cooked) modes.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* name = ptsname(master_);
        if (name) slave_ = open(name, O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        close_master();
        if (slave_ >= 0) close(slave_);
    }
    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    int slave() const { return slave_; }
    void type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    void close_master() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    termios modes() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    // What the slave side has written so far (waits briefly for it).
    std::string screen() {
        std::string out;
        char buf[512];
        pollfd p{master_, POLLIN, 0};
        while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

class TerminalConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pty_.ok()) GTEST_SKIP() << "no pseudo-terminal available";
        before_ = pty_.modes();
        console_ = std::make_unique<TerminalConsole>(pty_.slave(), pty_.slave());
        ASSERT_TRUE(console_->start());
    }
    Pty pty_;
    termios before_{};
    std::unique_ptr<TerminalConsole> console_;
};

TEST_F(TerminalConsoleTest, RawKeysWhileStartedAndModesBackAfterwards) {
    termios raw = pty_.modes();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(raw.c_lflag & ISIG, 0u);  // Ctrl-C stays a signal
    EXPECT_NE(raw.c_oflag & OPOST, 0u);
    EXPECT_NE(raw.c_oflag & ONLCR, 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    console_->restore();
    EXPECT_TRUE(same_modes(pty_.modes(), before_));
    console_->restore();  // twice is harmless
    EXPECT_TRUE(same_modes(pty_.modes(), before_));
}

TEST_F(TerminalConsoleTest, DestructorRestores) {
    console_.reset();
    EXPECT_TRUE(same_modes(pty_.modes(), before_));
}

TEST_F(TerminalConsoleTest, SecondConsoleCannotStartWhileOneIsStarted) {
    TerminalConsole other(pty_.slave(), pty_.slave());
    EXPECT_FALSE(other.start());
    EXPECT_EQ(errno, EBUSY);
}

TEST(TerminalConsoleStart, FailsOnSomethingThatIsNotATerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    TerminalConsole console(fds[0], fds[1]);
    EXPECT_FALSE(console.start());
    EXPECT_EQ(errno, ENOTTY);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TerminalConsoleTest, IdleRunsWhileAReadWaitsAndTheKeyStillArrives) {
    int idles = 0;
    // The person types only after the machine has had some idle turns.
    console_->set_idle([&] {
        if (++idles == 5) pty_.type("k");
    });
    EXPECT_EQ(console_->read_key(false), 'k');
    EXPECT_EQ(idles, 5);
    console_->set_idle(nullptr);
    pty_.type("z");
    EXPECT_EQ(console_->read_key(false), 'z');
    EXPECT_EQ(idles, 5);
}

TEST_F(TerminalConsoleTest, KeysWithAndWithoutEcho) {
    pty_.type("ab\x1b");
    EXPECT_EQ(console_->read_key(true), 'a');
    EXPECT_EQ(console_->read_key(false), 'b');
    EXPECT_EQ(console_->read_key(true), 0x1B);  // read, but not echoed
    EXPECT_EQ(pty_.screen(), "a");
}

TEST_F(TerminalConsoleTest, ArrowOrFunctionKeyIsOneKey) {
    // Up, F1 (ESC O P), F5 (ESC [ 1 5 ~), then Alt+x (ESC x, sent at once):
    // the x is part of that key.  An ESC alone is a key, and the key typed
    // after it one of its own.
    pty_.type(
        "\x1b[A"
        "k"
        "\x1bOP"
        "\x1b[15~"
        "m"
        "\x1bx");
    EXPECT_EQ(console_->read_key(true), 0x1B);
    EXPECT_EQ(console_->read_key(true), 'k');
    EXPECT_EQ(console_->read_key(true), 0x1B);
    EXPECT_EQ(console_->read_key(true), 0x1B);
    EXPECT_EQ(console_->read_key(true), 'm');
    EXPECT_EQ(console_->read_key(true), 0x1B);
    pty_.type("\x1b");
    EXPECT_EQ(console_->read_key(true), 0x1B);
    pty_.type("y");
    EXPECT_EQ(console_->read_key(true), 'y');
    EXPECT_EQ(pty_.screen(), "kmy");
}

TEST_F(TerminalConsoleTest, ArrowKeyDoesNothingInANumber) {
    pty_.type(
        "1\x1b[D"
        "\x1b[1;5C"
        "2\x1bOQ\r");
    EXPECT_EQ(console_->read_line(), "12");
    EXPECT_EQ(pty_.screen(), "12\r\n");
}

TEST_F(TerminalConsoleTest, RemembersWhetherTheScreenEndsALine) {
    EXPECT_TRUE(console_->at_line_start());
    console_->write("a ? ");
    EXPECT_FALSE(console_->at_line_start());
    console_->write("\n");
    EXPECT_TRUE(console_->at_line_start());
}

TEST_F(TerminalConsoleTest, NumberLineIsEchoedAndEditable) {
    // DEL and backspace erase; a backspace on an empty line and other control
    // keys do nothing; Enter (a carriage return, as the terminal sends it)
    // ends the line.
    pty_.type(
        "\x7f"
        "12x\x7f"
        "3\x01\b4\r");
    EXPECT_EQ(console_->read_line(), "124");
    EXPECT_EQ(pty_.screen(), "12x\b \b3\b \b4\r\n");
    pty_.type("\n");
    EXPECT_EQ(console_->read_line(), "");
}

TEST_F(TerminalConsoleTest, NumberLineLengthIsBounded) {
    std::string keys(TerminalConsole::MAX_LINE + 10, '7');
    pty_.type(keys + "\n");
    std::string line = console_->read_line();
    EXPECT_EQ(line, std::string(TerminalConsole::MAX_LINE, '7'));
    std::string screen = pty_.screen();
    EXPECT_EQ(std::count(screen.begin(), screen.end(), '\a'), 10);
}

TEST_F(TerminalConsoleTest, KeyWaitingDoesNotConsumeTheKey) {
    pty_.type("k");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!console_->key_waiting()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the key never showed as waiting";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(console_->key_waiting());
    EXPECT_EQ(console_->read_key(false), 'k');
    // The key read ahead is gone; the next one comes from the terminal.
    pty_.type("z\n");
    EXPECT_EQ(console_->read_line(), "z");
}

// A look at the keyboard during a wait that nothing but a key can end
// sleeps until the key comes (up to what the hook allows), and the key is
// seen by that very look; a machine with work gets a look that returns at
// once.
TEST_F(TerminalConsoleTest, IdleWaitSleepsUntilTheKeyComes) {
    int asked = 0;
    int allow_ms = 0;
    console_->set_wait_idle([&] {
        ++asked;
        return allow_ms;
    });
    // Polls until the console looks at the terminal once (on a loaded
    // machine the polls may take longer than an interval: the look after it
    // is not this one's).
    auto first_look = [&] {
        std::this_thread::sleep_for(std::chrono::nanoseconds(TerminalConsole::POLL_INTERVAL_NS));
        const int looks = asked;
        bool seen = false;
        for (uint32_t i = 0; i < TerminalConsole::CLOCK_EVERY && !seen && asked == looks; ++i)
            seen = console_->key_waiting();
        return seen;
    };
    EXPECT_FALSE(first_look()) << "busy machine: the look does not wait";
    EXPECT_EQ(asked, 1);

    allow_ms = 10'000;
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty_.type("k");
    });
    EXPECT_TRUE(first_look()) << "the idle look waits for the key";
    typist.join();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(console_->read_key(false), 'k');
}

TEST_F(TerminalConsoleTest, KeyWaitingLooksAtTheTerminalAtMostOncePerInterval) {
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 200000; ++k) ASSERT_FALSE(console_->key_waiting());
    auto elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(console_->terminal_polls(), 1u);
    EXPECT_LE(console_->terminal_polls(), static_cast<uint64_t>(elapsed_ns / TerminalConsole::POLL_INTERVAL_NS) + 1);
}

// A busy wait's polls are cheap: the clock is read far less often than once
// per CLOCK_EVERY_MIN polls.  A wait that sleeps at each look polls only
// CLOCK_EVERY_MIN times between two of them.
TEST_F(TerminalConsoleTest, ClockIsReadRarelyWhilePollsAreCheapAndOftenWhileTheWaitSleeps) {
    ConsoleBackend* previous = install_console(console_.get());
    constexpr uint64_t POLLS = 4'000'000;
    for (uint64_t k = 0; k < POLLS; ++k) ASSERT_EQ(kbhit(), 0);
    EXPECT_GE(console_->terminal_polls(), 1u);
    EXPECT_LE(console_->clock_reads(), POLLS / (2 * TerminalConsole::CLOCK_EVERY_MIN))
        << "cheap polls read the clock less often than once per CLOCK_EVERY_MIN";

    int looks = 0;
    console_->set_wait_idle([&] {
        ++looks;
        return 2;  // each look sleeps 2 ms on the terminal
    });
    std::this_thread::sleep_for(std::chrono::nanoseconds(TerminalConsole::POLL_INTERVAL_NS));
    uint64_t polls = 0;
    while (looks < 6) {
        ASSERT_EQ(kbhit(), 0);
        ASSERT_LT(++polls, uint64_t{1} << 32);
    }
    // The first look may come up to CLOCK_EVERY polls after the busy ones.
    EXPECT_LE(polls, TerminalConsole::CLOCK_EVERY + 5 * TerminalConsole::CLOCK_EVERY_MIN);
    install_console(previous);
}

TEST_F(TerminalConsoleTest, ClearScreenIsAnsi) {
    console_->clear_screen();
    console_->write("x\ny");
    console_->flush();
    EXPECT_EQ(pty_.screen(), "\x1b[2J\x1b[Hx\r\ny");
}

// Output is held until the console writes it out: at a read (before the key
// is taken), at a look at the keyboard that reaches the terminal, at
// restore(); the bytes and their order are those written, keys' echo in
// its place among them.
TEST_F(TerminalConsoleTest, OutputIsHeldUntilAReadOrALookAtTheKeyboard) {
    console_->write("one ");
    console_->write("\b\b");
    EXPECT_EQ(pty_.screen(), "") << "nothing written out yet";
    pty_.type("k");
    EXPECT_EQ(console_->read_key(true), 'k');
    EXPECT_EQ(pty_.screen(), "one \b\bk");

    console_->write("two");
    std::this_thread::sleep_for(std::chrono::nanoseconds(TerminalConsole::POLL_INTERVAL_NS));
    for (uint32_t i = 0; i < TerminalConsole::CLOCK_EVERY; ++i) EXPECT_FALSE(console_->key_waiting());
    EXPECT_EQ(pty_.screen(), "two") << "a look at the keyboard writes it out";

    console_->write("three");
    console_->restore();
    EXPECT_EQ(pty_.screen(), "three");
}

TEST_F(TerminalConsoleTest, ClosedTerminalEndsInput) {
    pty_.close_master();
    EXPECT_THROW(console_->read_key(false), EndOfInput);
    EXPECT_THROW(console_->key_waiting(), EndOfInput);
    EXPECT_THROW(console_->read_line(), EndOfInput);
}

TEST_F(TerminalConsoleTest, ClosedTerminalIsSeenByKeyWaiting) {
    pty_.close_master();
    EXPECT_THROW(console_->key_waiting(), EndOfInput);
}

}  // namespace
