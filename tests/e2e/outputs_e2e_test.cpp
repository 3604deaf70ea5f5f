// Where the program writes: a standard output that fails, two outputs that
// are one file, and a FIFO that nobody reads yet.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/e2e/child.h"

namespace {

using e2e::exited_with;

using e2e::PipedOptions;
using e2e::PipedRun;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Outputs : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/xr71-outputs-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// A standard output that takes nothing (/dev/full, a size limit): one line
// on standard error says so, and the status is not success; --help and
// --version too.
TEST_F(Outputs, AFailedWriteOfStandardOutputIsSaidOnceAndTheStatusSaysSo) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* input;
        std::string out;
        long long limit;
        const char* error;
    } cases[] = {
        {"a run", {}, "q", "/dev/full", -1, "No space left on device"},
        {"--help", {"--help"}, "", "/dev/full", -1, "No space left on device"},
        {"--version", {"--version"}, "", "/dev/full", -1, "No space left on device"},
        {"a run under ulimit -f", {}, "bqq", path("limited.out"), 1024, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PipedOptions options;
        options.stdout_path = c.out;
        options.file_size_limit = c.limit;
        PipedRun run = e2e::run_piped(c.args, c.input, options);
        EXPECT_TRUE(exited_with(run.status, 5)) << run.err;
        const std::string said = std::string("xr71: standard output: write error: ") + c.error;
        const size_t at = run.err.find(said);
        EXPECT_NE(at, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(said, at + 1), std::string::npos) << "said more than once: " << run.err;
        EXPECT_EQ(e2e::count_of(run.err, "\n"), 1u) << run.err;
    }
}

// --trace and --vcd naming one file by two names (a hard or a symbolic
// link) are refused before either is touched; /dev/null may be both.
TEST_F(Outputs, OneFileIsNeverTwoOutputs) {
    const std::string trace = path("run.trc");
    std::ofstream(trace) << "an earlier trace\n";
    fs::create_hard_link(trace, path("hard.vcd"));
    fs::create_symlink(trace, path("soft.vcd"));
    for (const std::string& vcd : {path("hard.vcd"), path("soft.vcd")}) {
        SCOPED_TRACE(vcd);
        PipedRun run = e2e::run_piped({"--trace=" + trace, "--vcd=" + vcd}, "e00\n q");
        EXPECT_TRUE(exited_with(run.status, 2)) << run.err;
        EXPECT_NE(run.err.find("xr71: --vcd=" + vcd + ": it is the trace's file (--trace=" + trace + ")"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.out, "") << "the bench started";
        EXPECT_EQ(contents(trace), "an earlier trace\n") << "the file was touched";
    }
    PipedRun null = e2e::run_piped({"--trace=/dev/null", "--vcd=/dev/null"}, "q");
    EXPECT_TRUE(exited_with(null.status, 0)) << null.err;
    EXPECT_EQ(null.err, "");
}

// xr71 started on its own with a FIFO as an output; its standard error is
// read by the test as it comes.
class FifoRun {
public:
    FifoRun(const std::vector<std::string>& args, const std::string& input) {
        int in[2], err[2];
        if (pipe(in) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], err[0], err[1], null}) close(fd);
            setsid();
            std::vector<char*> argv{const_cast<char*>(XR71_BINARY)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(XR71_BINARY, argv.data());
            _exit(127);
        }
        close(in[0]);
        close(err[1]);
        if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) ADD_FAILURE();
        close(in[1]);
        err_fd_ = err[0];
    }
    ~FifoRun() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_fd_ >= 0) close(err_fd_);
    }
    // Reads standard error until it holds `text` (true) or `timeout` passes.
    bool err_holds(const std::string& text, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (err_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{err_fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(err_fd_, buf, sizeof buf);
            if (n <= 0) return err_.find(text) != std::string::npos;
            err_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    bool running() {
        int st = 0;
        return waitpid(pid_, &st, WNOHANG) == 0;
    }
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                reaped_ = true;
                return st;
            }
            usleep(10'000);
        }
        return std::nullopt;
    }
    pid_t pid() const { return pid_; }
    const std::string& err() const { return err_; }

private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    std::string err_;
};

// A FIFO with no reader as the waveform or the trace: the program says what
// it waits for instead of hanging without a word; Ctrl-C ends the wait, and
// a reader that comes lets the run go on into the FIFO.
TEST_F(Outputs, AFifoWithNoReaderIsWaitedForAndSaidSo) {
    for (const std::string option : {"--vcd", "--trace"}) {
        SCOPED_TRACE(option);
        const std::string fifo = path("out.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string said = "xr71: " + option + "=" + fifo + ": waiting for a reader of the FIFO";
        {
            FifoRun run({option + "=" + fifo}, "e00\n q");
            ASSERT_TRUE(run.err_holds(said, 10s)) << run.err();
            EXPECT_TRUE(run.running());
            kill(run.pid(), SIGINT);
            EXPECT_TRUE(exited_with(run.wait(10s), 130)) << run.err();
        }
        {
            FifoRun run({option + "=" + fifo}, "e00\n q");
            ASSERT_TRUE(run.err_holds(said, 10s)) << run.err();
            const int reader = open(fifo.c_str(), O_RDONLY);
            ASSERT_GE(reader, 0);
            std::string got;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
            close(reader);
            EXPECT_TRUE(exited_with(run.wait(10s), 0)) << run.err();
            EXPECT_NE(got.find(option == "--vcd" ? "$enddefinitions" : "TEST UNIT READY"), std::string::npos) << got;
        }
        fs::remove(fifo);
    }
}

}  // namespace
