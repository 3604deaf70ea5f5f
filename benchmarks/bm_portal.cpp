// The iSCSI portal (--iscsi-serve) as an initiator meets it: a READ(10) of
// 16 KiB (32 blocks of 512) through the portal of an xr71 started here,
// beside the same read from tgtd (XR71_ISCSI_URL: run inside
// scripts/tgtd-fixture.sh), and the portal's commands per second with one
// command in flight (TEST UNIT READY, one after another).  Both ends use
// libiscsi through the bridge's client, one session each.
#include <benchmark/benchmark.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "emu/devices/iscsi/iscsi_client.h"

namespace {

// xr71 with its portal on a free port, at its menu (standard input a pipe
// that stays open), until the benchmark program ends.
class ServedCopy {
public:
    ServedCopy() {
        int in[2], err[2];
        if (pipe(in) != 0 || pipe(err) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(err[1], 2);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 1);
            close(in[1]);
            close(err[0]);
            execl(XR71_BINARY, XR71_BINARY, "--iscsi-serve=0", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(err[1]);
        input_ = in[1];
        std::string said;
        char c;
        while (said.find('\n') == std::string::npos && ::read(err[0], &c, 1) == 1) said += c;
        close(err[0]);
        const std::string mark = "listening on ";
        const size_t at = said.find(mark);
        if (at != std::string::npos) address_ = said.substr(at + mark.size(), said.find('\n') - at - mark.size());
    }
    ~ServedCopy() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string url() const {
        return address_.empty() ? "" : "iscsi://" + address_ + "/iqn.2027-01.org.xr71:local.id0/0";
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string address_;
};

ServedCopy& served() {
    static ServedCopy copy;
    return copy;
}

// A session whose first command has met the unit attention of its login.
std::unique_ptr<emu::IscsiClient> session(const std::string& url, std::string* why) {
    auto c = std::make_unique<emu::IscsiClient>(url, 10000);
    if (!c->connect(why)) return nullptr;
    emu::LunCommand tur;
    tur.cdb = {0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 3; ++k)
        if (c->run(tur).status == 0) return c;
    *why = "TEST UNIT READY is never GOOD";
    return nullptr;
}

void read16k(benchmark::State& state, const std::string& url) {
    std::string why = "no URL: for tgtd, run inside scripts/tgtd-fixture.sh run ...";
    std::unique_ptr<emu::IscsiClient> c = url.empty() ? nullptr : session(url, &why);
    if (!c) {
        state.SkipWithError(why.c_str());
        return;
    }
    emu::LunCommand read;
    read.cdb = {0x28, 0, 0, 0, 1, 0, 0, 0, 32, 0};  // 32 blocks at block 256
    read.data_in = 16384;
    for (auto _ : state) {
        emu::LunAnswer a = c->run(read);
        if (a.lost || a.status != 0 || a.data.size() != 16384) {
            state.SkipWithError("the read failed");
            return;
        }
        benchmark::DoNotOptimize(a.data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}

void BM_Read16K_Portal(benchmark::State& state) { read16k(state, served().url()); }
void BM_Read16K_Tgtd(benchmark::State& state) {
    const char* url = std::getenv("XR71_ISCSI_URL");
    read16k(state, url ? url : "");
}

void BM_PortalCommandsOneInFlight(benchmark::State& state) {
    std::string why;
    std::unique_ptr<emu::IscsiClient> c = served().url().empty() ? nullptr : session(served().url(), &why);
    if (!c) {
        state.SkipWithError(("no portal: " + why).c_str());
        return;
    }
    emu::LunCommand tur;
    tur.cdb = {0, 0, 0, 0, 0, 0};
    for (auto _ : state) {
        if (c->run(tur).status != 0) {
            state.SkipWithError("TEST UNIT READY failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_Read16K_Portal)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Read16K_Tgtd)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PortalCommandsOneInFlight)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
