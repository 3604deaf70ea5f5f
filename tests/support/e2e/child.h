// child.h - the built xr71 as a child process: in a pseudo-terminal of its
// own, typed into and read as a person would, or fed from a pipe.  Every
// wait is bounded; a child still running at the end is killed.
#ifndef TESTS_E2E_CHILD_H
#define TESTS_E2E_CHILD_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr Millis DEFAULT_TIMEOUT = 15s;

// What the program shows when it waits for a key.
// The main menu's last line and the prompt under it.
constexpr const char* MENU_PROMPT = "Quit; exit this program\r\n\r\n ? ";
// The prompt of any menu (main, SCSI, setup).
constexpr const char* ANY_PROMPT = "\n ? ";
// The SCSI menu's last line and its prompt.
constexpr const char* SCSI_PROMPT = "Delay Between Reqs\r\n\r\n ? ";
// The pause after an action of the main menu.
constexpr const char* BACK_PROMPT = "hit any key to return to main menu";

// While one lives, the children start `program` (another build of xr71)
// instead of xr71.
class OtherBuild {
public:
    explicit OtherBuild(const char* program);
    ~OtherBuild();
    OtherBuild(const OtherBuild&) = delete;
    OtherBuild& operator=(const OtherBuild&) = delete;

private:
    const char* previous_;
};

class PtyChild {
public:
    // Starts xr71 with `args` on a new pseudo-terminal in its default modes.
    // As a job, it runs as a shell would run it: in a process group of its
    // own in the foreground, below a small session leader that stands for the
    // shell, so that Ctrl-Z really stops it.
    explicit PtyChild(const std::vector<std::string>& args, bool as_job = false);
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The terminal's modes now, as the test side sees them, and before the child started.
    termios modes() const;
    const termios& modes_before() const { return before_; }

    // The terminal's foreground process group (xr71's own when it runs as a job).
    pid_t foreground() const;
    // Whether process `pid` is stopped.
    static bool stopped(pid_t pid);

    void type(std::string_view keys);
    void signal(int sig);

    // Reads the screen until `text` appears after offset `from`; its offset, or
    // nullopt at the time-out.
    std::optional<size_t> wait_for(std::string_view text, size_t from = 0, Millis timeout = DEFAULT_TIMEOUT);
    // Waits for the child to end: its wait status, or nullopt at the time-out
    // (the child is then killed).
    std::optional<int> wait_exit(Millis timeout = DEFAULT_TIMEOUT);

    // Everything the child has written to the terminal so far.
    const std::string& screen() const { return screen_; }

private:
    void pump(int timeout_ms);  // reads what the terminal has for the test side
    void kill_child();

    bool as_job_ = false;
    int master_ = -1;
    int slave_ = -1;  // kept open so that the terminal outlives the child
    pid_t pid_ = -1;
    termios before_{};
    std::string screen_;
};

struct PipedRun {
    std::optional<int> status;  // wait status; nullopt: timed out and killed
    std::string out;
    std::string err;
};

// Runs xr71 with `args`, standard input a pipe that carries `input` and then ends.
// With `stop_at`, the child gets SIGTERM as soon as its output holds that text.
PipedRun run_piped(const std::vector<std::string>& args, const std::string& input, Millis timeout = DEFAULT_TIMEOUT,
                   std::string_view stop_at = {});

struct PipedOptions {
    Millis timeout = DEFAULT_TIMEOUT;
    std::string_view stop_at;
    bool endless = false;            // `input` is written again and again, and never ends
    bool hold_input = false;         // once `input` is written, standard input stays open (no end)
    std::vector<int> closed;         // standard descriptors closed when xr71 starts
    long long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, or -1 for none
    std::string cwd;                 // the directory xr71 starts in, or "" for this one
    std::string stdout_path;         // standard output goes to this file (not to `out`), or ""
    // With `stop_at`: runs while the child is held by SIGSTOP, just before
    // the SIGTERM (a peer's state looked at before the child's end reaches it).
    std::function<void()> while_stopped;
    // Set: the length of the output so far is added once a second.
    std::vector<size_t>* output_each_second = nullptr;
};
PipedRun run_piped(const std::vector<std::string>& args, const std::string& input, const PipedOptions& options);

// Whether two sets of terminal modes are the same; `why` names the first difference.
bool same_modes(const termios& a, const termios& b, std::string* why);

// The exit code of a run that exited, or -1 (killed, timed out).
int exit_code(const PipedRun& run);
// A wait status of a child that exited with `code`; the failure says what
// happened instead (still running, another status, a signal).
::testing::AssertionResult exited_with(const std::optional<int>& status, int code);
// How often `needle` stands in `hay` from `from` on, without overlaps.
size_t count_of(const std::string& hay, const std::string& needle, size_t from = 0);
// A file's bytes ("" when it cannot be read).
std::string read_file(const std::string& path);
// A name no other run of the tests uses at the same time: `prefix`, the
// process ID and a counter.
std::string unique_name(const std::string& prefix);

}  // namespace e2e

#endif
