// The bus trace of a whole run: what a protocol analyzer on the cable shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e/child.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

TEST(TraceOfARun, AFileThatCannotBeWrittenIsABadSetting) {
    e2e::PipedRun run = e2e::run_piped({"--trace=/nonexistent-dir/trace.txt"}, "q");
    ASSERT_TRUE(run.status.has_value());
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 2);
    EXPECT_NE(run.err.find("--trace"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

}  // namespace
