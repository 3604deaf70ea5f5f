/*
 * Finds the tgtd that the tests share through three environment variables, and starts and stops
 * private daemons by running a fixture script. The script and this code meet in a directory: after
 * a start, the daemon's URL and pid are read from files there. Directory names end in this
 * process's pid, so parallel test processes don't collide.
 */
#include "iscsi/tgtd_env.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <unistd.h>

namespace iscsi_test {

namespace {

// An unset variable reads as empty, since a std::string must not be built from null.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string fixture_script() { return std::string(XR71_SOURCE_DIR) + "/scripts/tgtd-fixture.sh"; }

}  // namespace

std::optional<TgtdEnv> tgtd_env() {
    TgtdEnv e{env("XR71_ISCSI_URL"), env("XR71_ISCSI_BACKING"), env("XR71_TGTD_DIR")};
    if (e.url.empty() || e.backing.empty() || e.dir.empty()) return std::nullopt;
    return e;
}

std::vector<uint8_t> file_bytes(const std::string& path, uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    size_t got = 0;
    if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0) got = std::fread(out.data(), 1, n, f);
    std::fclose(f);
    // A read that meets the end of the file returns fewer than n bytes, and a failed seek none.
    out.resize(got);
    return out;
}

PrivateTgtd::PrivateTgtd(const TgtdEnv& env, const std::string& name)
    : dir_(env.dir + "/" + name + "-" + std::to_string(getpid())) {
    const std::string cmd = fixture_script() + " start '" + dir_ + "' >/dev/null";
    // std::system waits for the script, so the files are read only after it has succeeded.
    if (std::system(cmd.c_str()) != 0) return;
    url_ = read_file(dir_ + "/url");
    pid_ = std::atoi(read_file(dir_ + "/pid").c_str());
}

PrivateTgtd::~PrivateTgtd() {
    const std::string cmd = fixture_script() + " stop '" + dir_ + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not stop the tgtd in %s\n", dir_.c_str());
}

void PrivateTgtd::stop() {
    // The directory goes with the daemon; keep the backing file's path valid
    // for the caller only as long as it needs to look before the stop.
    const std::string cmd = fixture_script() + " stop '" + dir_ + "' >/dev/null 2>&1";
    stopped_ = std::system(cmd.c_str()) == 0;
}

// Signal 0 only tests that the process exists. The pid must be positive because kill takes 0 and
// negative numbers as process groups.
bool PrivateTgtd::running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

}  // namespace iscsi_test
