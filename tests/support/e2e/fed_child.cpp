#include "support/e2e/fed_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace e2e {

FedChild::FedChild(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[0], STDIN_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(XR71_BINARY));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(XR71_BINARY, argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    to_child_ = fds[1];
    ::signal(SIGPIPE, SIG_IGN);
}

FedChild::~FedChild() {
    end_input();
    if (pid_ > 0 && !wait_exit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
    }
}

void FedChild::type(std::string_view keys) {
    if (to_child_ >= 0) (void)!::write(to_child_, keys.data(), keys.size());
}

void FedChild::end_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
}

void FedChild::signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool FedChild::running() {
    if (pid_ <= 0 || status_) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
}

std::optional<int> FedChild::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return status_;
}

}  // namespace e2e
