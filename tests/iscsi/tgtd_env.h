// tgtd_env.h - the real target the iSCSI tests meet: the tgtd that
// scripts/tgtd-fixture.sh runs around them (./test.sh does), named by
// XR71_ISCSI_URL, XR71_ISCSI_BACKING and XR71_TGTD_DIR.  Without them the
// tests skip with a message.  A test that stops its daemon starts one of its
// own (PrivateTgtd) in XR71_TGTD_DIR, which the fixture cleans up whatever
// happens to the test.
#ifndef TESTS_ISCSI_TGTD_ENV_H
#define TESTS_ISCSI_TGTD_ENV_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace iscsi_test {

struct TgtdEnv {
    std::string url;      // iscsi://127.0.0.1:PORT/IQN/1
    std::string backing;  // the LUN's backing file
    std::string dir;      // where further daemons may live
};

// The environment, or nullopt when the tests run without the fixture.
std::optional<TgtdEnv> tgtd_env();

constexpr const char* SKIP_TEXT =
    "no tgtd: run inside scripts/tgtd-fixture.sh run ... (./test.sh does) to meet a real target";

// Bytes [offset, offset + n) of a file; fewer when it is shorter.
std::vector<uint8_t> file_bytes(const std::string& path, uint64_t offset, size_t n);

// A tgtd of the test's own, to be stopped in the middle of something.
class PrivateTgtd {
public:
    explicit PrivateTgtd(const TgtdEnv& env, const std::string& name);
    ~PrivateTgtd();
    PrivateTgtd(const PrivateTgtd&) = delete;
    PrivateTgtd& operator=(const PrivateTgtd&) = delete;

    bool started() const { return !url_.empty(); }
    const std::string& url() const { return url_; }
    std::string backing() const { return dir_ + "/backing"; }
    // Stops the daemon (target and daemon deleted, a kill if it lingers).
    void stop();
    // Whether the daemon's process is still there.
    bool running() const;

private:
    std::string dir_;
    std::string url_;
    int pid_ = -1;
    bool stopped_ = false;
};

}  // namespace iscsi_test

#endif
