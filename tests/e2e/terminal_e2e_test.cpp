// The built xr71 on a real pseudo-terminal, and fed from a pipe: the main
// menu, the ways out with their statuses, and the terminal's modes after each.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <unistd.h>
#include <regex>
#include <sys/wait.h>

#include "support/e2e/child.h"

namespace {

using e2e::exited_with;

using e2e::PipedRun;
using e2e::PtyChild;
using namespace std::chrono_literals;

constexpr const char* MENU_TITLE = "********************* ORX SPXR71A/B AT Board Test Menu ********************";
using e2e::MENU_PROMPT;

// Puts a wait status into words for failure messages; one that is neither an exit nor a death by
// signal is shown as its raw number.
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

::testing::AssertionResult modes_restored(const PtyChild& child) {
    std::string why;
    // The modes from before the start are the reference, not some fixed set; on a mismatch
    // same_modes fills in the reason.
    if (e2e::same_modes(child.modes(), child.modes_before(), &why)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "terminal modes differ from before the start: " << why;
}

// Starts xr71 and waits for its first main menu prompt.
class AtTheMenu : public ::testing::Test {
protected:
    void start(const std::vector<std::string>& args = {}) {
        child_ = std::make_unique<PtyChild>(args);
        ASSERT_TRUE(child_->started());
        ASSERT_TRUE(child_->wait_for(MENU_PROMPT)) << "no main menu; screen:\n" << child_->screen();
    }
    std::unique_ptr<PtyChild> child_;
};

TEST_F(AtTheMenu, MenuInRawModeThenQuitExitsZeroWithTheTerminalRestored) {
    start();
    const std::string& screen = child_->screen();
    EXPECT_NE(screen.find("\x1b[2J\x1b[H"), std::string::npos);  // the screen was cleared
    EXPECT_NE(screen.find(" DMA Start Address = 020000\t\t\tCHIP BASE ADDRESS = 100"), std::string::npos) << screen;
    EXPECT_NE(screen.find(MENU_TITLE), std::string::npos) << screen;
    // While the bench runs, keys are raw and not echoed by the terminal.
    termios running = child_->modes();
    EXPECT_EQ(running.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(running.c_lflag & ISIG, 0u);

    child_->type("q");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 0));
    EXPECT_TRUE(modes_restored(*child_));
    // The bench echoes the key itself, once, and ends the line after it.
    std::string tail = std::string(MENU_PROMPT) + "q\r\n";
    ASSERT_GE(child_->screen().size(), tail.size());
    EXPECT_EQ(child_->screen().substr(child_->screen().size() - tail.size()), tail);
}

TEST_F(AtTheMenu, InvalidKeyIsReportedOnTheSameScreen) {
    start();
    size_t mark = child_->screen().size();
    // The menu's letters are case sensitive, so a capital Q does not quit.
    child_->type("Q");
    ASSERT_TRUE(child_->wait_for("Invalid response.  Enter a case sensitive letter from the menu.\r\n\r\n ? ", mark))
        << child_->screen().substr(mark);
    EXPECT_EQ(child_->screen().find("\x1b[2J", mark), std::string::npos);  // no redraw
    child_->type("q");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 0));
}

TEST_F(AtTheMenu, NumberIsTypedWithEchoAndBackspace) {
    start();
    child_->type("i");
    ASSERT_TRUE(child_->wait_for("Enter starting value in hex ? ")) << child_->screen();
    size_t mark = child_->screen().size();
    // "ff", both erased, then "10": the buffer counts up from 0x10.
    child_->type(
        "ff\x7f\x7f"
        "10\r");
    ASSERT_TRUE(child_->wait_for(MENU_PROMPT, mark)) << child_->screen().substr(mark);
    std::string echoed = "ff\b \b\b \b10\r\n";
    EXPECT_EQ(child_->screen().substr(mark, echoed.size()), echoed);
    child_->type("b");
    ASSERT_TRUE(child_->wait_for("space bar to continue or q to quit", mark)) << child_->screen().substr(mark);
    EXPECT_NE(child_->screen().find("10  11  12  13  14  15", mark), std::string::npos)
        << child_->screen().substr(mark);
    child_->type("q");
    ASSERT_TRUE(child_->wait_for(MENU_PROMPT, child_->screen().find("space bar", mark)));
    child_->type("q");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 0));
    EXPECT_TRUE(modes_restored(*child_));
}

