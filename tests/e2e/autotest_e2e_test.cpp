// The automatic test in a real terminal: key 4, passes one after another,
// the sweep's progress field written over itself in place, and Ctrl-C
// ending the endless loop with the terminal as it was.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>

#include "support/e2e/child.h"

namespace {

using e2e::count_of;

using e2e::PtyChild;
using namespace std::chrono_literals;

using e2e::MENU_PROMPT;
constexpr e2e::Millis PASS_TIMEOUT = 120s;

// The width of one field: " Period = 1000  Offset = 07 " has 28 characters, so 28 backspaces bring
// the cursor back to its first column.
const std::string FIELD(28, '\b');
// From the end of the field, column 28, the cursor goes back 27 to column 1, blanks up to column
// 27 and goes back 27 to column 0. Columns 0 and 27 are spaces in the field already, so the dots
// start on a blank area.
const std::string SWEEP_PASS =
    std::string(27, '\b') + std::string(26, ' ') + std::string(27, '\b') + "............ pass";
const std::string SYNC_TITLE = "Initiator Synchronous test ...                            ";
const std::string MISALIGNED_TITLE = "Misaligned Scatter/Gather ....                            ";

::testing::AssertionResult ended_by_ctrl_c(PtyChild& child) {
    child.type("\x03");
    std::optional<int> status = child.wait_exit();
    if (!status) return ::testing::AssertionFailure() << "still running after Ctrl-C (killed)";
    // 130 is 128 plus 2, the number of SIGINT. The program has to exit with that code by itself;
    // being killed by the signal fails the WIFEXITED test.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 130)
        return ::testing::AssertionFailure() << "wait status " << *status << ", expected exit status 130";
    std::string why;
    // Compared after the exit, once the program has had its chance to put the terminal back.
    if (!e2e::same_modes(child.modes(), child.modes_before(), &why))
        return ::testing::AssertionFailure() << "terminal modes differ from before the start: " << why;
    return ::testing::AssertionSuccess();
}

// One sweep as the screen shows it: the fields between its title and its
// verdict, each 28 backspaces and then the field.
struct Sweep {
    std::vector<std::pair<int, int>> steps;  // (period, offset)
    bool field_in_place = true;              // every field follows its 28 backspaces
};

// The position must be one that was found, since the title's length is added to it. Without a
// verdict the rest of the text is searched, and the step count then shows the difference.
Sweep sweep_after(const std::string& screen, size_t title_at, const std::string& title) {
    Sweep s;
    size_t from = title_at + title.size();
    size_t to = screen.find(SWEEP_PASS, from);
    const std::string body = screen.substr(from, to == std::string::npos ? std::string::npos : to - from);
    static const std::regex field(" Period = (\\d{4})  Offset = (\\d{2}) ");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), field); it != std::sregex_iterator(); ++it) {
        const size_t at = static_cast<size_t>(it->position());
        // The length test comes first, because at - 28 would wrap around for a field too close to
        // the start. The first field of a sweep sits at exactly 28, right behind its own
        // backspaces.
        if (at < FIELD.size() || body.compare(at - FIELD.size(), FIELD.size(), FIELD) != 0) s.field_in_place = false;
        s.steps.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
    }
    return s;
}

std::set<int> periods_of(const Sweep& s) {
    std::set<int> p;
    for (auto [period, offset] : s.steps) p.insert(period);
    return p;
}

