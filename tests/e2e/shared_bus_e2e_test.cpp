// Two xr71 processes on one named bus: A's chip in target mode at ID 0, B's
// the initiator at ID 7 running commands from its SCSI command menu; then A
// killed while B is busy on the bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/e2e/child.h"

namespace {

using e2e::exit_code;

using e2e::PtyChild;
using namespace std::chrono_literals;

using e2e::ANY_PROMPT;

// The bus's name is removed at the end, whatever happened.
struct BusName {
    std::string name = e2e::unique_name("e2e");
    ~BusName() { shm_unlink(("/xr71-bus-" + name).c_str()); }
};

// A: setup m 0 (own ID) and t 7 (the initiator), then target mode.
void start_target(PtyChild& a) {
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(a.wait_for(ANY_PROMPT)) << a.screen();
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
    ASSERT_TRUE(a.wait_for(ANY_PROMPT, mark)) << a.screen();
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
    ASSERT_TRUE(b.wait_for(ANY_PROMPT)) << b.screen();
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
    ASSERT_TRUE(b.wait_for(ANY_PROMPT, *ended)) << b.screen().substr(*ended);
    // Nobody answers at ID 0 any more: the next command's selection times out.
    const size_t next = b.screen().size();
    b.type("e00\n");
    ASSERT_TRUE(b.wait_for("Timeout", next, 5s)) << b.screen().substr(next);
    b.type(" ");
    ASSERT_TRUE(b.wait_for(ANY_PROMPT, next)) << b.screen().substr(next);
    b.type("q");
    const auto b_status = b.wait_exit();
    ASSERT_TRUE(b_status);
    EXPECT_TRUE(WIFEXITED(*b_status) && WEXITSTATUS(*b_status) == 0);
}

// From a report of target mode's ("hit any key to continue") back to target mode.
void back_to_target_mode(PtyChild& a, size_t from) {
    a.type(" ");
    const auto back = a.wait_for("hit any key to return to main menu", from, 5s);
    if (back) a.type(" ");
    ASSERT_TRUE(a.wait_for(ANY_PROMPT, back ? *back : from, 5s)) << a.screen().substr(from);
    const size_t menu = a.screen().size();
    a.type("t");
    ASSERT_TRUE(a.wait_for("hit any key to Exit", menu, 5s)) << a.screen().substr(menu);
}

// B dies (kill -9) while its loop reads and writes through A in target mode.
// A is judged by what it shows with no key pressed for it: inside a command
// the step in flight reports the initiator gone at once (in whatever phase:
// selection, data, STATUS, MESSAGE IN), and between two commands A just
// waits for the next selection.  Either way the bus is free: a new B's command is served.
TEST(SharedBusTwoProcesses, TheInitiatorKilledWhileReadingEndsTargetModesWaitWithoutAKey) {
    BusName bus;
    PtyChild a({"--bus=" + bus.name});
    start_target(a);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t start = a.screen().size();
        PtyChild b({"--bus=" + bus.name});
        ASSERT_TRUE(b.started());
        ASSERT_TRUE(b.wait_for(ANY_PROMPT)) << b.screen();
        b.type("l");
        ASSERT_TRUE(a.wait_for("number IO's =", start, 10s)) << a.screen().substr(start);
        usleep((150 + 70 * round) * 1000);  // well inside the loop
        b.signal(SIGKILL);
        const auto b_status = b.wait_exit(5s);
        ASSERT_TRUE(b_status);
        EXPECT_TRUE(WIFSIGNALED(*b_status));
        const size_t mark = a.screen().size();
        const auto reported = a.wait_for("hit any key to continue", mark, 3s);
        if (reported) {
            // The step in flight fails, or (B gone while A answered its
            // selection) target mode reports the disconnect interrupt.
            const std::string report = a.screen().substr(mark, *reported - mark);
            EXPECT_TRUE(report.find("ERROR") != std::string::npos ||
                        report.find("Interrupt detected, but not Selection") != std::string::npos)
                << a.screen().substr(mark);
            back_to_target_mode(a, *reported);
        } else {
            EXPECT_EQ(a.screen().find("ERROR", mark), std::string::npos) << a.screen().substr(mark);
        }
        // A new B at once: its command is served.
        const size_t served_from = a.screen().size();
        e2e::PipedRun next = e2e::run_piped({"--bus=" + bus.name}, "e00\n q", 20s);
        EXPECT_EQ(exit_code(next), 0) << next.err;
        EXPECT_NE(next.out.find("Test Unit Ready Command"), std::string::npos) << next.out;
        EXPECT_EQ(next.out.find("Timeout"), std::string::npos) << next.out;
        EXPECT_EQ(next.out.find("ERROR"), std::string::npos) << next.out;
        EXPECT_TRUE(a.wait_for("Test Unit Ready", served_from, 5s)) << a.screen().substr(served_from);
    }
    a.type("x");
    const size_t mark = a.screen().size();
    ASSERT_TRUE(a.wait_for(ANY_PROMPT, mark)) << a.screen().substr(mark);
    a.type("q");
    const auto a_status = a.wait_exit();
    ASSERT_TRUE(a_status);
    EXPECT_TRUE(WIFEXITED(*a_status) && WEXITSTATUS(*a_status) == 0);
}

// A copy that has run no bus command yet resets the bus: target mode sees it.
TEST(SharedBusTwoProcesses, AResetFromAFreshCopyReachesTargetMode) {
    BusName bus;
    PtyChild a({"--bus=" + bus.name});
    start_target(a);
    const size_t mark = a.screen().size();
    e2e::PipedRun b = e2e::run_piped({"--bus=" + bus.name}, "R", 10s);
    EXPECT_TRUE(b.status) << b.out;
    EXPECT_TRUE(a.wait_for(" SCSI Reset Detected", mark, 5s)) << a.screen().substr(mark);
}

