#include "support/e2e/child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative time-out as "wait without limit".
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// In the child, between fork and exec: no core files from the fatal-signal
// tests, then the program.
const char* g_program = XR71_BINARY;

[[noreturn]] void exec_xr71(const std::vector<std::string>& args) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(g_program));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(g_program, argv.data());
    _exit(127);
}

// The session leader of a job: puts xr71 in a process group of its own, in
// the foreground, and ends as xr71 ends.  A stop of xr71 is simply waited out.
[[noreturn]] void run_as_job(const std::vector<std::string>& args) {
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        exec_xr71(args);
    }
    if (job < 0) _exit(125);
    // Both sides of the fork set the group, so it exists whichever of them runs first.
    setpgid(job, job);
    // A background process that calls tcsetpgrp would be stopped by SIGTTOU. It is ignored only
    // after the fork, so the job does not inherit this setting.
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(0, job);
    for (;;) {
        int status;
        if (waitpid(job, &status, WUNTRACED) != job) _exit(124);
        if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
        if (WIFSIGNALED(status)) {
            // The leader dies of the same signal, so the test's waitpid sees what a direct child
            // would show. Should SIGTERM (15) fail to end it, the exit code is 143.
            signal(WTERMSIG(status), SIG_DFL);
            raise(WTERMSIG(status));
            _exit(128 + WTERMSIG(status));
        }
    }
}

}  // namespace

OtherBuild::OtherBuild(const char* program) : previous_(g_program) { g_program = program; }
OtherBuild::~OtherBuild() { g_program = previous_; }

PtyChild::PtyChild(const std::vector<std::string>& args, bool as_job) : as_job_(as_job) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    winsize size{25, 80, 0, 0};
    ioctl(slave_, TIOCSWINSZ, &size);
    // Taken before the fork, so no change made by the child can be in it.
    tcgetattr(slave_, &before_);
    pid_ = fork();
    if (pid_ == 0) {
        close(master_);
        // Starts a new session with the slave as controlling terminal and as descriptors 0, 1 and
        // 2.
        if (login_tty(slave_) != 0) _exit(126);
        if (as_job) run_as_job(args);
        exec_xr71(args);
    }
    // pump() reads until nothing is left, which would hang on a blocking descriptor.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyChild::~PtyChild() {
    // Must come before the closes, since finding the foreground job needs the open master.
    kill_child();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

void PtyChild::kill_child() {
    if (pid_ <= 0) return;
    if (as_job_) {
        pid_t job = foreground();
        // A job has a process group of its own, which the kill of the leader below would miss. The
        // checks rule out a failed lookup (-1, which negated would name process 1), the leader's
        // own group and the test's group.
        if (job > 0 && job != pid_ && job != getpgrp()) kill(-job, SIGKILL);
    }
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

termios PtyChild::modes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
}

pid_t PtyChild::foreground() const { return tcgetpgrp(master_); }

bool PtyChild::stopped(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char line[512] = {};
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    // pid (comm) state ...: the state follows the last ')'.
    std::string_view text(line, n);
    // The name may itself hold spaces and parentheses: in "42 (a) b) T 1" the last ')' is followed
    // by a space and then the state.
    size_t close = text.rfind(')');
    return close != std::string_view::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

void PtyChild::type(std::string_view keys) {
    while (!keys.empty()) {
        ssize_t n = ::write(master_, keys.data(), keys.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                // The terminal takes no more for now. Draining its output lets a child that is
                // blocked on writing get back to reading its keys.
                pump(10);
                continue;
            }
            return;
        }
        keys.remove_prefix(static_cast<size_t>(n));
    }
}

void PtyChild::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

void PtyChild::pump(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    // Only this poll waits; the reads after it take what is there and stop at the first error or
    // end.
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        screen_.append(buf, static_cast<size_t>(n));
    }
}

std::optional<size_t> PtyChild::wait_for(std::string_view text, size_t from, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The whole range is searched again each round, so text split over two reads is found.
        // Looking before the deadline check also catches what the last pump brought.
        size_t at = screen_.find(text, from);
        if (at != std::string::npos) return at;
        if (Clock::now() >= deadline) return std::nullopt;
        pump(std::min(remaining_ms(deadline), 50));
    }
}

std::optional<int> PtyChild::wait_exit(Millis timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            pump(20);  // what it wrote last
            return status;
        }
        if (Clock::now() >= deadline) {
            kill_child();
            return std::nullopt;
        }
        // Reading goes on during the wait, as a child with a full terminal buffer could not
        // finish.
        pump(10);
    }
}

PipedRun run_piped(const std::vector<std::string>& args, const std::string& input, Millis timeout,
                   std::string_view stop_at) {
    PipedOptions options;
    options.timeout = timeout;
    options.stop_at = stop_at;
    return run_piped(args, input, options);
}

