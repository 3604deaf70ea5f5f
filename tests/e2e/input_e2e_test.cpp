// Keys as they come: an endless input from a pipe, a script's line ends and
// control characters, arrow, function, Alt and non-ASCII keys on a terminal,
// and the screen's last line on the way out.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support/e2e/child.h"

namespace {

using e2e::exited_with;

using e2e::count_of;

using e2e::PipedOptions;
using e2e::PipedRun;
using e2e::PtyChild;

using e2e::MENU_PROMPT;
constexpr const char* INVALID = "Invalid response.  Enter a case sensitive letter from the menu.";

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An input that never ends is read as it comes: the first key quits, and the
// screen's last line is ended.
TEST(EndlessInput, FirstKeyIsTakenWithoutWaitingForTheEnd) {
    PipedOptions options;
    options.endless = true;
    PipedRun run = e2e::run_piped({}, "q\n", options);
    EXPECT_TRUE(exited_with(run.status, 0)) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(ends_with(run.out, "\n ? q\n")) << run.out.substr(run.out.size() > 80 ? run.out.size() - 80 : 0);
}

// A script saved with CR LF line ends: each CR LF is one Enter, so the
// number ends and the next key is the one after the pair.
TEST(ScriptedInput, CrLfIsOneEnter) {
    PipedRun run = e2e::run_piped({}, "sp12\r\nqq");
    EXPECT_TRUE(exited_with(run.status, 0)) << run.err;
    EXPECT_EQ(count_of(run.out, INVALID), 0u) << run.out;
    EXPECT_NE(run.out.find("synchronous transfer period ........   12"), std::string::npos) << run.out;
    // A CR alone is Enter too, as a terminal gives it.
    run = e2e::run_piped({}, "sp13\rqq");
    EXPECT_TRUE(exited_with(run.status, 0)) << run.err;
    EXPECT_EQ(count_of(run.out, INVALID), 0u) << run.out;
    EXPECT_NE(run.out.find("synchronous transfer period ........   13"), std::string::npos) << run.out;
}

// What a script types comes back with its control characters as \xHH, at a
// menu key and in a number: an escape sequence cannot retitle the terminal.
TEST(ScriptedInput, ControlCharactersEchoEscaped) {
    PipedRun run = e2e::run_piped({}, "\x1b]0;TITLE\ai\x1b[2J\x7f\nq");
    EXPECT_TRUE(exited_with(run.status, 0)) << run.err;
    EXPECT_EQ(run.out.find_first_of("\x1b\a\x7f"), std::string::npos) << run.out;
    for (const char* echo : {" ? \\x1B\n", " ? ]\n", " ? \\x07\n", "Enter starting value in hex ? \\x1B[2J\\x7F\n"})
        EXPECT_NE(run.out.find(echo), std::string::npos) << echo << " in:\n" << run.out;
}

class Keys : public ::testing::Test {
protected:
    void SetUp() override {
        child_ = std::make_unique<PtyChild>(std::vector<std::string>{});
        ASSERT_TRUE(child_->started());
        ASSERT_TRUE(child_->wait_for(MENU_PROMPT)) << child_->screen();
    }
    std::unique_ptr<PtyChild> child_;
};

TEST_F(Keys, ArrowAtTheMenuIsOneInvalidResponse) {
    size_t mark = child_->screen().size();
    child_->type("\x1b[A");
    ASSERT_TRUE(child_->wait_for(std::string(INVALID) + "\r\n\r\n ? ", mark)) << child_->screen().substr(mark);
    child_->type("\x1b[15~");  // F5
    ASSERT_TRUE(child_->wait_for(INVALID, child_->screen().find(INVALID, mark) + 1)) << child_->screen().substr(mark);
    child_->type("q");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 0));
    EXPECT_EQ(count_of(child_->screen(), INVALID, mark), 2u) << child_->screen().substr(mark);
    // Quitting ends the line: the shell's prompt starts one of its own.
    EXPECT_TRUE(ends_with(child_->screen(), "\r\n ? q\r\n")) << child_->screen().substr(mark);
}

// A key beyond ASCII (its two UTF-8 bytes) and a key held with Alt (ESC and
// the key) are each one key: one answer, and Alt+s is not s.
TEST_F(Keys, NonAsciiAndAltKeysAtTheMenuAreOneInvalidResponseEach) {
    const size_t start = child_->screen().size();
    for (const char* key : {"\xc3\xa9", "\x1bs"}) {
        size_t mark = child_->screen().size();
        child_->type(key);
        ASSERT_TRUE(child_->wait_for(std::string(INVALID) + "\r\n\r\n ? ", mark)) << child_->screen().substr(mark);
    }
    // Keys are taken in order: whatever a key's other bytes would answer
    // comes before the q.
    child_->type("q");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 0));
    EXPECT_EQ(count_of(child_->screen(), INVALID, start), 2u) << child_->screen().substr(start);
    EXPECT_EQ(child_->screen().find("Set-Up Menu", start), std::string::npos) << child_->screen().substr(start);
}

// Keys inside a number that are no digit are ignored: the buffer counts up
// from the digits alone.
struct NumberKeys {
    const char* name;
    const char* keys;   // typed at "Enter starting value in hex ? "
    const char* value;  // the number as the line shows it
    const char* row;    // the buffer's first bytes as "b" shows them
};

class KeysInsideANumber : public Keys, public ::testing::WithParamInterface<NumberKeys> {};

TEST_P(KeysInsideANumber, AreIgnored) {
    const NumberKeys& c = GetParam();
    child_->type("i");
    ASSERT_TRUE(child_->wait_for("Enter starting value in hex ? ")) << child_->screen();
    size_t mark = child_->screen().size();
    child_->type(c.keys);
    ASSERT_TRUE(child_->wait_for(MENU_PROMPT, mark)) << child_->screen().substr(mark);
    EXPECT_EQ(child_->screen().substr(mark, 4), std::string(c.value) + "\r\n");
    child_->type("b");
    ASSERT_TRUE(child_->wait_for("space bar to continue or q to quit", mark)) << child_->screen().substr(mark);
    EXPECT_NE(child_->screen().find(c.row, mark), std::string::npos) << child_->screen().substr(mark);
    child_->type("q");
    ASSERT_TRUE(child_->wait_for(MENU_PROMPT, child_->screen().find("space bar", mark)));
    child_->type("q");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 0));
}

INSTANTIATE_TEST_SUITE_P(Keys, KeysInsideANumber,
                         ::testing::Values(
                             // "2", Down, "0": from 0x20.
                             NumberKeys{"Arrow", "2\x1b[B0\r", "20", "20  21  22  23"},
                             // "3", e-acute, Alt+a, "0": from 0x30 (Alt+a is not the hex digit a).
                             NumberKeys{"NonAsciiAndAlt",
                                        "3\xc3\xa9\x1b"
                                        "a0\r",
                                        "30", "30  31  32  33"}),
                         [](const ::testing::TestParamInfo<NumberKeys>& info) { return std::string(info.param.name); });

}  // namespace
