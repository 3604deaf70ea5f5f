// The built xr71 serving its bus through the iSCSI portal (--iscsi-serve),
// driven by real initiators: libiscsi's tools and its conformance suite, a
// libiscsi session of the test's own, and another copy's bridge.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <cerrno>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>
#include <thread>
#include <vector>

#include "emu/devices/iscsi/iscsi_client.h"
#include "emu/devices/iscsi/iscsi_pdu.h"
#include "emu/devices/iscsi/iscsi_portal.h"
#include "support/e2e/child.h"

namespace {

using e2e::PtyChild;
using namespace std::chrono_literals;

using e2e::ANY_PROMPT;
const std::string IQN = "iqn.2027-01.org.xr71:local.id";

struct ToolRun {
    int status = -1;
    std::string out;
};

// A command line through the shell, its standard output and error together;
// `timeout` ends it if it hangs.
ToolRun tool(const std::string& command, int seconds = 120) {
    ToolRun r;
    const std::string line = "timeout " + std::to_string(seconds) + " " + command + " 2>&1";
    FILE* p = ::popen(line.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

bool have_tool(const char* name) { return tool(std::string("sh -c 'command -v ") + name + "'", 5).status == 0; }

#define REQUIRE_TOOL(name) \
    if (!have_tool(name)) GTEST_SKIP() << name << " is not installed (scripts/install-deps.sh installs libiscsi-bin)"

// xr71 with the portal on a free port, in a terminal of its own.
class Served {
public:
    explicit Served(std::vector<std::string> args) : child_(with_portal(std::move(args))) {
        const std::string mark = "iSCSI portal listening on 127.0.0.1:";
        auto at = child_.wait_for(mark);
        if (!at) return;
        if (!child_.wait_for("\n", *at)) return;
        port_ = std::atoi(child_.screen().c_str() + *at + mark.size());
    }
    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    std::string portal() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(int id, int lun = 0) const {
        return "iscsi://" + portal() + "/" + IQN + std::to_string(id) + "/" + std::to_string(lun);
    }
    PtyChild& child() { return child_; }
    bool alive() { return waitpid(child_.pid(), nullptr, WNOHANG) == 0; }
    ::testing::AssertionResult quits() {
        child_.type("q");
        if (e2e::exited_with(child_.wait_exit(), 0)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << child_.screen();
    }

private:
    static std::vector<std::string> with_portal(std::vector<std::string> args) {
        args.insert(args.begin(), "--iscsi-serve=0");
        return args;
    }
    PtyChild child_;
    int port_ = 0;
};

emu::LunAnswer command(emu::IscsiClient& c, std::vector<uint8_t> cdb, size_t in = 0, std::vector<uint8_t> out = {}) {
    emu::LunCommand cmd;
    cmd.cdb = std::move(cdb);
    cmd.data_in = in;
    cmd.data_out = std::move(out);
    return c.run(cmd);
}

std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t blocks) {
    return {op,
            0,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}

// A session whose first command has met the power-on unit attention.
bool settled(emu::IscsiClient& c, std::string* why) {
    if (!c.connect(why)) return false;
    for (int k = 0; k < 3; ++k) {
        emu::LunAnswer a = command(c, {0, 0, 0, 0, 0, 0});
        if (a.lost) {
            *why = a.error;
            return false;
        }
        if (a.status == 0) return true;
    }
    *why = "TEST UNIT READY never GOOD";
    return false;
}

// ---------------------------------------------------------------------------

TEST(PortalTools, DiscoveryInquiryAndCapacityFromLibiscsisTools) {
    REQUIRE_TOOL("iscsi-ls");
    Served x({});
    ASSERT_TRUE(x.ready()) << x.child().screen();
    // Discovery lists the disk (ID 0) and the chip (ID 7), not the adapter's own ID.
    ToolRun ls = tool("iscsi-ls iscsi://" + x.portal());
    EXPECT_EQ(ls.status, 0) << ls.out;
    EXPECT_NE(ls.out.find("Target:" + IQN + "0 Portal:" + x.portal() + ",1"), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("Target:" + IQN + "7 Portal:"), std::string::npos) << ls.out;
    EXPECT_EQ(ls.out.find(IQN + "6"), std::string::npos) << ls.out;

    ToolRun inq = tool("iscsi-inq " + x.url(0));
    EXPECT_EQ(inq.status, 0) << inq.out;
    EXPECT_NE(inq.out.find("Peripheral Device Type:DIRECT_ACCESS"), std::string::npos) << inq.out;
    EXPECT_NE(inq.out.find("Vendor:XR71"), std::string::npos) << inq.out;
    EXPECT_NE(inq.out.find("Product:EMULATED DISK"), std::string::npos) << inq.out;

    // READ CAPACITY(16) is not SCSI-2's: the disk refuses it, the tool says
    // so, and the portal goes on serving.
    ToolRun cap = tool("iscsi-readcapacity16 " + x.url(0));
    EXPECT_NE(cap.status, 0) << cap.out;
    ToolRun again = tool("iscsi-inq " + x.url(0));
    EXPECT_EQ(again.status, 0) << again.out;
    // An unknown target is refused at login.
    ToolRun unknown = tool("iscsi-inq iscsi://" + x.portal() + "/" + IQN + "3/0");
    EXPECT_NE(unknown.status, 0) << unknown.out;
    EXPECT_TRUE(x.quits());
}

TEST(PortalSessions, TenMebibytesWrittenAndReadBackEqualAndSenseComesWithCheckCondition) {
    Served x({});
    ASSERT_TRUE(x.ready()) << x.child().screen();
    emu::IscsiClient a(x.url(0), 20000, "iqn.2027-01.test:a");
    emu::IscsiClient b(x.url(0), 20000, "iqn.2027-01.test:b");
    std::string why;
    ASSERT_TRUE(settled(a, &why)) << why;
    ASSERT_TRUE(settled(b, &why)) << why;  // two sessions at once

    constexpr uint32_t BLOCKS = 20480;  // 10 MiB of 512-byte blocks
    constexpr uint16_t STEP = 128;
    std::vector<uint8_t> data(static_cast<size_t>(BLOCKS) * 512);
    uint64_t x64 = 0x9E3779B97F4A7C15ull;
    for (auto& byte : data) {
        x64 ^= x64 << 13, x64 ^= x64 >> 7, x64 ^= x64 << 17;
        byte = static_cast<uint8_t>(x64);
    }
    const uint32_t base = 1000;
    for (uint32_t lba = 0; lba < BLOCKS; lba += STEP) {
        std::vector<uint8_t> chunk(data.begin() + lba * 512, data.begin() + (lba + STEP) * 512);
        emu::LunAnswer w = command(lba % 256 ? a : b, rw10(0x2A, base + lba, STEP), 0, std::move(chunk));
        ASSERT_FALSE(w.lost) << w.error;
        ASSERT_EQ(w.status, 0) << "write at " << lba;
    }
    std::vector<uint8_t> back;
    for (uint32_t lba = 0; lba < BLOCKS; lba += STEP) {
        emu::LunAnswer r = command(lba % 256 ? b : a, rw10(0x28, base + lba, STEP), STEP * 512u);
        ASSERT_FALSE(r.lost) << r.error;
        ASSERT_EQ(r.status, 0) << "read at " << lba;
        ASSERT_EQ(r.data.size(), STEP * 512u);
        back.insert(back.end(), r.data.begin(), r.data.end());
    }
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the data read back differ from what was written";

    // CHECK CONDITION: the adapter fetched the sense with REQUEST SENSE.
    emu::LunAnswer bad = command(a, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
    ASSERT_FALSE(bad.lost) << bad.error;
    EXPECT_EQ(bad.status, 2);
    ASSERT_GE(bad.sense.size(), 14u);
    EXPECT_EQ(bad.sense[2] & 0x0F, 5);  // ILLEGAL REQUEST
    EXPECT_EQ(bad.sense[12], 0x20);     // INVALID COMMAND OPERATION CODE
    // A target that does not answer its selection: the command fails as a
    // host adapter reports it (no status), and the session goes on.
    // (ID 7 is the chip, which is not in target mode: the client's INQUIRY
    // after its login gets no answer.)
    emu::IscsiClient none(x.url(7), 20000, "iqn.2027-01.test:c");
    EXPECT_FALSE(none.connect(&why));
    EXPECT_NE(why.find("does not answer INQUIRY"), std::string::npos) << why;
    emu::LunAnswer still = command(a, {0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(still.lost) << still.error;
    EXPECT_EQ(still.status, 0);
    a.disconnect();
    b.disconnect();
    EXPECT_TRUE(x.quits());
}

// ---------------------------------------------------------------------------
// One-way CHAP with a real initiator; the secret file's checks at start.

TEST(PortalChap, TheRightSecretLogsInAWrongOneDoesNotAndAFileOthersReadIsRefused) {
    REQUIRE_TOOL("iscsi-inq");
    const std::string path = ::testing::TempDir() + "xr71-portal-chap-" + std::to_string(getpid());
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("bench s3cret-of-16ch\n", f);
        std::fclose(f);
    }
    ::chmod(path.c_str(), 0644);
    e2e::PipedRun refused = e2e::run_piped({"--iscsi-serve=0", "--iscsi-serve-chap=" + path}, "q");
    EXPECT_EQ(e2e::exit_code(refused), 2);
    EXPECT_NE(refused.err.find("others may read or change it"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("s3cret"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");

    ::chmod(path.c_str(), 0600);
    {
        Served x({"--iscsi-serve-chap=" + path});
        ASSERT_TRUE(x.ready()) << x.child().screen();
        const std::string target = x.portal() + "/" + IQN + "0/0";
        ToolRun good = tool("iscsi-inq iscsi://bench%s3cret-of-16ch@" + target);
        EXPECT_EQ(good.status, 0) << good.out;
        EXPECT_NE(good.out.find("Vendor:XR71"), std::string::npos) << good.out;
        ToolRun wrong = tool("iscsi-inq iscsi://bench%s3cret-of-16cH@" + target);
        EXPECT_NE(wrong.status, 0) << wrong.out;
        ToolRun none = tool("iscsi-inq iscsi://" + target);
        EXPECT_NE(none.status, 0) << none.out;
        // The bridge of another copy, its password from a file.
        const std::string pw = path + ".pw";
        std::FILE* f = std::fopen(pw.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("s3cret-of-16ch\n", f);
        std::fclose(f);
        ::chmod(pw.c_str(), 0600);
        ::setenv("XR71_ISCSI_PASSWORD_FILE", pw.c_str(), 1);
        e2e::PipedRun a = e2e::run_piped({"--iscsi=1:iscsi://bench@" + target}, "e1\n00\nq");
        ::unsetenv("XR71_ISCSI_PASSWORD_FILE");
        std::remove(pw.c_str());
        EXPECT_EQ(e2e::exit_code(a), 0) << a.err;
        EXPECT_EQ(a.err.find("login failed"), std::string::npos) << a.err;
        EXPECT_TRUE(x.quits());
    }
    std::remove(path.c_str());
}

// ---------------------------------------------------------------------------
// The bench's own bridge against another copy's portal: A's automatic test
// against B's target mode, through TCP.

// A copy fed from a pipe that stays open, its screen and standard error in
// a file (read while it runs, so that its output never blocks it); killed
// at the end.
class Background {
public:
    Background(const std::vector<std::string>& args, const std::string& keys)
        : out_path_(::testing::TempDir() + e2e::unique_name("xr71-portal-bg-") + ".out") {
        int in[2];
        if (pipe(in) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            close(in[0]);
            close(in[1]);
            std::vector<char*> argv{const_cast<char*>(XR71_BINARY)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(XR71_BINARY, argv.data());
            _exit(127);
        }
        close(in[0]);
        input_ = in[1];
        if (pid_ > 0 && ::write(input_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) pid_ = -1;
    }
    ~Background() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(out_path_.c_str());
    }
    std::string output() const { return e2e::read_file(out_path_); }
    // Waits until the output holds `text`.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (output().find(text) != std::string::npos) return true;
            usleep(20 * 1000);
        }
        return false;
    }
    int port() const {
        const std::string mark = "iSCSI portal listening on 127.0.0.1:";
        const std::string out = output();
        const size_t at = out.find(mark);
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + mark.size());
    }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }

private:
    std::string out_path_;
    pid_t pid_ = -1;
    int input_ = -1;
};

TEST(PortalBridge, TheAutomaticTestOfOneCopyPassesAgainstTheTargetModeOfAnotherThroughItsPortal) {
    // B: no disk; its chip at ID 0 in target mode, served to the portal's
    // adapter at ID 6 (the initiator B's target mode expects).
    Background b({"--iscsi-serve=0", "--no-disk"}, "sm0\nt6\nqt");
    ASSERT_TRUE(b.wait_for("hit any key to Exit")) << b.output();
    const int port = b.port();
    ASSERT_GT(port, 0) << b.output();
    // A: the bridge at ID 0, in the disk's place, reaches B's ID 0.
    PtyChild a({"--iscsi=iscsi://127.0.0.1:" + std::to_string(port) + "/" + IQN + "0/0"});
    ASSERT_TRUE(a.wait_for(ANY_PROMPT)) << a.screen();
    const size_t from = a.screen().size();
    a.type("4");
    std::optional<size_t> twelfth = a.wait_for("pass count      =           11 d", from, 240s);
    ASSERT_TRUE(twelfth) << a.screen().substr(from, 4000) << "\n---- B:\n" << b.output().substr(0, 3000);
    const std::string passes = a.screen().substr(from, *twelfth - from);
    EXPECT_EQ(passes.find("ERROR"), std::string::npos) << passes;
    EXPECT_EQ(passes.find("FAIL"), std::string::npos) << passes;
    EXPECT_EQ(e2e::count_of(passes, "Initiator Asynchronous test .............. pass"), 11u) << passes;
    EXPECT_EQ(e2e::count_of(passes, "DMA the CDB Test ......................... pass"), 11u) << passes;
    // A key ends A's loop; B's target mode counted what it served.
    a.type(" ");
    ASSERT_TRUE(a.wait_for("space bar to continue or q to quit", *twelfth));
    a.type("q");
    ASSERT_TRUE(a.wait_for(ANY_PROMPT, *twelfth));
    a.type("q");
    EXPECT_TRUE(e2e::exited_with(a.wait_exit(), 0)) << a.screen().substr(*twelfth);
    EXPECT_TRUE(b.running());
    const std::string served = b.output();
    EXPECT_GE(e2e::count_of(served, "number IO's ="), 1000u) << served.substr(0, 3000);
    EXPECT_EQ(served.find("ERROR"), std::string::npos) << served.substr(0, 3000);
}

TEST(PortalSharedBus, EveryIdOfANamedBusIsATargetAndTheDiskOfAnotherProcessAnswers) {
    const std::string bus = e2e::unique_name("p23-");
    struct Unlink {
        std::string name;
        ~Unlink() { shm_unlink(("/xr71-bus-" + name).c_str()); }
    } unlink_bus{bus};
    Background disk({"--bus=" + bus, "--disk", "--no-chip"}, "");
    usleep(300 * 1000);
    ASSERT_TRUE(disk.running()) << disk.output();
    Background portal({"--bus=" + bus, "--no-chip", "--iscsi-serve=0"}, "");
    ASSERT_TRUE(portal.wait_for("listening on")) << portal.output();
    const std::string at = "127.0.0.1:" + std::to_string(portal.port());
    ToolRun ls = tool("iscsi-ls iscsi://" + at);
    EXPECT_EQ(ls.status, 0) << ls.out;
    for (int id : {0, 1, 2, 3, 4, 5, 7})
        EXPECT_NE(ls.out.find("iqn.2027-01.org.xr71:" + bus + ".id" + std::to_string(id) + " "), std::string::npos)
            << ls.out;
    EXPECT_EQ(ls.out.find(".id6 "), std::string::npos) << "the adapter's own ID is no target: " << ls.out;
    ToolRun inq = tool("iscsi-inq iscsi://" + at + "/iqn.2027-01.org.xr71:" + bus + ".id0/0");
    EXPECT_EQ(inq.status, 0) << inq.out;
    EXPECT_NE(inq.out.find("Vendor:XR71"), std::string::npos) << inq.out;
}

// A process's CPU time so far, in clock ticks (user and system).
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && fields >> f; ++k) {
        if (k == 14) utime = std::atol(f.c_str());
        if (k == 15) stime = std::atol(f.c_str());
    }
    return utime + stime;
}

class StoppedLun : public ::testing::TestWithParam<const char*> {};

TEST_P(StoppedLun, AKeyAbortsTheStepAtOnceAndTheWaitCostsTheHostNothing) {
    // B serves its disk; A's bridge reaches it.  B is stopped (SIGSTOP) and A
    // writes: A waits for its LUN, idle, until the key.
    Background b({"--iscsi-serve=0"}, "");
    ASSERT_TRUE(b.wait_for("listening on")) << b.output();
    const int port = b.port();
    PtyChild a({"--iscsi=iscsi://127.0.0.1:" + std::to_string(port) + "/" + IQN + "0/0", "--iscsi-timeout=60000"});
    ASSERT_TRUE(a.wait_for(ANY_PROMPT)) << a.screen();
    b.signal(SIGSTOP);
    const size_t from = a.screen().size();
    a.type("e");
    ASSERT_TRUE(a.wait_for("Delay Between Reqs", from)) << a.screen().substr(from);
    a.type(std::string(GetParam()) + "\r");
    usleep(500 * 1000);
    const long before = cpu_ticks(a.pid());
    usleep(2000 * 1000);
    const long used = cpu_ticks(a.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "ticks of CPU in two seconds of waiting";
    EXPECT_FALSE(a.wait_for("hit any key to return to main menu", from, 100ms));
    a.type(" ");
    // The step ends long before the 60 s of --iscsi-timeout.
    std::optional<size_t> back = a.wait_for("hit any key to return to main menu", from, 10s);
    b.signal(SIGCONT);
    ASSERT_TRUE(back) << a.screen().substr(from);
    const std::string shown = a.screen().substr(from);
    if (std::string(GetParam()) == "0A") {
        // The bridge ended its wait for the status and says so on a line of its own.
        EXPECT_NE(shown.find("\r\nxr71: iSCSI bridge at ID 0: iscsi://127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("ended by a key"), std::string::npos) << shown;
    } else {
        // The bench's own wait for the reselection saw the key.
        EXPECT_NE(shown.find("Keyboard hit"), std::string::npos) << shown;
    }
    a.type(" ");
    ASSERT_TRUE(a.wait_for(ANY_PROMPT, *back));
    a.type("q");
    EXPECT_TRUE(e2e::exited_with(a.wait_exit(), 0)) << a.screen().substr(*back);
}

// WRITE(6) waits for the LUN's status; READ(6), disconnected, for its data.
INSTANTIATE_TEST_SUITE_P(PortalBridge, StoppedLun, ::testing::Values("0A", "08"));

// ---------------------------------------------------------------------------
// Hostile clients cost the portal one connection at a time.

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Whether the portal closed the connection (end of stream) within the socket's time-out.
bool closed_by_peer(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

std::vector<uint8_t> discovery_login(uint32_t tag) {
    emu::Pdu p = emu::Pdu::make(emu::iscsi::LOGIN_REQUEST | emu::iscsi::IMMEDIATE, false);
    p.bhs[1] = 0x80 | (1 << 2) | 3;  // transit, operational stage to full feature
    p.bhs[8] = 0x80;                 // ISID: a random qualifier
    p.set_u32(16, tag);
    const char keys[] = "InitiatorName=iqn.2027-01.test:hostile\0SessionType=Discovery\0";
    p.data.assign(keys, keys + sizeof keys - 1);
    std::vector<uint8_t> out;
    p.serialize(out, false, false);
    return out;
}

long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The sockets a process holds open.
int open_sockets(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// Waits (up to 10 s) until the process holds no more sockets than `count`.
// A close on loopback may reach the portal after a later connect does when
// the host is loaded; the portal is right to count a connection it has not
// yet seen closed, so the test waits for it to go before it counts refusals.
bool sockets_back_to(pid_t pid, int count) {
    for (int k = 0; k < 1000; ++k) {
        if (open_sockets(pid) <= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(PortalHostile, GarbageHugeLengthsHalfPdusAndAThousandLoginsCostOneConnectionEach) {
    Served x({});
    ASSERT_TRUE(x.ready()) << x.child().screen();
    const int sockets_idle = open_sockets(x.child().pid());
    auto send_all = [](int fd, const std::vector<uint8_t>& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    };
    const long rss_before = resident_kib(x.child().pid());
    {  // Garbage instead of a login.
        const int fd = connect_to(x.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, std::vector<uint8_t>(4096, 0xFF)));
        EXPECT_TRUE(closed_by_peer(fd));
        ::close(fd);
    }
    {  // A login announcing 16 MiB of keys: closed at its header.
        const int fd = connect_to(x.port());
        std::vector<uint8_t> login = discovery_login(1);
        login[5] = login[6] = login[7] = 0xFF;
        login.resize(48);
        ASSERT_TRUE(send_all(fd, login));
        EXPECT_TRUE(closed_by_peer(fd));
        ::close(fd);
    }
    {  // Logged in, then a SCSI command claiming a data segment past the negotiated length.
        const int fd = connect_to(x.port());
        ASSERT_TRUE(send_all(fd, discovery_login(2)));
        uint8_t head[48];
        ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 48);
        EXPECT_EQ(head[0] & 0x3F, emu::iscsi::LOGIN_RESPONSE);
        EXPECT_EQ(head[36], 0);  // status class: success
        std::vector<uint8_t> keys(((static_cast<size_t>(head[5]) << 16 | head[6] << 8 | head[7]) + 3) & ~size_t{3});
        ASSERT_EQ(::recv(fd, keys.data(), keys.size(), MSG_WAITALL), static_cast<ssize_t>(keys.size()));
        emu::Pdu nop = emu::Pdu::make(emu::iscsi::NOP_OUT | emu::iscsi::IMMEDIATE);
        nop.set_u32(16, 7);
        std::vector<uint8_t> bytes;
        nop.serialize(bytes, false, false);
        bytes[5] = 0x7F;  // 8 MiB of ping data
        ASSERT_TRUE(send_all(fd, bytes));
        EXPECT_TRUE(closed_by_peer(fd));
        ::close(fd);
    }
    {  // An unknown opcode in the full-feature phase: a Reject, and the connection stays.
        const int fd = connect_to(x.port());
        ASSERT_TRUE(send_all(fd, discovery_login(3)));
        uint8_t head[48];
        ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), 48);
        std::vector<uint8_t> keys(((static_cast<size_t>(head[5]) << 16 | head[6] << 8 | head[7]) + 3) & ~size_t{3});
        ASSERT_EQ(::recv(fd, keys.data(), keys.size(), MSG_WAITALL), static_cast<ssize_t>(keys.size()));
        emu::Pdu odd = emu::Pdu::make(0x1E | emu::iscsi::IMMEDIATE);
        std::vector<uint8_t> bytes;
        odd.serialize(bytes, false, false);
        ASSERT_TRUE(send_all(fd, bytes));
        uint8_t reject[48];
        ASSERT_EQ(::recv(fd, reject, sizeof reject, MSG_WAITALL), 48);
        EXPECT_EQ(reject[0] & 0x3F, emu::iscsi::REJECT);
        EXPECT_EQ(reject[2], emu::iscsi::REJECT_NOT_SUPPORTED);
        ::close(fd);
    }
    {  // Half a PDU, then the end.
        const int fd = connect_to(x.port());
        std::vector<uint8_t> login = discovery_login(4);
        login.resize(20);
        ASSERT_TRUE(send_all(fd, login));
        ::close(fd);
    }
    ASSERT_TRUE(sockets_back_to(x.child().pid(), sockets_idle)) << open_sockets(x.child().pid());
    {  // More connections at once than the portal keeps: the ones past its limit are closed.
        std::vector<int> fds;
        for (size_t k = 0; k < emu::IscsiPortal::MAX_CONNECTIONS + 8; ++k) fds.push_back(connect_to(x.port()));
        size_t refused = 0;
        for (int fd : fds) {
            timeval tv{0, 300000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char c;
            if (::recv(fd, &c, 1, 0) == 0) ++refused;
        }
        EXPECT_EQ(refused, 8u);
        for (int fd : fds) ::close(fd);
    }
    ASSERT_TRUE(sockets_back_to(x.child().pid(), sockets_idle)) << open_sockets(x.child().pid());
    // A thousand logins, one after another.
    size_t logged_in = 0;
    for (uint32_t k = 0; k < 1000; ++k) {
        const int fd = connect_to(x.port());
        if (fd < 0) continue;
        if (send_all(fd, discovery_login(100 + k))) {
            uint8_t head[48];
            if (::recv(fd, head, sizeof head, MSG_WAITALL) == 48 && head[36] == 0) ++logged_in;
        }
        ::close(fd);
    }
    EXPECT_EQ(logged_in, 1000u);
    // The program is there, serves as before, and has not grown.
    EXPECT_TRUE(x.alive());
    ToolRun inq = tool("iscsi-inq " + x.url(0));
    EXPECT_EQ(inq.status, 0) << inq.out;
    const long rss_after = resident_kib(x.child().pid());
    EXPECT_LT(rss_after, rss_before + 16 * 1024) << rss_before << " KiB before, " << rss_after << " after";
    EXPECT_TRUE(x.quits());
}

TEST(PortalSessions, ATargetThatHangsInAPhaseEndsItsCommandAndTheAdapterResetsTheBus) {
    REQUIRE_TOOL("iscsi-inq");
    const std::string trace = ::testing::TempDir() + e2e::unique_name("xr71-portal-hang-") + ".trace";
    {
        Served x({"--disk-hang=data", "--trace=" + trace});
        ASSERT_TRUE(x.ready()) << x.child().screen();
        // INQUIRY's data phase never gets its REQ: the adapter's phase
        // time-out ends the command without status (target failure).
        ToolRun inq = tool("iscsi-inq " + x.url(0), 60);
        EXPECT_NE(inq.status, 0) << inq.out;
        ASSERT_TRUE(x.child().wait_for("the bus is reset")) << x.child().screen();
        EXPECT_TRUE(x.quits());
    }
    const std::string t = e2e::read_file(trace);
    std::remove(trace.c_str());
    EXPECT_NE(t.find("RESET"), std::string::npos) << t.substr(t.size() > 3000 ? t.size() - 3000 : 0);
}

// ---------------------------------------------------------------------------
// libiscsi's conformance suite against the emulated disk.
//
// A test that finds its command not implemented (CHECK CONDITION, INVALID
// COMMAND OPERATION CODE) skips itself, and the suite counts it as passed:
// most of the SBC-3 and SPC-4 suites pass that way on a SCSI-2 disk.  Every
// suite of the run must pass but for the tests below, each of which cannot
// on a SCSI-2 disk behind a SCSI-2 bus, for the reason given.
struct Excused {
    const char* test;  // Suite.Test
    const char* reason;
    bool race = false;  // it passes now and then: no verdict is expected of it
};
const Excused EXCUSED[] = {
    {"Inquiry.Standard",
     "it asks for 260 bytes; SCSI-2's INQUIRY allocation length is one byte (4 bytes come back), and the "
     "disk claims version 2 (SCSI-2) where SPC-2 or later is required"},
    {"Inquiry.BlockLimits", "vital product data pages (EVPD) are not the SCSI-2 disk's: INVALID FIELD IN CDB"},
    {"Inquiry.MandatoryVPDSBC", "vital product data pages (EVPD) are not the SCSI-2 disk's"},
    {"Inquiry.SupportedVPD", "vital product data pages (EVPD) are not the SCSI-2 disk's"},
    {"WriteAtomic16.VPD", "it reads the Block Limits VPD page, which a SCSI-2 disk does not have"},
    {"Read10.ZeroBlocks",
     "a transfer length of 0 moves no data and SCSI-2 has the disk check no LBA then; SBC-3's LBA OUT OF "
     "RANGE for it is later"},
    {"Write10.ZeroBlocks", "as Read10.ZeroBlocks"},
    {"Read10.ReadProtect",
     "bits 7-5 of CDB byte 1 are SCSI-2's LUN field, not RDPROTECT: the disk does not refuse them"},
    {"Write10.WriteProtect", "bits 7-5 of CDB byte 1 are SCSI-2's LUN field, not WRPROTECT"},
    {"iSCSIResiduals.Write10Residuals",
     "it sends less data than its CDB names and wants the target to write just that; a target on a SCSI-2 "
     "bus takes the whole length its CDB names, so the portal refuses such a write (INVALID FIELD IN CDB) "
     "rather than feed the disk bytes nobody sent"},
    {"iSCSIdatasn.iSCSIDataSnInvalid",
     "three of its four cases pass (the connection is closed); its DataSN==27 case sends its one block as "
     "immediate data, so no Data-Out carries the bad DataSN, and still expects a failure"},
    {"iSCSITMF.AbortTaskSimpleAsync",
     "the write it aborts has ended on the emulated bus (microseconds of host time) before the ABORT TASK "
     "arrives, most of the time; it needs the abort to win that race",
     true},
};

// Suite.Test -> passed, from the suite's normal output.
std::map<std::string, bool> conformance_results(const std::string& out) {
    std::map<std::string, bool> results;
    std::string suite;
    size_t at = 0;
    std::string current;
    auto verdict_in = [](const std::string& segment) {
        // "FAILED" at a line's start or right after the test's "...".
        return segment.find("\nFAILED") != std::string::npos || segment.rfind("FAILED", 0) == 0;
    };
    std::string segment;
    auto close_test = [&] {
        if (!current.empty()) results[current] = !verdict_in(segment);
        current.clear();
        segment.clear();
    };
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Suite: ", 0) == 0) {
            close_test();
            suite = line.substr(7);
            continue;
        }
        if (line.rfind("  Test: ", 0) == 0) {
            close_test();
            const size_t dots = line.find(" ...");
            current = suite + "." + line.substr(8, dots == std::string::npos ? std::string::npos : dots - 8);
            segment = dots == std::string::npos ? "" : line.substr(dots + 4);
            continue;
        }
        if (line.rfind("Run Summary", 0) == 0) close_test();
        if (!current.empty()) segment += "\n" + line;
    }
    close_test();
    (void)at;
    return results;
}

TEST(PortalConformance, LibiscsisSuitePassesAgainstTheDiskButForTheTestsASCSI2DiskCannotPass) {
    REQUIRE_TOOL("iscsi-test-cu");
    Served x({});
    ASSERT_TRUE(x.ready()) << x.child().screen();
    // -d: the destructive tests too (the disk is the run's own); -t ALL: each test once.
    ToolRun run = tool("iscsi-test-cu -d -t ALL " + x.url(0), 240);
    const std::map<std::string, bool> results = conformance_results(run.out);
    ASSERT_GT(results.size(), 200u) << run.out.substr(0, 4000);
    std::set<std::string> excused;
    for (const Excused& e : EXCUSED) {
        excused.insert(e.test);
        auto it = results.find(e.test);
        ASSERT_NE(it, results.end()) << e.test << " did not run";
        // The table says why it cannot pass; one that passes has a stale entry.
        if (!e.race) {
            EXPECT_FALSE(it->second) << e.test << " passes now; its entry (" << e.reason << ") is out of date";
        }
    }
    for (const auto& [test, passed] : results) {
        if (!excused.count(test)) {
            EXPECT_TRUE(passed) << test << " failed:\n" << run.out;
        }
    }
    EXPECT_TRUE(x.alive());
    EXPECT_TRUE(x.quits());
}

}  // namespace
