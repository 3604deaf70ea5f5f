// Two benches on one named bus: A's chip in target mode at ID 0, B's the
// initiator at ID 7.  B's automatic test against A, a synchronous agreement
// made from B's SCSI command menu and used by the transfers after it, and
// the QTV test with both sides waiting for their operator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e/child.h"

namespace {

using e2e::count_of;
using e2e::exited_with;
using e2e::read_file;

using e2e::PtyChild;
using namespace std::chrono_literals;

using e2e::ANY_PROMPT;
const char* const TARGET_WAITING = "hit any key to Exit";

// The bus's name and the trace files are removed at the end, whatever happened.
struct Scratch {
    std::string bus = e2e::unique_name("h12-");
    std::string trace_a = "/tmp/xr71-" + bus + "-a.trace";
    std::string trace_b = "/tmp/xr71-" + bus + "-b.trace";
    std::string cable_a = "/tmp/xr71-" + bus + "-a.cable";  // the bus traces (--trace)
    std::string cable_b = "/tmp/xr71-" + bus + "-b.cable";
    ~Scratch() {
        shm_unlink(("/xr71-bus-" + bus).c_str());
        unlink(trace_a.c_str());
        unlink(trace_b.c_str());
        unlink(cable_a.c_str());
        unlink(cable_b.c_str());
    }
};

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// A: own ID 0, the initiator at 7, then the extra setup keys, then target mode.
void start_target(PtyChild& a, const std::string& extra_setup = "") {
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(a.wait_for(ANY_PROMPT)) << a.screen();
    a.type("sm0\nt7\n" + extra_setup + "qt");
    ASSERT_TRUE(a.wait_for(TARGET_WAITING)) << a.screen();
}

// A key ends target mode while it waits for a selection; then quit.
void stop_target(PtyChild& a) {
    const size_t mark = a.screen().size();
    a.type("x");
    ASSERT_TRUE(a.wait_for(ANY_PROMPT, mark)) << a.screen().substr(mark);
    a.type("q");
    EXPECT_TRUE(exited_with(a.wait_exit(), 0)) << a.screen().substr(mark);
}

// Whether the file comes to hold `text` at least `times` times within `timeout`.
bool file_shows(const std::string& path, const std::string& text, size_t times = 1,
                std::chrono::milliseconds timeout = 15s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (count_of(read_file(path), text) >= times) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        usleep(10'000);
    }
}

// ---------------------------------------------------------------------------
// The automatic test against the other bench in target mode.

// A as a piped script in the background, its output to a file; killed at the
// end (its own key lies far beyond the test).
class BackgroundTarget {
public:
    // With keep_input_open, A's standard input stays open after the script
    // (a pipe that has nothing more yet) until A is killed.
    BackgroundTarget(const std::vector<std::string>& args, const std::string& script, const std::string& out_path,
                     bool keep_input_open = false) {
        int in[2];
        if (pipe(in) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) dup2(out, 1);
            close(in[0]);
            close(in[1]);
            std::vector<char*> argv{const_cast<char*>(XR71_BINARY)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(XR71_BINARY, argv.data());
            _exit(127);
        }
        close(in[0]);
        if (pid_ > 0) {
            const ssize_t n = write(in[1], script.data(), script.size());
            (void)n;
        }
        if (keep_input_open) input_ = in[1];
        else close(in[1]);
    }
    ~BackgroundTarget() {
        if (input_ >= 0) close(input_);
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool started() const { return pid_ > 0; }
    // Whether A is still running (it has not ended on an error of its own).
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

struct AutoCase {
    const char* name;
    int target_offset;      // A's synchronous offset
    const char* part_code;  // "" for the default chip (25 MHz)
    const char* first_sweep_period;
    size_t misaligned_sweeps;  // per twelve passes
    bool traced = false;       // both copies write a bus trace (the slow target)
};

class AutomaticTestAgainstTarget : public ::testing::TestWithParam<AutoCase> {};

std::string around_first_error(const std::string& out) {
    const size_t at = out.find("ERROR");
    const size_t from = at == std::string::npos ? 0 : (at > 1500 ? at - 1500 : 0);
    return out.substr(from, 3000);
}

TEST_P(AutomaticTestAgainstTarget, TwelvePassesThroughEverySettingWithoutAFailure) {
    const AutoCase& c = GetParam();
    Scratch s;
    std::vector<std::string> args{"--bus=" + s.bus};
    if (*c.part_code) args.push_back(std::string("--part-code=") + c.part_code);
    std::vector<std::string> a_args = args, b_args = args;
    if (c.traced) {
        a_args.push_back("--trace=" + s.cable_a);
        b_args.push_back("--trace=" + s.cable_b);
    }
    BackgroundTarget a(a_args, "sm0\nt7\no" + std::to_string(c.target_offset) + "\nqt@{400000000000}xq", s.trace_a);
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(file_shows(s.trace_a, TARGET_WAITING)) << "A did not reach target mode:\n" << read_file(s.trace_a);

    // B from a pipe, ended (SIGTERM) as soon as the thirteenth pass begins:
    // the twelve passes before it are judged.  B is held (SIGSTOP) while A's
    // output is taken: by then B may be in the middle of its next command, and
    // its end would show in A as the initiator gone, which is no fault of the
    // twelve passes.
    const std::string thirteenth_header = "pass count      =           12 d";
    e2e::PipedOptions b_options;
    b_options.timeout = 280s;
    b_options.stop_at = thirteenth_header;
    std::string a_out;
    bool a_running = false;
    b_options.while_stopped = [&] {
        a_running = a.running();
        a_out = read_file(s.trace_a);
    };
    e2e::PipedRun b = e2e::run_piped(b_args, "4@{250000000000}qq", b_options);
    ASSERT_TRUE(exited_with(b.status, 128 + SIGTERM))
        << (b.status ? *b.status : -1) << b.err << around_first_error(b.out);
    const size_t thirteenth = b.out.find(thirteenth_header);
    ASSERT_NE(thirteenth, std::string::npos) << around_first_error(b.out);
    const std::string run = b.out.substr(0, thirteenth);

    EXPECT_EQ(run.find("FAIL"), std::string::npos) << around_first_error(run);
    EXPECT_EQ(run.find("ERROR"), std::string::npos) << around_first_error(run);
    EXPECT_EQ(run.find("failed"), std::string::npos) << around_first_error(run);
    EXPECT_EQ(run.find("space bar to continue"), std::string::npos) << around_first_error(run);
    // Twelve passes: the first with the setup's ATN (yes), then the cycle
    // yes, no, yes, no, yes, no, ...; each step passed in every pass.
    EXPECT_EQ(count_of(run, "Select with ATN = Yes"), 7u);
    EXPECT_EQ(count_of(run, "Select with ATN = No"), 5u);
    EXPECT_EQ(count_of(run, "Testing FIFO ............................. pass"), 12u);
    EXPECT_EQ(count_of(run, "Initiator Asynchronous test .............. pass"), 12u);
    EXPECT_EQ(count_of(run, "DMA the CDB Test ......................... pass"), 12u);
    EXPECT_EQ(count_of(run, "Misaligned Scatter/Gather ...."), c.misaligned_sweeps);
    // A sweep's verdict overwrites its last progress field.
    const std::string sweep_pass =
        std::string(27, '\b') + std::string(26, ' ') + std::string(27, '\b') + "............ pass";
    EXPECT_EQ(count_of(run, sweep_pass), 12u + c.misaligned_sweeps) << "every sweep ends in a pass";
    EXPECT_NE(run.find(std::string("Initiator Synchronous test ...") + std::string(28, ' ') + std::string(28, '\b') +
                       " Period = " + c.first_sweep_period + "  Offset = "),
              std::string::npos)
        << "the sweep starts at " << c.first_sweep_period << " ns";

    // A served every command of the passes and still waited for the next.
    EXPECT_TRUE(a_running);
    EXPECT_NE(a_out.find("hit any key to Exit"), std::string::npos) << a_out.substr(0, 2000);
    EXPECT_EQ(a_out.find("ERROR"), std::string::npos) << around_first_error(a_out);
    EXPECT_EQ(a_out.find("Interrupt detected"), std::string::npos) << around_first_error(a_out);
    if (c.traced) {
        for (const std::string* path : {&s.cable_a, &s.cable_b}) {
            const std::string cable = read_file(*path);
            EXPECT_NE(cable.find("WRITE(6)"), std::string::npos) << *path;
            EXPECT_EQ(cable.find("short CDB"), std::string::npos) << *path << ":\n" << cable.substr(0, 3000);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TargetSettings, AutomaticTestAgainstTarget,
                         ::testing::Values(AutoCase{"Offset0", 0, "", "1000", 0},
                                           AutoCase{"Offset15", 15, "", "1000", 0},
                                           AutoCase{"FastClockOffset15", 15, "0x11", "0875", 12},
                                           AutoCase{"TracedOffset0", 0, "", "1000", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// SDTR from B's SCSI command menu: B offers 15, A is set up for 8; the
// agreed offset is A's, and the transfers that follow run synchronously on
// both sides of the cable.

// B's Test Unit Ready from its SCSI command menu, answered by the other copy.
void expect_test_unit_ready_answered(const std::string& bus) {
    e2e::PipedRun b = e2e::run_piped({"--bus=" + bus}, "e00\n q");
    EXPECT_TRUE(exited_with(b.status, 0)) << b.err;
    EXPECT_NE(b.out.find("Test Unit Ready Command"), std::string::npos) << b.out;
    EXPECT_EQ(b.out.find("Timeout"), std::string::npos) << b.out;
}

// A fed from a pipe that stays open with nothing more in it: in target mode
// its look for a key does not wait for the pipe, so it answers B at once.
TEST(TwoBenchesOpenPipe, TargetModeFedFromAnOpenPipeAnswersTheOtherCopy) {
    Scratch s;
    BackgroundTarget a({"--bus=" + s.bus}, "sm0\nt7\nqt", s.trace_a, true);
    ASSERT_TRUE(a.started());
    ASSERT_TRUE(file_shows(s.trace_a, TARGET_WAITING)) << read_file(s.trace_a);
    expect_test_unit_ready_answered(s.bus);
    EXPECT_TRUE(file_shows(s.trace_a, "number IO's =        1 h", 1, 5s)) << read_file(s.trace_a);
    EXPECT_TRUE(a.running());
}

// A copy with its disk on the bus, fed from a pipe that stays open, waits at
// its main menu for the next key: its disk answers the other copy meanwhile.
TEST(TwoBenchesOpenPipe, AtTheMenuItsDiskAnswersTheOtherCopy) {
    Scratch s;
    BackgroundTarget d({"--bus=" + s.bus, "--disk"}, "sm6\nq", s.trace_a, true);  // its chip at ID 6
    ASSERT_TRUE(d.started());
    ASSERT_TRUE(file_shows(s.trace_a, "Quit; exit this program", 2)) << read_file(s.trace_a);
    expect_test_unit_ready_answered(s.bus);
    EXPECT_TRUE(d.running());
}

TEST(TwoBenchesSynchronous, AgreementFromTheCommandMenuMakesTheNextTransfersSynchronous) {
    Scratch s;
    PtyChild a({"--bus=" + s.bus, "--trace=" + s.trace_a});
    start_target(a, "o8\n");

    // B: detail on, offset 15; SDTR; buffer incrementing, written; decrementing, read back; shown.
    const std::string keys = "svyo15\nqe50\n i00\ne0a\n d00\ne08\n bqq";
    e2e::PipedRun b = e2e::run_piped({"--bus=" + s.bus, "--trace=" + s.trace_b}, keys, 30s);
    ASSERT_TRUE(exited_with(b.status, 0)) << b.err << b.out;
    EXPECT_NE(b.out.find("Synchronous Offset Register set to: 8"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("50 ...Synchronous Negotiation... Synchronous"), std::string::npos) << b.out;
    const size_t commands = b.out.find(" ? 50");
    ASSERT_NE(commands, std::string::npos) << b.out;
    EXPECT_EQ(b.out.find("Timeout", commands), std::string::npos) << b.out;
    EXPECT_EQ(b.out.find("ERROR"), std::string::npos) << b.out;
    // What was written came back: the incrementing pattern, not the decrementing fill.
    EXPECT_NE(b.out.find("00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F"), std::string::npos)
        << "the buffer read back is not the one written:\n"
        << b.out;
    EXPECT_EQ(b.out.find("FF  FE  FD  FC"), std::string::npos) << b.out;

    stop_target(a);
    const std::string ta = read_file(s.trace_a);
    const std::string tb = read_file(s.trace_b);
    for (const std::string* t : {&ta, &tb}) {
        const std::string& trace = *t;
        const std::string side = t == &ta ? "target's trace" : "initiator's trace";
        // The SDTR answer carries A's offset 8.
        EXPECT_NE(trace.find("offset 8"), std::string::npos) << side << ":\n" << trace;
        const auto out = lines_with(trace, "DATA OUT");
        const auto in = lines_with(trace, "DATA IN");
        ASSERT_EQ(out.size(), 1u) << side << ":\n" << trace;
        ASSERT_EQ(in.size(), 1u) << side << ":\n" << trace;
        for (const auto& line : {out[0], in[0]}) {
            EXPECT_NE(line.find("1536 bytes"), std::string::npos) << side << ": " << line;
            EXPECT_NE(line.find("[synchronous]"), std::string::npos) << side << ": " << line;
            EXPECT_NE(line.find("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"), std::string::npos)
                << side << ": " << line;
        }
    }
}

// ---------------------------------------------------------------------------
// The QTV test: A sends three bytes of a read and waits for its operator;
// B's read waits for the rest; each side's wait ends at its own key.

TEST(TwoBenchesQtv, EachSideWaitsUntilItsOwnKeyIsPressed) {
    Scratch s;
    PtyChild a({"--bus=" + s.bus});
    start_target(a);
    PtyChild b({"--bus=" + s.bus});
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(b.wait_for(ANY_PROMPT)) << b.screen();
    const size_t b_mark = b.screen().size();
    const size_t a_mark = a.screen().size();
    b.type("a");

    ASSERT_TRUE(a.wait_for("\r\n\r\nQTV Testing\r\n\r\n", a_mark, 10s)) << a.screen().substr(a_mark);
    const auto b_doing = b.wait_for("\r\n\r\nDoing QTV Test...", b_mark, 10s);
    ASSERT_TRUE(b_doing) << b.screen().substr(b_mark);
    EXPECT_NE(b.screen().find("Sync Nego...", b_mark), std::string::npos);
    // Both wait: B's read is not complete, A is not back at its menu.
    EXPECT_FALSE(b.wait_for("Complete\r\n\r\n\r\n", *b_doing, 1500ms)) << b.screen().substr(*b_doing);
    EXPECT_EQ(a.screen().find(ANY_PROMPT, a_mark), std::string::npos) << a.screen().substr(a_mark);

    // A key on B: its data phase wait ends in the keyboard abort.
    b.type("k");
    const auto b_done = b.wait_for("Complete\r\n\r\n\r\n", *b_doing, 10s);
    ASSERT_TRUE(b_done) << b.screen().substr(*b_doing);
    const std::string b_qtv = b.screen().substr(*b_doing, *b_done - *b_doing);
    EXPECT_NE(b_qtv.find("ERROR"), std::string::npos) << "B's abort is reported:\n" << b_qtv;
    // A still waits for its own key.
    EXPECT_FALSE(a.wait_for(ANY_PROMPT, a_mark, 1000ms)) << a.screen().substr(a_mark);

    // A key on A: the status phase wait ends in the keyboard abort and target mode returns.
    const size_t a_key = a.screen().size();
    a.type("k");
    const auto a_cont = a.wait_for("hit any key to continue", a_key, 10s);
    ASSERT_TRUE(a_cont) << a.screen().substr(a_mark);
    a.type(" ");
    const auto a_back = a.wait_for("hit any key to return to main menu", *a_cont);
    ASSERT_TRUE(a_back) << a.screen().substr(a_key);
    a.type(" ");
    ASSERT_TRUE(a.wait_for(ANY_PROMPT, *a_back)) << a.screen().substr(a_key);
    a.type("q");
    EXPECT_TRUE(exited_with(a.wait_exit(), 0));

    const auto b_menu = b.wait_for(ANY_PROMPT, *b_done, 10s);
    if (!b_menu) {
        b.type(" ");
        ASSERT_TRUE(b.wait_for(ANY_PROMPT, *b_done, 10s)) << b.screen().substr(*b_done);
    }
    b.type("q");
    EXPECT_TRUE(exited_with(b.wait_exit(), 0)) << b.screen().substr(*b_done);
}

}  // namespace