TEST(AutomaticTest, KeyFourRunsPassAfterPassUntilCtrlC) {
    PtyChild child({});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for(MENU_PROMPT)) << child.screen();
    const size_t mark = child.screen().size();
    child.type("4");
    // Passes are counted from 0, so 2 marks the start of the third and two whole passes lie before
    // it. The search starts at the mark, which keeps the menu's text out.
    std::optional<size_t> third = child.wait_for("pass count      =            2 d", mark, PASS_TIMEOUT);
    ASSERT_TRUE(third) << child.screen().substr(mark, 3000);
    ASSERT_TRUE(child.wait_for("Select with ATN = ", *third));
    // The third pass runs with ATN off (the cycle's second setting).
    ASSERT_TRUE(child.wait_for("Select with ATN = No", *third)) << child.screen().substr(*third, 600);

    const std::string& screen = child.screen();
    // A copy, so the program can go on printing while it is examined. It ends at the third pass
    // count and so takes in the third screen clearing, but not the third ATN setting.
    const std::string two_passes = screen.substr(mark, *third - mark);
    const size_t second = two_passes.find("pass count      =            1 d");
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(two_passes.find("pass count      =            0 d"), std::string::npos);
    EXPECT_EQ(count_of(two_passes, "\x1b[2J\x1b[H"), 3u) << "each pass, the third too, clears the screen";
    EXPECT_EQ(count_of(two_passes, "\r\nSelect with ATN = Yes\r\n"), 2u);
    for (const char* verdict :
         {"Testing FIFO ............................. pass\r\n", "Testing Transfer Counter ................. pass\r\n",
          "Initiator Asynchronous test .............. pass\r\n", "DMA the CDB Test ......................... pass\r\n"})
        EXPECT_EQ(count_of(two_passes, verdict), 2u) << verdict;
    EXPECT_EQ(two_passes.find("space bar to continue"), std::string::npos);
    EXPECT_EQ(two_passes.find("ERROR"), std::string::npos);
    EXPECT_EQ(two_passes.find("Misaligned"), std::string::npos) << "not on the default chip";

    // The sweep of each pass: 21 periods from 1000 ns to 200 ns, with offsets
    // 7 to 1 in the first pass (data out by DMA) and 15 to 1 in the second.
    const size_t sweeps[2] = {two_passes.find(SYNC_TITLE), two_passes.find(SYNC_TITLE, second)};
    const int offsets[2] = {7, 15};
    for (int k = 0; k < 2; ++k) {
        ASSERT_NE(sweeps[k], std::string::npos) << k;
        Sweep s = sweep_after(two_passes, sweeps[k], SYNC_TITLE);
        // One step for each pair of period and offset: 21 * 7 = 147 in the first pass and 21 * 15
        // = 315 in the second.
        ASSERT_EQ(s.steps.size(), 21u * offsets[k]) << k;
        EXPECT_TRUE(s.field_in_place) << k;
        EXPECT_EQ(s.steps.front(), std::make_pair(1000, offsets[k])) << k;
        EXPECT_EQ(s.steps.back(), std::make_pair(200, 1)) << k;
        EXPECT_EQ(periods_of(s).size(), 21u) << k;
        EXPECT_EQ(two_passes.compare(sweeps[k] + SYNC_TITLE.size(), FIELD.size(), FIELD), 0)
            << "the first field overwrites the title's 28 spaces";
    }
    EXPECT_EQ(count_of(two_passes, SWEEP_PASS + "\x1b[2J"), 2u) << "each sweep ends in pass, then the next pass";

    EXPECT_TRUE(ended_by_ctrl_c(child));
}

TEST(AutomaticTest, FortyMegahertzPartSweepsFrom875NsAndRunsTheMisalignedCase) {
    PtyChild child({"--part-code=0x11"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for(MENU_PROMPT)) << child.screen();
    const size_t mark = child.screen().size();
    child.type("4");
    std::optional<size_t> misaligned = child.wait_for(MISALIGNED_TITLE, mark, PASS_TIMEOUT);
    ASSERT_TRUE(misaligned) << child.screen().substr(mark, 3000);
    // The search starts at the misaligned title. From the mark it would stop at the verdict of the
    // synchronous sweep, which is the same text.
    std::optional<size_t> verdict = child.wait_for(SWEEP_PASS, *misaligned, PASS_TIMEOUT);
    ASSERT_TRUE(verdict) << child.screen().substr(*misaligned, 3000);

    const std::string& screen = child.screen();
    const size_t sync = screen.find(SYNC_TITLE, mark);
    // Covers a missing title too: npos is the largest size_t and so is not below the position of
    // the misaligned one.
    ASSERT_LT(sync, *misaligned);
    EXPECT_EQ(screen.find("space bar to continue", mark), std::string::npos);
    for (size_t title : {sync, *misaligned}) {
        const std::string& name = title == sync ? SYNC_TITLE : MISALIGNED_TITLE;
        Sweep s = sweep_after(screen, title, name);
        // From 875 to 100 in steps of 25 ns, one clock at 40 MHz, there are 775 / 25 + 1 = 32
        // periods. With 7 offsets each that makes 224 steps.
        ASSERT_EQ(s.steps.size(), 32u * 7) << name;
        EXPECT_TRUE(s.field_in_place) << name;
        EXPECT_EQ(s.steps.front(), std::make_pair(875, 7)) << name;
        EXPECT_EQ(s.steps.back(), std::make_pair(100, 1)) << name;
        EXPECT_EQ(periods_of(s).size(), 32u) << name;
    }
    // The synchronous sweep ended in pass before the misaligned case began.
    EXPECT_EQ(screen.compare(*misaligned - SWEEP_PASS.size() - 2, SWEEP_PASS.size() + 2, SWEEP_PASS + "\r\n"), 0);

    EXPECT_TRUE(ended_by_ctrl_c(child));
}

}  // namespace

namespace {

// Fed from a pipe that stays open with no more keys, the automatic test goes
// on pass after pass: the bench's look for a key between two steps of a
// transfer (a REQ waiting for the chip's next command) is no wait for the pipe.
TEST(AutomaticTest, FromAPipeThatStaysOpenItRunsPassAfterPass) {
    e2e::PipedOptions o;
    o.timeout = std::chrono::seconds(60);
    o.hold_input = true;
    o.stop_at = "pass count      =            5";
    const e2e::PipedRun run = e2e::run_piped({}, "4", o);
    ASSERT_TRUE(run.status.has_value()) << "stalled:"
                                        << run.out.substr(run.out.size() > 600 ? run.out.size() - 600 : 0);
    EXPECT_NE(run.out.find("pass count      =            5"), std::string::npos);
}

}  // namespace