PipedRun run_piped(const std::vector<std::string>& args, const std::string& input, const PipedOptions& options) {
    const Millis timeout = options.timeout;
    const std::string_view stop_at = options.stop_at;
    PipedRun run;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        setsid();  // no controlling terminal: standard input is only the pipe
        if (!options.stdout_path.empty()) {
            const int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0) _exit(126);
            dup2(fd, 1);
            close(fd);
        }
        for (int fd : options.closed) close(fd);
        if (options.file_size_limit >= 0) {
            rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        exec_xr71(args);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);

    auto deadline = Clock::now() + timeout;
    size_t written = 0;
    int to_child = in[1];
    if (input.empty()) {
        close(to_child);
        to_child = -1;
    }
    int from_out = out[0], from_err = err[0];
    int held_input = -1;
    bool stopped = false;
    auto next_second = Clock::now() + std::chrono::seconds(1);
    while ((from_out >= 0 || from_err >= 0) && Clock::now() < deadline) {
        if (options.output_each_second && Clock::now() >= next_second) {
            options.output_each_second->push_back(run.out.size());
            next_second += std::chrono::seconds(1);
        }
        pollfd fds[3] = {{from_out, POLLIN, 0}, {from_err, POLLIN, 0}, {to_child, POLLOUT, 0}};
        if (poll(fds, 3, std::min(remaining_ms(deadline), 50)) < 0 && errno != EINTR) break;
        char buf[4096];
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                (k == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
                if (k == 0 && !stop_at.empty() && !stopped && run.out.find(stop_at) != std::string::npos) {
                    if (options.while_stopped) {
                        kill(pid, SIGSTOP);
                        int held = 0;
                        waitpid(pid, &held, WUNTRACED);  // stopped for certain, not only signalled
                        options.while_stopped();
                        kill(pid, SIGTERM);
                        kill(pid, SIGCONT);
                    } else {
                        kill(pid, SIGTERM);
                    }
                    stopped = true;
                }
            } else {
                close(fds[k].fd);
                (k == 0 ? from_out : from_err) = -1;
            }
        }
        if (to_child >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(to_child, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                written = input.size();
                close(to_child);  // the child no longer reads
                to_child = -1;
            } else if (options.endless && written == input.size()) {
                written = 0;
            } else if (written == input.size()) {
                if (options.hold_input) held_input = to_child;  // the child waits for more
                else close(to_child);
                to_child = -1;
            }
        }
    }
    for (int fd : {to_child, held_input, from_out, from_err})
        if (fd >= 0) close(fd);

    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            run.status = status;
            break;
        }
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(5000);
    }
    return run;
}

bool same_modes(const termios& a, const termios& b, std::string* why) {
    // Returns false in every case, so a comparison can report and return in one statement. `why`
    // may be null.
    auto differ = [why](const char* field, unsigned long x, unsigned long y) {
        if (why) *why = std::string(field) + ": " + std::to_string(x) + " != " + std::to_string(y);
        return false;
    };
    if (a.c_iflag != b.c_iflag) return differ("c_iflag", a.c_iflag, b.c_iflag);
    if (a.c_oflag != b.c_oflag) return differ("c_oflag", a.c_oflag, b.c_oflag);
    if (a.c_cflag != b.c_cflag) return differ("c_cflag", a.c_cflag, b.c_cflag);
    if (a.c_lflag != b.c_lflag) return differ("c_lflag", a.c_lflag, b.c_lflag);
    for (size_t k = 0; k < NCCS; ++k)
        if (a.c_cc[k] != b.c_cc[k]) return differ(("c_cc[" + std::to_string(k) + "]").c_str(), a.c_cc[k], b.c_cc[k]);
    if (cfgetispeed(&a) != cfgetispeed(&b)) return differ("input speed", cfgetispeed(&a), cfgetispeed(&b));
    if (cfgetospeed(&a) != cfgetospeed(&b)) return differ("output speed", cfgetospeed(&a), cfgetospeed(&b));
    return true;
}

int exit_code(const PipedRun& run) { return run.status && WIFEXITED(*run.status) ? WEXITSTATUS(*run.status) : -1; }

::testing::AssertionResult exited_with(const std::optional<int>& status, int code) {
    if (!status) return ::testing::AssertionFailure() << "still running at the time-out (killed)";
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == code) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (WIFEXITED(*status)) failure << "exit status " << WEXITSTATUS(*status);
    else if (WIFSIGNALED(*status)) failure << "signal " << strsignal(WTERMSIG(*status));
    else failure << "wait status " << *status;
    return failure << ", expected exit status " << code;
}

size_t count_of(const std::string& hay, const std::string& needle, size_t from) {
    size_t n = 0;
    // `from` bounds only the first search: "ab" in "abab" from 1 counts once. `needle` must not be
    // empty.
    for (size_t p = hay.find(needle, from); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string unique_name(const std::string& prefix) {
    static int n = 0;
    // The dash keeps process 12, count 3 ("12-3") apart from process 1, count 23 ("1-23").
    return prefix + std::to_string(getpid()) + "-" + std::to_string(++n);
}

}  // namespace e2e
