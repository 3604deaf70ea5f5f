// Capture files as a capture tool keeps them: bounded in size, ending on a
// whole line, and holding what is on the cable within a second while the
// bench waits, at its menu or for a reselection that never comes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/e2e/child.h"
#include "support/e2e/fed_child.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `text`, and `then` after it, in the file before `deadline`.
bool file_shows(const std::string& path, const std::string& text, const std::string& then, Clock::time_point deadline) {
    for (;;) {
        const std::string f = e2e::read_file(path);
        const size_t at = f.find(text);
        if (at != std::string::npos && f.find(then, at) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// The disk in copy A disconnects and never reselects; A sits at its menu,
// B waits for the reselection.  A's trace shows the disconnection while it
// sits there; A killed, B's trace shows it within a second while B waits;
// B ended by a signal leaves its trace on a whole line.
TEST(CaptureFiles, WhatIsOnTheCableReachesTheFileWithinASecondWhileTheBenchWaits) {
    const std::string bus = e2e::unique_name("capture");
    const std::string trace_a = "/tmp/xr71-" + bus + "-a.trace", trace_b = "/tmp/xr71-" + bus + "-b.trace";
    struct Cleanup {
        std::string a, b, bus;
        ~Cleanup() {
            std::remove(a.c_str());
            std::remove(b.c_str());
            shm_unlink(("/xr71-bus-" + bus).c_str());
        }
    } cleanup{trace_a, trace_b, bus};

    e2e::FedChild a(
        {"--bus=" + bus, "--disk", "--disk-disconnect=always", "--disk-hang=reselect", "--trace=" + trace_a});
    ASSERT_TRUE(a.started());
    a.type("sm6\nq");  // A's chip off the initiator's ID, then its menu
    std::this_thread::sleep_for(300ms);
    e2e::FedChild b({"--bus=" + bus, "--trace=" + trace_b});
    ASSERT_TRUE(b.started());
    b.type("e0a\n");  // a Write(6): selection, disconnection, a wait that nothing ends
    EXPECT_TRUE(file_shows(trace_a, "DISCONNECT", "BUS FREE", Clock::now() + 5s)) << "the copy at its menu:\n"
                                                                                  << e2e::read_file(trace_a);
    std::this_thread::sleep_for(200ms);
    a.signal(SIGKILL);
    const auto killed = Clock::now();
    EXPECT_TRUE(file_shows(trace_b, "DISCONNECT", "BUS FREE", killed + 1s)) << "the waiting initiator's trace:\n"
                                                                            << e2e::read_file(trace_b);
    EXPECT_TRUE(b.running()) << "the initiator still waits";
    b.signal(SIGTERM);
    const auto status = b.wait_exit(5s);
    ASSERT_TRUE(status && WIFSIGNALED(*status) || (status && WIFEXITED(*status))) << "B did not end";
    const std::string tb = e2e::read_file(trace_b);
    ASSERT_FALSE(tb.empty());
    EXPECT_EQ(tb.back(), '\n') << "a trace ended by a signal ends on a whole line";
}

// The automatic test with small bounds: neither file passes its bound, both
// end on a whole line, standard error says so once for each, and the
// waveform that is kept still decodes.
TEST(CaptureFiles, ABoundStopsEachFileOnAWholeLineAndSaysSoOnce) {
    const std::string base = "/tmp/xr71-capture-bound-" + std::to_string(getpid());
    const std::string trace = base + ".trace", vcd = base + ".vcd";
    e2e::PipedOptions o;
    o.timeout = 30s;
    o.hold_input = true;
    o.stop_at = "Period = 0800";  // well into the synchronous test, both bounds long reached
    e2e::PipedRun run =
        e2e::run_piped({"--trace=" + trace, "--trace-limit=4k", "--vcd=" + vcd, "--vcd-limit=256k"}, "4", o);
    const std::string t = e2e::read_file(trace), v = e2e::read_file(vcd);
    const std::string decoded = [&] {
        std::string out;
        std::string cmd = "sigrok-cli -I vcd:compress=1000 -i '" + vcd + "' -P parallel:clk=ACK";
        for (int k = 0; k < 8; ++k) cmd += ":d" + std::to_string(k) + "=DB" + std::to_string(k);
        cmd += " 2>/dev/null";
        if (std::FILE* p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
            pclose(p);
        }
        return out;
    }();
    std::remove(trace.c_str());
    std::remove(vcd.c_str());
    ASSERT_TRUE(run.status.has_value()) << run.err;
    EXPECT_TRUE(t.size() <= 4 * 1024 && t.size() > 3 * 1024) << t.size();
    EXPECT_TRUE(v.size() <= 256 * 1024 && v.size() > 250 * 1024) << v.size();
    ASSERT_FALSE(t.empty());
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(t.back(), '\n');
    EXPECT_EQ(v.back(), '\n');
    EXPECT_EQ(e2e::count_of(run.err, "--trace=" + trace + ": the trace reached its limit of 4096 bytes"), 1u)
        << run.err;
    EXPECT_EQ(e2e::count_of(run.err, "--vcd=" + vcd + ": the waveform reached its limit of 262144 bytes"), 1u)
        << run.err;
    EXPECT_GT(e2e::count_of(decoded, "parallel-1: "), 500u) << "what the waveform holds decodes";
}

}  // namespace