TEST_F(AtTheMenu, KeyPressedDuringALoopTestEndsIt) {
    start();
    child_->type("g");
    ASSERT_TRUE(child_->wait_for("Loop Sync Nego/Test Unit Ready Test")) << child_->screen();
    size_t mark = child_->screen().size();
    // The loop runs until a key: no pause before one is pressed.
    EXPECT_FALSE(child_->wait_for("hit any key to return to main menu", mark, 300ms)) << child_->screen().substr(mark);
    child_->type(" ");
    std::optional<size_t> pause = child_->wait_for("hit any key to return to main menu", mark);
    ASSERT_TRUE(pause) << "the key did not end the loop:\n" << child_->screen().substr(mark);
    // Seen between two rounds, the key is still waiting and answers the
    // pause at once; seen by a wait for the chip, it aborts that step and the
    // pause waits for another.
    if (!child_->wait_for(MENU_PROMPT, *pause, 500ms)) child_->type(" ");
    ASSERT_TRUE(child_->wait_for(MENU_PROMPT, *pause)) << child_->screen().substr(*pause);
    child_->type("q");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 0));
    EXPECT_TRUE(modes_restored(*child_));
}

TEST_F(AtTheMenu, CtrlCExits130WithTheTerminalRestored) {
    start();
    // With ISIG on, the terminal turns this byte into SIGINT, signal 2: 128 + 2 = 130.
    child_->type("\x03");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 130));
    EXPECT_TRUE(modes_restored(*child_));
}

TEST_F(AtTheMenu, CtrlBackslashExits131WithTheTerminalRestored) {
    start();
    // The terminal turns this byte into SIGQUIT, signal 3: 128 + 3 = 131.
    child_->type("\x1c");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 131));
    EXPECT_TRUE(modes_restored(*child_));
}

TEST_F(AtTheMenu, RealTimeSignalExitsWithTheTerminalRestored) {
    start();
    // SIGRTMIN is found at run time, so the expected status is worked out from it and not written
    // as a number.
    child_->signal(SIGRTMIN + 2);
    EXPECT_TRUE(exited_with(child_->wait_exit(), 128 + SIGRTMIN + 2));
    EXPECT_TRUE(modes_restored(*child_));
}

TEST_F(AtTheMenu, CtrlCInsideANumberExits130WithTheTerminalRestored) {
    start();
    child_->type("d");
    ASSERT_TRUE(child_->wait_for("Enter starting value in hex ? "));
    // No Enter follows the digits, so the signal has to end the program while it is still reading
    // the number.
    child_->type("12\x03");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 130));
    EXPECT_TRUE(modes_restored(*child_));
}

// Polls every 2 ms for changes that put nothing on the screen, where wait_for has no text to look
// for. The condition is tried at least once, and the steady clock keeps the deadline right if the
// system time is changed.
bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + e2e::DEFAULT_TIMEOUT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(2000);
    }
    return true;
}

TEST(AsAJob, CtrlZGivesTheTerminalBackUntilContinued) {
    PtyChild child({}, true);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for(MENU_PROMPT)) << child.screen();
    pid_t job = child.foreground();
    ASSERT_GT(job, 0);
    ASSERT_NE(job, child.pid());
    child.type("\x1a");
    ASSERT_TRUE(eventually([&] { return PtyChild::stopped(job); })) << "Ctrl-Z did not stop xr71";
    EXPECT_TRUE(modes_restored(child));
    kill(-job, SIGCONT);
    EXPECT_TRUE(eventually([&] { return (child.modes().c_lflag & (ICANON | ECHO)) == 0; }))
        << "raw keys not taken back after continuing";
    child.type("q");
    EXPECT_TRUE(exited_with(child.wait_exit(), 0));
    EXPECT_TRUE(modes_restored(child));
}

