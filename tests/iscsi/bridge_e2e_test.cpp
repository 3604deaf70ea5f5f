// The built xr71 in a terminal with a real SCSI target (tgtd) on its cable
// through the iSCSI bridge: the SCSI command menu, the automatic test, and
// the daemon stopped in the middle of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/e2e/child.h"
#include "iscsi/tgtd_env.h"

namespace {

using e2e::PtyChild;
using iscsi_test::tgtd_env;
using namespace std::chrono_literals;

using e2e::BACK_PROMPT;
using e2e::MENU_PROMPT;
using e2e::SCSI_PROMPT;
constexpr e2e::Millis PASS_TIMEOUT = 120s;

#define REQUIRE_TGTD(env)  \
    auto env = tgtd_env(); \
    if (!env) GTEST_SKIP() << iscsi_test::SKIP_TEXT

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> incrementing(uint8_t from, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(from + k);
    return v;
}

// The lines of `text` that hold `what`.
std::string lines_with(const std::string& text, const std::string& what) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos) out += line + "\n";
    return out;
}

class BridgeE2e : public ::testing::Test {
protected:
    std::string trace_path;
    void SetUp() override {
        trace_path = ::testing::TempDir() + "xr71-iscsi-trace-" + std::to_string(getpid()) + ".txt";
    }
    void TearDown() override { std::remove(trace_path.c_str()); }

    // From the main menu: e, then `entry` in the SCSI command menu; returns
    // the screen from the entry's echo to the prompt that ends the command.
    static std::string scsi_entry(PtyChild& child, const std::string& entry) {
        const size_t from = child.screen().size();
        child.type("e");
        EXPECT_TRUE(child.wait_for(SCSI_PROMPT, from)) << child.screen().substr(from);
        const size_t at = child.screen().size();
        child.type(entry + "\r");
        std::optional<size_t> end = child.wait_for(BACK_PROMPT, at);
        EXPECT_TRUE(end) << child.screen().substr(at);
        const std::string shown = child.screen().substr(at, end ? *end - at : std::string::npos);
        child.type(" ");
        EXPECT_TRUE(child.wait_for(MENU_PROMPT, end.value_or(at))) << child.screen().substr(at);
        return shown;
    }
    static void fill(PtyChild& child, char pattern, const std::string& start) {
        const size_t from = child.screen().size();
        child.type(std::string(1, pattern));
        ASSERT_TRUE(child.wait_for("Enter starting value in hex ?", from));
        child.type(start + "\r");
        ASSERT_TRUE(child.wait_for(MENU_PROMPT, from));
    }
    static ::testing::AssertionResult quits(PtyChild& child) {
        child.type("q");
        std::optional<int> status = child.wait_exit();
        if (!status) return ::testing::AssertionFailure() << "still running after q";
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            return ::testing::AssertionFailure() << "wait status " << *status;
        return ::testing::AssertionSuccess();
    }
};

TEST_F(BridgeE2e, TheScsiMenuDrivesTgtdAndTheDataLandsInItsBackingFile) {
    REQUIRE_TGTD(env);
    PtyChild child({"--iscsi=" + env->url, "--trace=" + trace_path});
    ASSERT_TRUE(child.wait_for(MENU_PROMPT)) << child.screen();

    // The first command after login meets tgtd's unit attention; REQUEST
    // SENSE then brings its sense, and the unit is ready.
    EXPECT_NE(scsi_entry(child, "00").find("status = 02 CHECK CONDITION"), std::string::npos);
    scsi_entry(child, "03");
    EXPECT_EQ(scsi_entry(child, "00").find("status ="), std::string::npos);

    // Write(6) and Read(6) at block 256, three blocks: the bench's buffer
    // goes to the LUN's file and comes back over a decrementing fill.
    fill(child, 'i', "10");
    scsi_entry(child, "0a");
    fill(child, 'd', "ff");
    scsi_entry(child, "08");
    EXPECT_EQ(iscsi_test::file_bytes(env->backing, 256 * 512, 1536), incrementing(0x10, 1536));
    // Write(10) and Read(10), the same blocks with another pattern.
    fill(child, 'i', "40");
    scsi_entry(child, "2a");
    fill(child, 'd', "ff");
    scsi_entry(child, "28");
    EXPECT_EQ(iscsi_test::file_bytes(env->backing, 256 * 512, 1536), incrementing(0x40, 1536));

    // SDTR with offset 8 (setup menu o): the bridge agrees to it.
    size_t from = child.screen().size();
    child.type("s");
    ASSERT_TRUE(child.wait_for("synchronous offset", from));
    child.type("o");
    ASSERT_TRUE(child.wait_for("New synchronous offset in decimal (0-15) ? ", from));
    child.type("8\r");
    ASSERT_TRUE(child.wait_for(" ? ", child.screen().size() - 1));
    from = child.screen().size();
    child.type("q");
    ASSERT_TRUE(child.wait_for(MENU_PROMPT, from));
    scsi_entry(child, "50");
    ASSERT_TRUE(quits(child));

    const std::string trace = read_text(trace_path);
    EXPECT_NE(trace.find("DATA IN  18 bytes  70 00 06"), std::string::npos) << lines_with(trace, "DATA IN");
    EXPECT_NE(trace.find("sense: key 6 UNIT ATTENTION, ASC/ASCQ 29/00"), std::string::npos);
    const std::string reads = lines_with(trace, "DATA IN  1536 bytes");
    EXPECT_NE(reads.find("1536 bytes  10 11 12 13"), std::string::npos) << reads;
    EXPECT_NE(reads.find("1536 bytes  40 41 42 43"), std::string::npos) << reads;
    const std::string sdtr = lines_with(trace, "MESSAGE IN  01 03 01");
    EXPECT_NE(sdtr.find("offset 8"), std::string::npos) << lines_with(trace, "SDTR");
}

