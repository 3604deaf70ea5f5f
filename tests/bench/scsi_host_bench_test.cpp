// The scripted host against the bench's own target mode: the emulated chip
// answers as a target at ID 7 and the bench serves the host's commands from
// its buffer, disconnects and reselects, and answers SDTR.
#include "support/bench_fixture.h"

#include <memory>
#include <string>

#include "emu/devices/host/scsi_host.h"
#include "emu/devices/host/scsi_host_script.h"

namespace {

using benchtest::BenchTest;
using namespace xr71;

class HostAndBench : public BenchTest {
protected:
    // The host at ID 0 (the bench's default target ID, where it reselects)
    // runs `commands` against the bench in target mode at ID 7; a key ends
    // target mode after `polls` polls.
    const std::vector<emu::HostResult>& run(const std::string& commands, uint8_t sync_offset = 0,
                                            uint64_t polls = 400'000) {
        host.reset();  // it sits on the bus of the machine about to go
        emu::Machine& m = machine();
        init();
        if (sync_offset) {
            parms.sync_offset = sync_offset;  // as the setup menu would
            load_regs();
        }
        emu::HostConfig cfg;
        std::string error;
        EXPECT_TRUE(emu::apply_host_setting(cfg, "host", "0:7:" + commands, &error)) << error;
        cfg.start_delay = 1'000'000;
        host = std::make_unique<emu::ScsiHost>(m.bus(), cfg);
        script("@{" + std::to_string(polls) + "}x");
        take_output();
        target_mode();
        // Whatever target mode did, every wait of the host ends.
        emu::Scheduler& sched = m.scheduler();
        while (!host->finished() && sched.next_due() != emu::NEVER) sched.run_until(sched.next_due());
        EXPECT_TRUE(host->finished()) << host->summary();
        return host->results();
    }
    void TearDown() override {
        host.reset();
        BenchTest::TearDown();
    }
    std::unique_ptr<emu::ScsiHost> host;
};

TEST_F(HostAndBench, TheBenchServesTheHostsCommandsFromItsBuffer) {
    const auto& rs =
        run("tur; write6 lba=256 blocks=3; read6 lba=0 blocks=3; read10 lba=9 blocks=2 data=any; sense 18;"
            "read6 blocks=3 disc; write10 blocks=1 disc data=fill:0x42; read6 blocks=1");
    ASSERT_EQ(rs.size(), 8u);
    for (const emu::HostResult& r : rs) EXPECT_TRUE(r.passed) << emu::format_host_result(0, r);
    EXPECT_EQ(rs[4].data_bytes, 8u);  // the bench's eight sense bytes
    EXPECT_EQ(iocount, 8u);
}

TEST_F(HostAndBench, CommandsTheBenchDoesNotServeAreAnsweredAsItSays) {
    // INQUIRY is shown as unsupported and answered CHECK CONDITION; a read
    // longer than the buffer ends in CHECK CONDITION without data.
    const auto& rs = run("tur; inquiry expect=check bytes=0; read6 blocks=100 expect=check bytes=0; tur");
    ASSERT_EQ(rs.size(), 4u);
    for (const emu::HostResult& r : rs) EXPECT_TRUE(r.passed) << emu::format_host_result(0, r);
    EXPECT_NE(output().find(" unsupported command12 00 00 00 24 00 "), std::string::npos);
}

TEST_F(HostAndBench, SdtrIsAnsweredWithNoMoreThanTheOffsetAskedFor) {
    struct Case {
        const char* what;
        uint8_t bench_offset;
        const char* script;
        const char* verdicts;
        uint8_t agreed_offset;
        const char* reason;
    };
    const Case cases[] = {
        {"offset 0: asynchronous", 0, "sdtr period=50 offset=15 answer=50/0; read6 blocks=1 data=any", "pp", 0, ""},
        {"below 200 ns at 25 MHz: rejected", 0, "sdtr period=49 answer=reject; tur", "pp", 0, ""},
        // Synchronous data through the chip at the agreed 200 ns and offset 8.
        {"offset 8: synchronous", 8, "sdtr period=50 offset=8 answer=50/8; write6 blocks=3; read6 blocks=3", "ppp", 8,
         ""},
        // The bench's offset is more than the host asked for: the answer
        // carries the host's, and the data moves synchronously with it.
        {"offset below the bench's", 15, "sdtr period=50 offset=8 answer=50/8; write6 blocks=3; read6 blocks=3", "ppp",
         8, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto& rs = run(k.script, k.bench_offset);
        std::string v;
        for (const emu::HostResult& r : rs) v += r.passed ? 'p' : 'F';
        EXPECT_EQ(v, k.verdicts) << host->summary();
        EXPECT_EQ(host->agreed_offset(), k.agreed_offset);
        if (!rs.empty()) {
            EXPECT_EQ(rs[0].reason, k.reason);
        }
    }
}

}  // namespace
