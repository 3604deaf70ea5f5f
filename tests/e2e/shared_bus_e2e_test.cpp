// Two xr71 processes on one named bus: A's chip in target mode at ID 0, B's
// the initiator at ID 7 running commands from its SCSI command menu; then A
// killed while B is busy on the bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/e2e/child.h"

namespace {

using e2e::exit_code;

using e2e::PtyChild;
using namespace std::chrono_literals;

const char* const MENU_PROMPT = "\n ? ";

// The bus's name is removed at the end, whatever happened.
struct BusName {
    std::string name = e2e::unique_name("e2e");
    ~BusName() { shm_unlink(("/xr71-bus-" + name).c_str()); }
};

// A: setup m 0 (own ID) and t 7 (the initiator), then target mode.
void start_target(PtyChild& a) {
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(a.wait_for(MENU_PROMPT)) << a.screen();
    a.type("sm0\nt7\nqt");
    ASSERT_TRUE(a.wait_for("hit any key to Exit")) << a.screen();
}

TEST(SharedBusTwoProcesses, CommandsFromTheScsiMenuAreServedByTheOtherProcessInTargetMode) {
    BusName bus;
    PtyChild a({"--bus=" + bus.name});
    start_target(a);
    // B: Test Unit Ready, Request Sense; the buffer filled incrementing and
    // written, then filled decrementing and read back: b shows the
    // incrementing pattern again; Write(10), Read(10), the SDTR exchange.
    const std::string keys = "e00\n e03\n i00\ne0a\n d00\ne08\n bqe2a\n e28\n e50\n q";
    e2e::PipedRun b = e2e::run_piped({"--bus=" + bus.name}, keys);
    EXPECT_EQ(exit_code(b), 0) << b.err;
    EXPECT_NE(b.out.find("Test Unit Ready Command"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("Synchronous Negotiation"), std::string::npos) << b.out;
    const size_t dump = b.out.find("00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F");
    EXPECT_NE(dump, std::string::npos) << "the buffer read back is not the one written:\n" << b.out;
    EXPECT_EQ(b.out.find("Timeout"), std::string::npos) << b.out;
    EXPECT_EQ(b.out.find("Unsupported"), std::string::npos) << b.out;
    // Six commands had a status phase (the SDTR exchange has none of its own).
    ASSERT_TRUE(a.wait_for("number IO's =        6 h               6 d", 0, 5s)) << a.screen();
    EXPECT_EQ(a.screen().find("number IO's =        7 h"), std::string::npos) << a.screen();
    a.type("x");
    const size_t mark = a.screen().size();
    ASSERT_TRUE(a.wait_for(MENU_PROMPT, mark)) << a.screen();
    a.type("q");
    const auto status = a.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(SharedBusTwoProcesses, TheTargetKilledMidTransferEndsTheInitiatorsCommandAndItsMenuRecovers) {
    BusName bus;
    PtyChild a({"--bus=" + bus.name});
    start_target(a);
    // B loops Write(6)/Read(6) on A; A dies while the loop is busy.
    PtyChild b({"--bus=" + bus.name});
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(b.wait_for(MENU_PROMPT)) << b.screen();
    b.type("l");
    ASSERT_TRUE(a.wait_for("number IO's =       20 h", 0, 10s)) << a.screen();
    const size_t mark = b.screen().size();
    a.signal(SIGKILL);
    const auto a_status = a.wait_exit(5s);
    ASSERT_TRUE(a_status);
    EXPECT_TRUE(WIFSIGNALED(*a_status));
    // The loop ends on its own (no key): the command in flight failed.
    const auto ended = b.wait_for("hit any key to return to main menu", mark, 5s);
    ASSERT_TRUE(ended) << b.screen().substr(mark);
    const std::string failure = b.screen().substr(mark, *ended - mark);
    // A time-out, or the isr's report of the interrupt it did not expect.
    EXPECT_TRUE(failure.find("Timeout") != std::string::npos || failure.find("ERROR isr") != std::string::npos)
        << failure;
    b.type(" ");
    ASSERT_TRUE(b.wait_for(MENU_PROMPT, *ended)) << b.screen().substr(*ended);
    // Nobody answers at ID 0 any more: the next command's selection times out.
    const size_t next = b.screen().size();
    b.type("e00\n");
    ASSERT_TRUE(b.wait_for("Timeout", next, 5s)) << b.screen().substr(next);
    b.type(" ");
    ASSERT_TRUE(b.wait_for(MENU_PROMPT, next)) << b.screen().substr(next);
    b.type("q");
    const auto b_status = b.wait_exit();
    ASSERT_TRUE(b_status);
    EXPECT_TRUE(WIFEXITED(*b_status) && WEXITSTATUS(*b_status) == 0);
}

TEST(SharedBusTwoProcesses, TheInitiatorKilledMidTransferEndsTargetModeAndItsMenuRecovers) {
    BusName bus;
    PtyChild a({"--bus=" + bus.name});
    // Both with 16 KiB transfers, so that B dies inside one, not between two.
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(a.wait_for(MENU_PROMPT)) << a.screen();
    a.type("sm0\nt7\nb4096\n4\nqt");
    ASSERT_TRUE(a.wait_for("hit any key to Exit")) << a.screen();
    PtyChild b({"--bus=" + bus.name});
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(b.wait_for(MENU_PROMPT)) << b.screen();
    b.type("sb4096\n4\nql");
    ASSERT_TRUE(a.wait_for("number IO's =       20 h", 0, 10s)) << a.screen();
    const size_t mark = a.screen().size();
    b.signal(SIGKILL);
    const auto b_status = b.wait_exit(5s);
    ASSERT_TRUE(b_status);
    EXPECT_TRUE(WIFSIGNALED(*b_status));
    // Inside a transfer, target mode ends on its own: the step in flight
    // reports the initiator gone, then the menu's pause.  Between two
    // commands there is nothing to report and A waits for the next
    // selection, as it should; its operator's key ends that.
    const auto ended = a.wait_for("hit any key to continue", mark, 3s);
    if (ended) {
        EXPECT_NE(a.screen().substr(mark, *ended - mark).find("ERROR"), std::string::npos)
            << a.screen().substr(mark);
    }
    // A key ends what is still waiting; when it lands in a wait of target
    // mode's, that wait reports a keyboard abort and asks for one more.
    bool back = false;
    for (int k = 0; k < 3 && !back; ++k) {
        a.type(" ");
        back = a.wait_for(MENU_PROMPT, ended ? *ended : mark, 3s).has_value();
    }
    ASSERT_TRUE(back) << a.screen().substr(mark);
    a.type("q");
    const auto a_status = a.wait_exit();
    ASSERT_TRUE(a_status);
    EXPECT_TRUE(WIFEXITED(*a_status) && WEXITSTATUS(*a_status) == 0);
}

}  // namespace