TEST_F(BridgeE2e, TheAutomaticTestPassesAgainstTgtdPassAfterPass) {
    REQUIRE_TGTD(env);
    PtyChild child({"--iscsi=" + env->url});
    ASSERT_TRUE(child.wait_for(MENU_PROMPT)) << child.screen();
    scsi_entry(child, "00");  // the unit attention of the new session
    const size_t from = child.screen().size();
    child.type("4");
    std::optional<size_t> seventh = child.wait_for("pass count      =            6 d", from, PASS_TIMEOUT);
    ASSERT_TRUE(seventh) << child.screen().substr(from, 3000);
    const std::string passes = child.screen().substr(from, *seventh - from);
    EXPECT_EQ(passes.find("ERROR"), std::string::npos) << passes;
    EXPECT_EQ(passes.find("FAIL"), std::string::npos) << passes;
    EXPECT_NE(passes.find("............ pass"), std::string::npos);
    // A key ends the loop at the next wait; the menu comes back.
    child.type(" ");
    ASSERT_TRUE(child.wait_for("space bar to continue or q to quit", *seventh));
    child.type("q");
    ASSERT_TRUE(child.wait_for(MENU_PROMPT, *seventh));
    ASSERT_TRUE(quits(child));
}

TEST_F(BridgeE2e, TgtdStoppedInTheAutomaticTestEndsAStepTheMenuGoesOnAndSelectionsTimeOut) {
    REQUIRE_TGTD(env);
    iscsi_test::PrivateTgtd own(*env, "e2e-lost");
    ASSERT_TRUE(own.started());
    PtyChild child({"--iscsi=" + own.url(), "--iscsi-timeout=2000"});
    ASSERT_TRUE(child.wait_for(MENU_PROMPT)) << child.screen();
    scsi_entry(child, "00");
    const size_t from = child.screen().size();
    child.type("4");
    std::optional<size_t> second = child.wait_for("pass count      =            1 d", from, PASS_TIMEOUT);
    ASSERT_TRUE(second) << child.screen().substr(from, 3000);
    own.stop();
    ASSERT_FALSE(own.running());
    // The step in progress fails as against a target that died; the bridge
    // says once what happened.
    std::optional<size_t> prompt = child.wait_for("space bar to continue or q to quit", *second, 30s);
    ASSERT_TRUE(prompt) << child.screen().substr(*second);
    const std::string failed = child.screen().substr(*second);
    EXPECT_NE(failed.find("connection lost"), std::string::npos) << failed;
    child.type("q");
    ASSERT_TRUE(child.wait_for(MENU_PROMPT, *prompt)) << child.screen().substr(*prompt);
    // The menu works; a selection of the bridge now times out.
    const std::string tur = scsi_entry(child, "00");
    EXPECT_NE(tur.find("Timeout"), std::string::npos) << tur;
    ASSERT_TRUE(quits(child));
    size_t said = 0;
    for (size_t p = child.screen().find("connection lost"); p != std::string::npos;
         p = child.screen().find("connection lost", p + 1))
        ++said;
    EXPECT_EQ(said, 1u);
}

TEST(BridgeStart, AnUnreachableLunIsOneLineOnStderrAndExitStatusTwoBeforeTheScreen) {
    e2e::PipedRun r = e2e::run_piped({"--iscsi=iscsi://127.0.0.1:1/x/0"}, "q");
    ASSERT_TRUE(r.status);
    ASSERT_TRUE(WIFEXITED(*r.status));
    EXPECT_EQ(WEXITSTATUS(*r.status), 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "xr71: --iscsi: iscsi://127.0.0.1:1/x/0: cannot connect to 127.0.0.1:1: Connection refused\n");
}

}  // namespace