// Stopped inside a number, the shell's lines take the screen; continued,
// the prompt and the digits typed so far are back, and still count.
TEST(AsAJob, CtrlZInsideANumberShowsThePromptAndDigitsAgain) {
    PtyChild child({}, true);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for(MENU_PROMPT)) << child.screen();
    pid_t job = child.foreground();
    ASSERT_GT(job, 0);
    child.type("i");
    const char* ask = "Enter starting value in hex ? ";
    ASSERT_TRUE(child.wait_for(ask)) << child.screen();
    child.type("12");
    ASSERT_TRUE(child.wait_for(std::string(ask) + "12")) << child.screen();
    child.type("\x1a");
    ASSERT_TRUE(eventually([&] { return PtyChild::stopped(job); })) << "Ctrl-Z did not stop xr71";
    size_t mark = child.screen().size();
    kill(-job, SIGCONT);
    ASSERT_TRUE(child.wait_for(std::string(ask) + "12", mark)) << child.screen().substr(mark);
    child.type("3\r");
    ASSERT_TRUE(child.wait_for(MENU_PROMPT, mark)) << child.screen().substr(mark);
    child.type("b");
    ASSERT_TRUE(child.wait_for("space bar to continue or q to quit", mark)) << child.screen().substr(mark);
    EXPECT_NE(child.screen().find("23  24  25  26", mark), std::string::npos) << child.screen().substr(mark);
    child.type("q");
    ASSERT_TRUE(child.wait_for(MENU_PROMPT, child.screen().find("space bar", mark)));
    child.type("q");
    EXPECT_TRUE(exited_with(child.wait_exit(), 0));
    EXPECT_TRUE(modes_restored(child));
}

struct SignalCase {
    int sig;
    bool exits;  // true: exit status 128 + sig; false: ended by the signal itself
};

// AtTheMenu is already a Test, so only the parameter interface is added; TestWithParam would bring
// in a second Test base.
class SignalAtTheMenu : public AtTheMenu, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalAtTheMenu, RestoresTheTerminal) {
    const SignalCase& c = GetParam();
    start();
    child_->signal(c.sig);
    std::optional<int> status = child_->wait_exit();
    // Ends the test when there is no status, since the branch for signals below dereferences it.
    ASSERT_TRUE(status) << "still running at the time-out";
    if (c.exits) {
        // For example, SIGTERM is 15 and gives 143.
        EXPECT_TRUE(exited_with(status, 128 + c.sig));
    } else {
        // The parent must see the signal itself as the cause of death, and yet the terminal has to
        // be restored before it.
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.sig) << describe(*status);
    }
    EXPECT_TRUE(modes_restored(*child_));
}

// Each case is named after its signal without the SIG, such as TERM; googletest takes only
// letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Signals, SignalAtTheMenu,
                         ::testing::Values(SignalCase{SIGTERM, true}, SignalCase{SIGHUP, true},
                                           SignalCase{SIGQUIT, true}, SignalCase{SIGUSR1, true},
                                           SignalCase{SIGUSR2, true}, SignalCase{SIGALRM, true},
                                           SignalCase{SIGPIPE, true}, SignalCase{SIGXCPU, true},
                                           SignalCase{SIGVTALRM, true}, SignalCase{SIGPROF, true},
                                           SignalCase{SIGSEGV, false}, SignalCase{SIGABRT, false}),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param.sig)); });

TEST_F(AtTheMenu, NoChipEndsAtTheFirstKeyWithStatusOne) {
    start({"--no-chip"});
    size_t mark = child_->screen().size();
    child_->type("q");
    EXPECT_TRUE(exited_with(child_->wait_exit(), 1));
    // Compares everything after the key, so a second menu or any further message would fail. The
    // menu itself still appears without a chip, as start() waits for it.
    EXPECT_EQ(child_->screen().substr(mark), "q\r\nCHIP NOT RESPONDING\r\n");
    EXPECT_TRUE(modes_restored(*child_));
}

