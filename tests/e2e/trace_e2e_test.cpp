// The bus trace of a whole run: what a protocol analyzer on the cable shows.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/e2e/child.h"

namespace {

using e2e::read_file;

// Finds each of `events` in `trace`, in this order; returns the first missing.
std::string first_missing(const std::string& trace, const std::vector<std::string>& events) {
    size_t at = 0;
    for (const std::string& e : events) {
        size_t p = trace.find(e, at);
        if (p == std::string::npos) return e;
        at = p + e.size();
    }
    return "";
}

TEST(TraceOfARun, ReadWithDisconnectPrivilegeShowsTheWholeConversation) {
    std::string path = "/tmp/xr71-trace-e2e-" + std::to_string(getpid()) + ".txt";
    // Setup: identify message C0 (disconnect allowed); then a Read(6) from the
    // SCSI command menu; a key for the pause; quit.
    e2e::PipedRun run = e2e::run_piped({"--trace=" + path}, "sic0\nqe08\n q");
    ASSERT_TRUE(run.status.has_value());
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.err;
    std::string trace = read_file(path);
    std::remove(path.c_str());
    EXPECT_EQ(first_missing(trace, {"ARBITRATION  ID 7", "SELECTION WITH ATN  7 -> 0",
                                    "MESSAGE OUT  C0  IDENTIFY LUN 0, disconnect allowed",
                                    "COMMAND  08 00 01 00 03 00  READ(6) LUN 0 LBA 256",
                                    "MESSAGE IN  02 04  SAVE DATA POINTER; DISCONNECT", "BUS FREE",
                                    "RESELECTION  0 -> 7", "MESSAGE IN  80  IDENTIFY", "DATA IN  1536 bytes",
                                    "STATUS  00  GOOD", "MESSAGE IN  00  COMMAND COMPLETE", "BUS FREE"}),
              "")
        << trace;
}

// The trace is written through a buffer of its own; it reaches the file
// whenever the terminal's output does, so what the screen shows is in the
// file too while the bench waits for a key.
TEST(TraceOfARun, OnATerminalTheFileHoldsTheCommandWhileTheBenchWaitsForAKey) {
    const std::string path = "/tmp/xr71-trace-e2e-wait-" + std::to_string(getpid()) + ".txt";
    e2e::PtyChild child({"--trace=" + path});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_for(e2e::MENU_PROMPT)) << child.screen();
    const size_t mark = child.screen().size();
    child.type("e08\n");
    ASSERT_TRUE(child.wait_for("hit any key to return to main menu", mark)) << child.screen().substr(mark);
    const std::string trace = read_file(path);
    child.type(" q");
    EXPECT_TRUE(child.wait_exit().has_value()) << child.screen().substr(mark);
    std::remove(path.c_str());
    EXPECT_EQ(first_missing(trace, {"SELECTION WITH ATN  7 -> 0", "COMMAND  08 00 01 00 03 00  READ(6)",
                                    "DATA IN  1536 bytes", "STATUS  00  GOOD", "BUS FREE"}),
              "")
        << trace;
}

// Fed from a pipe that stays open, the same: the command runs without
// waiting for more input, and what standard output shows of it is in the
// file too while the bench waits for its next key.
TEST(TraceOfARun, FedFromAnOpenPipeTheFileHoldsTheCommandWhileTheBenchWaitsForAKey) {
    const std::string path = "/tmp/xr71-trace-e2e-pipe-" + std::to_string(getpid()) + ".txt";
    std::string trace;
    e2e::PipedOptions options;
    options.stop_at = "hit any key to return to main menu";
    options.hold_input = true;
    options.while_stopped = [&] { trace = read_file(path); };
    e2e::PipedRun run = e2e::run_piped({"--trace=" + path}, "e08\n", options);
    std::remove(path.c_str());
    ASSERT_TRUE(run.status.has_value());
    ASSERT_NE(run.out.find("hit any key to return to main menu"), std::string::npos) << run.out;
    EXPECT_EQ(first_missing(trace, {"SELECTION WITH ATN  7 -> 0", "COMMAND  08 00 01 00 03 00  READ(6)",
                                    "DATA IN  1536 bytes", "STATUS  00  GOOD"}),
              "")
        << trace;
}

// A run ended by a signal leaves its trace complete up to the signal.
TEST(TraceOfARun, ARunEndedBySigtermKeepsWhatWasTraced) {
    const std::string path = "/tmp/xr71-trace-e2e-term-" + std::to_string(getpid()) + ".txt";
    // Target mode serves the host's command; SIGTERM once the screen says so
    // (the key that would end target mode comes far later).
    e2e::PipedRun run = e2e::run_piped({"--host=6:7:tur", "--trace=" + path}, "t@{1000000000000}x",
                                       e2e::DEFAULT_TIMEOUT, "Test Unit Ready");
    const std::string trace = read_file(path);
    std::remove(path.c_str());
    ASSERT_TRUE(run.status.has_value());
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 128 + SIGTERM) << *run.status;
    EXPECT_EQ(first_missing(trace, {"ARBITRATION  ID 6", "SELECTION WITH ATN  6 -> 7", "MESSAGE OUT  80"}), "")
        << trace;
}

TEST(TraceOfARun, AFileThatCannotBeWrittenIsABadSetting) {
    e2e::PipedRun run = e2e::run_piped({"--trace=/nonexistent-dir/trace.txt"}, "q");
    ASSERT_TRUE(run.status.has_value());
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 2);
    EXPECT_NE(run.err.find("--trace"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

}  // namespace
