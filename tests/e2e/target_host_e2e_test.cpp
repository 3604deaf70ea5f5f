// Target mode from the main menu, driven by the scripted host on the bus.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/e2e/child.h"

namespace {

using e2e::exit_code;

TEST(TargetModeFromTheMenu, ServesTheHostsCommandsAndCountsThem) {
    const std::string trace_path = "/tmp/xr71-target-e2e-" + std::to_string(getpid()) + ".txt";
    const std::string script =
        "tur; write6 lba=0 blocks=3 data=inc:7; read6 lba=40 blocks=3; sense 18 key=5; "
        "read10 lba=1 blocks=1 data=any; sdtr period=50 offset=8; read6 lba=2 blocks=3";
    // t: target mode; a key well after the host's last command ends it; q quits.
    e2e::PipedRun run = e2e::run_piped({"--host=6:7:" + script, "--trace=" + trace_path}, "t@{4000000}xq");
    std::ifstream in(trace_path);
    std::stringstream trace;
    trace << in.rdbuf();
    std::remove(trace_path.c_str());

    EXPECT_EQ(exit_code(run), 0) << run.err;
    // Seven commands got their status phase; the SDTR is answered without one.
    EXPECT_NE(run.out.find("\rnumber IO's =        6 h               6 d"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("number IO's =        7 h"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nTest Unit Ready"), std::string::npos);
    EXPECT_NE(run.err.find("host 6 -> target 7: 7 commands, 7 passed, 0 failed"), std::string::npos) << run.err;
    // The host's verdicts stand in the trace among the bus events.
    EXPECT_NE(trace.str().find("host 6: 3 read6 lba=40 blocks=3: GOOD, 1536 bytes: pass"), std::string::npos)
        << trace.str();
    EXPECT_NE(trace.str().find("SELECTION WITH ATN  6 -> 7"), std::string::npos);
}

TEST(TargetModeFromTheMenu, HostAndDiskOnOneIdIsABadSetting) {
    e2e::PipedRun run = e2e::run_piped({"--host=0:7:tur"}, "q");
    EXPECT_EQ(exit_code(run), 2);
    EXPECT_NE(run.err.find("--host-id: ID 0 is the disk's"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// A command is served as what it is: a Write(10) whose block address ends
// in AA takes its data (the read after it gets them back); lengths of 0 as
// SCSI-2 reads them: Read(6)/Write(6) 256 blocks (the whole buffer at 128
// bytes a block), Read(10) no data and GOOD.
TEST(TargetModeFromTheMenu, CommandsServedAsWhatTheyAreWithTheirLengths) {
    const std::string script =
        "write10 lba=0xAA blocks=1 data=inc:5; read10 lba=0 blocks=1; read10 blocks=0 data=any; "
        "write6 blocks=256 data=random:9; read6 blocks=256";
    e2e::PipedRun run = e2e::run_piped({"--host=6:7:" + script, "--host-block-size=128"}, "sb128\n3\nqt@{8000000}xq");
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(run.out.find("QTV"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("host 6 -> target 7: 5 commands, 5 passed, 0 failed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("2 read10 lba=0 blocks=1: GOOD, 128 bytes: pass"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("3 read10 blocks=0 data=any: GOOD: pass"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("5 read6 blocks=256: GOOD, 32768 bytes: pass"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("\rnumber IO's =        5 h               5 d"), std::string::npos) << run.out;
}

}  // namespace
