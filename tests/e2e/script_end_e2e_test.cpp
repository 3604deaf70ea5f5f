// Keys from a pipe: a script that has ended, or whose next key no wait of
// the running step will ever take, ends the run; a pipe that stays open
// keeps it going for as long as it stays open.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/e2e/child.h"

namespace {

using e2e::exited_with;

using namespace std::chrono_literals;
using e2e::PipedOptions;
using e2e::PipedRun;

// Keys a careless typist might send, without q (which would quit at the
// menu): the same for a seed on every run.
std::string junk(uint32_t seed, size_t n) {
    static const std::string keys = "abcdefgijlrRstx4 0123456789\n\n@{}ynANE";
    std::string s;
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t k = 0; k < n; ++k) {
        x = x * 1103515245u + 12345u;
        s += keys[(x >> 16) % keys.size()];
    }
    return s;
}

// A loop step (read/write, sync test, the automatic test) followed by keys
// that only a read takes, or by nothing: the run ends with the end-of-input
// status within seconds, and says why.
TEST(FiniteScript, EndsWhenNoWaitOfTheRunningStepWillTakeItsKeys) {
    struct Case {
        std::string name, script;
    };
    std::vector<Case> cases = {{"lq", "lq"}, {"gq", "gq"}, {"4q", "4q"}, {"l12", "l12\n"}, {"4", "4"}};
    std::string fours;
    while (fours.size() < 1000) fours += "4\n";
    cases.push_back({"yes 4 | head -c 1000", fours.substr(0, 1000)});
    for (uint32_t seed = 1; seed <= 8; ++seed) cases.push_back({"junk " + std::to_string(seed), junk(seed, 300)});
    for (const Case& c : cases) {
        PipedRun run = e2e::run_piped({}, c.script, 60s);
        EXPECT_TRUE(exited_with(run.status, 3)) << c.name << "\n" << run.err;
        EXPECT_NE(run.err.find("xr71: end of input"), std::string::npos) << c.name << "\n" << run.err;
        EXPECT_LT(run.out.size(), 20u << 20) << c.name << ": the screen grew without bound";
    }
}

// A key pressed during a wait after some polls still ends the automatic
// test where the script says (q answers its pause), and the menu takes the
// next key.
TEST(FiniteScript, ADelayedKeyStillEndsTheAutomaticTestAfterItsPasses) {
    PipedRun run = e2e::run_piped({}, "4@{300000000}xqq", 120s);
    EXPECT_TRUE(exited_with(run.status, 0)) << run.err;
    EXPECT_NE(run.out.find("pass count      =            2 d"), std::string::npos) << run.out.substr(0, 2000);
}

// The last pass count the output shows in its first `length` bytes, or -1.
long last_pass_count(const std::string& out, size_t length) {
    static const std::regex count("pass count      = +(\\d+) d");
    long last = -1;
    const std::string head = out.substr(0, length);
    for (auto it = std::sregex_iterator(head.begin(), head.end(), count); it != std::sregex_iterator(); ++it)
        last = std::stol((*it)[1]);
    return last;
}

// (printf 4; sleep ...) | xr71: the automatic test runs pass after pass for
// as long as the pipe stays open, as it does on a terminal; it never stops
// to wait for the pipe between two passes.
TEST(OpenPipe, TheAutomaticTestRunsOnEverySecondWhileThePipeStaysOpen) {
    std::vector<size_t> lengths;
    PipedOptions options;
    options.timeout = 11s;
    options.hold_input = true;
    options.output_each_second = &lengths;
    PipedRun run = e2e::run_piped({}, "4", options);
    EXPECT_FALSE(run.status) << "ended on its own: " << run.err;  // killed at the time-out
    ASSERT_GE(lengths.size(), 10u);
    long before = last_pass_count(run.out, lengths[0]);
    for (size_t k = 1; k < lengths.size(); ++k) {
        const long now = last_pass_count(run.out, lengths[k]);
        EXPECT_GT(now, before) << "second " << k << ": the pass count stood at " << now;
        before = now;
    }
}

// (printf l; sleep ...) | xr71 --trace=FIFO: the read/write loop goes on
// pass after pass while the pipe stays open with nothing more in it; the
// trace, read from the FIFO as it comes, grows every second.  (The loop
// prints nothing of its own: its commands on the cable are what it shows.)
TEST(OpenPipe, TheReadWriteLoopRunsOnEverySecondWhileThePipeStaysOpen) {
    char dir[] = "/tmp/xr71-openpipe-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string fifo = std::string(dir) + "/trace.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(in[0]);
        close(in[1]);
        close(null);
        setsid();
        const std::string trace = "--trace=" + fifo;
        // The loop's trace grows some 200 MB a second: no bound, or the
        // file would stop at the default one before the test does.
        execl(XR71_BINARY, XR71_BINARY, trace.c_str(), "--trace-limit=0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    ASSERT_EQ(::write(in[1], "l", 1), 1);  // and the pipe stays open
    const int reader = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    std::vector<size_t> per_second;
    char buf[65536];
    for (int second = 0; second < 6; ++second) {
        size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{reader, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(reader, buf, sizeof buf);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        per_second.push_back(got);
    }
    kill(pid, SIGTERM);
    close(reader);
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    unlink(fifo.c_str());
    rmdir(dir);
    for (size_t k = 1; k < per_second.size(); ++k)
        EXPECT_GT(per_second[k], 0u) << "second " << k << ": the loop stood still (the trace did not grow)";
}

}  // namespace
