// Keys as they come: an endless input from a pipe, arrow and function keys
// on a terminal, and the screen's last line on the way out.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support/e2e/child.h"

namespace {

using e2e::count_of;

using e2e::PipedOptions;
using e2e::PipedRun;
using e2e::PtyChild;

constexpr const char* PROMPT = "Quit; exit this program\r\n\r\n ? ";
constexpr const char* INVALID = "Invalid response.  Enter a case sensitive letter from the menu.";

::testing::AssertionResult exited_with(const std::optional<int>& status, int code) {
    if (!status) return ::testing::AssertionFailure() << "still running at the time-out (killed)";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == code) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wait status " << *status << ", expected exit status " << code;
}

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

class Keys : public ::testing::Test {
protected:
    void SetUp() override {
        child_ = std::make_unique<PtyChild>(std::vector<std::string>{});
        ASSERT_TRUE(child_->started());
        ASSERT_TRUE(child_->wait_for(PROMPT)) << child_->screen();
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

TEST_F(Keys, ArrowInsideANumberIsIgnored) {
    child_->type("i");
    ASSERT_TRUE(child_->wait_for("Enter starting value in hex ? ")) << child_->screen();
    size_t mark = child_->screen().size();
    // "2", Down, "0": the buffer counts up from 0x20.
    child_->type(
        "2\x1b[B"
        "0\r");
    ASSERT_TRUE(child_->wait_for(PROMPT, mark)) << child_->screen().substr(mark);
    EXPECT_EQ(child_->screen().substr(mark, 4), "20\r\n");
    child_->type("b");
    ASSERT_TRUE(child_->wait_for("space bar to continue or q to quit", mark)) << child_->screen().substr(mark);
    EXPECT_NE(child_->screen().find("20  21  22  23", mark), std::string::npos) << child_->screen().substr(mark);
    child_->type("q");
    ASSERT_TRUE(child_->wait_for(PROMPT, child_->screen().find("space bar", mark)));
    child_->type("q");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 0));
}

}  // namespace