// A third copy sets A's chip ID and runs Test Unit Ready: one line names the
// clash, its selection times out, and A and B go on undisturbed.
TEST(SharedBusTwoProcesses, AChipIdClashIsToldAndDisturbsNobody) {
    BusName bus;
    PtyChild a({"--bus=" + bus.name});
    start_target(a);
    PtyChild b({"--bus=" + bus.name});
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(b.wait_for(ANY_PROMPT)) << b.screen();
    const size_t a_mark = a.screen().size();

    e2e::PipedRun c = e2e::run_piped({"--bus=" + bus.name}, "sm0\nt7\nqe00\n q", 20s);
    EXPECT_EQ(exit_code(c), 0) << c.err;
    const std::string clash =
        "the chip's ID clashes: SCSI ID 0 on bus " + bus.name + " is in use by process " + std::to_string(a.pid());
    EXPECT_NE(c.err.find(clash), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find(clash), c.err.rfind(clash)) << "said once:\n" << c.err;
    EXPECT_NE(c.out.find("Timeout"), std::string::npos) << c.out;
    // A saw nothing of it (no selection, no reset) and still waits.
    EXPECT_FALSE(a.wait_for("\r\n", a_mark, 1s)) << a.screen().substr(a_mark);

    const size_t b_mark = b.screen().size();
    b.type("e00\n");
    const auto done = b.wait_for("Test Unit Ready Command", b_mark, 10s);
    ASSERT_TRUE(done) << b.screen().substr(b_mark);
    EXPECT_TRUE(a.wait_for("number IO's =        1 h", a_mark, 5s)) << a.screen().substr(a_mark);
    EXPECT_EQ(b.screen().find("Timeout", b_mark), std::string::npos) << b.screen().substr(b_mark);
}

// The bus's segment cut short under two live copies (truncate -s0), one in
// target mode and one idle at its menu: neither dies of a signal; each says
// what happened and goes on alone, its own disk still answering; a newcomer
// is told how to remove the broken segment; both quit as ever.
TEST(SharedBusTwoProcesses, ASegmentCutShortKillsNoCopyAndEachSaysSo) {
    BusName bus;
    PtyChild a({"--bus=" + bus.name});
    start_target(a);
    PtyChild b({"--bus=" + bus.name, "--disk", "--disk-id=2"});
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(b.wait_for(ANY_PROMPT)) << b.screen();
    const size_t a_mark = a.screen().size(), b_mark = b.screen().size();
    const std::string file = "/dev/shm/xr71-bus-" + bus.name;
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);

    const std::string said = "xr71: bus " + bus.name + ": its shared memory (" + file +
                             ") was cut short by another program: this copy has left the bus and goes on alone";
    EXPECT_TRUE(a.wait_for(said, a_mark, 10s)) << a.screen().substr(a_mark);
    EXPECT_TRUE(b.wait_for(said, b_mark, 10s)) << b.screen().substr(b_mark);

    e2e::PipedRun c = e2e::run_piped({"--bus=" + bus.name}, "q", 10s);
    EXPECT_EQ(exit_code(c), 2) << c.err;
    EXPECT_NE(c.err.find("is not an xr71 bus of this version (0 bytes"), std::string::npos) << c.err;
    EXPECT_NE(c.err.find("remove it: rm " + file), std::string::npos) << c.err;

    // B's own disk at ID 2 still answers B's Test Unit Ready.
    const size_t tur_mark = b.screen().size();
    b.type("st2\nqe00\n");
    const auto tur = b.wait_for("Test Unit Ready Command", tur_mark, 10s);
    ASSERT_TRUE(tur) << b.screen().substr(tur_mark);
    EXPECT_TRUE(b.wait_for("hit any key to return to main menu", *tur, 10s)) << b.screen().substr(*tur);
    EXPECT_EQ(b.screen().find("Timeout", *tur), std::string::npos) << b.screen().substr(*tur);
    b.type(" q");
    std::optional<int> b_status = b.wait_exit(10s);
    ASSERT_TRUE(b_status) << b.screen().substr(tur_mark);
    EXPECT_TRUE(WIFEXITED(*b_status) && WEXITSTATUS(*b_status) == 0) << "wait status " << *b_status;

    a.type("x");
    ASSERT_TRUE(a.wait_for(ANY_PROMPT, a_mark, 10s)) << a.screen().substr(a_mark);
    a.type("q");
    std::optional<int> a_status = a.wait_exit(10s);
    ASSERT_TRUE(a_status);
    EXPECT_TRUE(WIFEXITED(*a_status) && WEXITSTATUS(*a_status) == 0) << "wait status " << *a_status;
}

}  // namespace

namespace {

// A copy ended by a signal at its menu still does what it would at q: as the
// bus's last copy it leaves and removes the segment, and its trace holds
// what it had written (the line that says whose exchanges it records).
TEST(SharedBusOneProcess, EndedByASignalTheLastCopyRemovesTheBusAndItsTraceIsWritten) {
    BusName bus;
    const std::string trace = ::testing::TempDir() + e2e::unique_name("signal") + ".trace";
    const std::string file = "/dev/shm/xr71-bus-" + bus.name;
    PtyChild a({"--bus=" + bus.name, "--trace=" + trace});
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(a.wait_for(ANY_PROMPT)) << a.screen();
    ASSERT_EQ(::access(file.c_str(), F_OK), 0) << file;
    a.signal(SIGTERM);
    const auto status = a.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status;
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << file << " is still there";
    EXPECT_NE(e2e::read_file(trace).find("bus " + bus.name + ": this trace records the exchanges of this copy's"),
              std::string::npos)
        << e2e::read_file(trace);
    std::remove(trace.c_str());
}

}  // namespace
