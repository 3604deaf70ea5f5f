// fed_child.h - xr71 with its keys from a pipe the test writes as it goes.
#ifndef TESTS_SUPPORT_E2E_FED_CHILD_H
#define TESTS_SUPPORT_E2E_FED_CHILD_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// Standard input a pipe the test writes keys into when it likes (the script
// console reads them as they come); standard output and error go to /dev/null.
class FedChild {
public:
    explicit FedChild(const std::vector<std::string>& args);
    ~FedChild();  // ends the input, and kills the child if it is still there after a while
    FedChild(const FedChild&) = delete;
    FedChild& operator=(const FedChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void type(std::string_view keys);
    void end_input();
    void signal(int sig);
    bool running();  // not exited yet
    // The wait status once it has exited within `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    std::optional<int> status_;
};

}  // namespace e2e

#endif