// ---------------------------------------------------------------- from a pipe

struct PipedCase {
    // Becomes part of the test's name, so it must be unique in the table and free of spaces and
    // punctuation.
    const char* name;
    std::vector<std::string> args;
    // The whole of standard input: once it is used up, a program that has not quit meets the end
    // of input and exits with 3.
    std::string input;
    int status;
    std::string out_has;  // "" when nothing may be printed on standard output
    std::string err_has;  // "" when nothing may be printed on standard error
};

class Piped : public ::testing::TestWithParam<PipedCase> {};

TEST_P(Piped, StatusAndOutput) {
    const PipedCase& c = GetParam();
    PipedRun run = e2e::run_piped(c.args, c.input);
    EXPECT_TRUE(exited_with(run.status, c.status)) << "stderr: " << run.err;
    // Empty needs a branch of its own, because searching for an empty string succeeds in any
    // output.
    if (c.out_has.empty()) {
        EXPECT_EQ(run.out, "");
    } else {
        EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
    }
    // Holds for every row; the rows with escape sequences in their arguments expect them back
    // spelled out as \x1B.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "a raw escape on standard error";
    if (c.err_has.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        // A substring is enough, which lets the row for an image that cannot be made stop before
        // the system's reason.
        EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Piped,
    ::testing::Values(PipedCase{"Quit", {}, "q", 0, MENU_TITLE, ""},
                      PipedCase{"EndOfInput", {}, "", 3, MENU_TITLE, "xr71: end of input\n"},
                      PipedCase{"EndOfInputAfterKeys", {}, "Q", 3, "Invalid response.", "xr71: end of input\n"},
                      PipedCase{"NoChip", {"--no-chip"}, "x", 1, "\nCHIP NOT RESPONDING\n", ""},
                      PipedCase{"Help", {"--help"}, "", 0, "--fault-counter-stuck=BIT:0|1", ""},
                      PipedCase{"BadPartCode",
                                {"--part-code=0x1G"},
                                "q",
                                2,
                                "",
                                "xr71: --part-code: '0x1G' is not a byte in hexadecimal\n"},
                      PipedCase{"CounterStuckTwice",
                                {"--fault-counter-stuck=3:1", "--fault-counter-stuck=5:0"},
                                "q",
                                2,
                                "",
                                "xr71: --fault-counter-stuck: '5:0' follows '3:1': the transfer counter has one stuck "
                                "bit; give the option once\n"},
                      PipedCase{"UnknownOption", {"--frobnicate"}, "q", 2, "", "xr71: unknown option '--frobnicate'\n"},
                      // What the user typed comes back escaped: no title, no cleared screen.
                      PipedCase{"EscapedValue",
                                {"--part-code=\x1b]0;X\a\x1b[2J"},
                                "q",
                                2,
                                "",
                                "xr71: --part-code: '\\x1B]0;X\\x07\\x1B[2J' is not a byte in hexadecimal\n"},
                      PipedCase{"EscapedOption", {"--\x1b[2J"}, "q", 2, "", "xr71: unknown option '--\\x1B[2J'\n"},
                      PipedCase{"AmbiguousAbbreviation",
                                {"--disk-i=3"},
                                "q",
                                2,
                                "",
                                "xr71: option '--disk-i' is ambiguous: it abbreviates --disk-id and --disk-image\n"},
                      PipedCase{"DiskImageThatCannotBeMade",
                                {"--disk-image=/nonexistent-xr71-dir/disk.img"},
                                "q",
                                2,
                                "",
                                "xr71: --disk-image=/nonexistent-xr71-dir/disk.img: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PipedVersion, PrintsNameAndVersion) {
    PipedRun run = e2e::run_piped({"--version"}, "");
    EXPECT_TRUE(exited_with(run.status, 0));
    // regex_match has to cover the whole output, so all three numbers and the final newline are
    // required and nothing may stand before or after them.
    EXPECT_TRUE(std::regex_match(run.out, std::regex("xr71 [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.out;
}

}  // namespace
