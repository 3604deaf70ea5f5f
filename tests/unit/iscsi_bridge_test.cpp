// The iSCSI bridge on an in-process bus, with a stand-in LUN: CDBs reach the
// LUN unchanged, data and status come back, autosense answers the next
// REQUEST SENSE, data beyond the CDB's length is cut off, and a connection
// lost in a command ends it as a dying target would.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/devices/iscsi/iscsi_bridge.h"
#include "emu/devices/host/scsi_host.h"
#include "emu/devices/host/scsi_host_script.h"
#include "emu/scsi/bus_trace.h"
#include "emu/scsi/scsi_bus.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes sense_bytes(uint8_t key, uint8_t asc) {
    Bytes s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    return s;
}

// A LUN of 512-byte blocks in memory, with a unit attention after each
// login, that can be told to lose the connection or to send too much.
struct FakeLun : LunLink {
    bool up = true;  // a connect succeeds
    bool session = true;
    bool lose_next = false;  // the next command loses the connection
    size_t extra_bytes = 0;  // data in beyond the expected length
    bool attention = true;
    bool check_on_sense = false;  // REQUEST SENSE meets the attention with CHECK CONDITION (as tgtd does)
    std::vector<Bytes> cdbs;      // every CDB that reached the LUN
    std::map<uint64_t, Bytes> blocks;

    // Answers given later: after this many looks by the bridge (0: at once).
    int answer_after = 0;
    std::function<void()> on_answer;  // called as an answer goes back
    bool connected() const override { return session; }
    void start(const LunCommand& c, std::function<void(LunAnswer)> done) override {
        waiting_answer = run(c);
        waiting_done = std::move(done);
        looks = answer_after;
        if (looks == 0) answer();
    }
    void service(int) override {
        if (waiting_done && --looks <= 0) answer();
    }
    bool pending() const override { return static_cast<bool>(waiting_done); }
    void answer() {
        auto done = std::move(waiting_done);
        waiting_done = nullptr;
        if (on_answer) on_answer();
        done(std::move(waiting_answer));
    }
    LunAnswer waiting_answer;
    std::function<void(LunAnswer)> waiting_done;
    int looks = 0;
    bool connect(std::string* error) override {
        if (!up) {
            *error = "refused";
            return false;
        }
        session = attention = true;
        return true;
    }
    std::string name() const override { return "iscsi://fake/iqn.x/1"; }

    LunAnswer run(const LunCommand& c) override {
        LunAnswer a;
        cdbs.push_back(c.cdb);
        if (lose_next || !session) {
            lose_next = false;
            session = false;
            a.lost = true;
            a.error = "the target closed the connection";
            return a;
        }
        const uint8_t op = c.cdb[0];
        if (attention && op != 0x12 && (op != 0x03 || check_on_sense)) {
            attention = false;
            a.status = 0x02;
            a.sense = sense_bytes(0x6, 0x29);
            return a;
        }
        switch (op) {
        case 0x00: break;
        case 0x03: a.data = sense_bytes(0, 0); break;
        case 0x12:
            a.data.assign(36, 0x20);
            a.data[0] = 0;
            break;
        case 0x28:
        case 0x2A: {
            const uint64_t lba = uint64_t{c.cdb[2]} << 24 | c.cdb[3] << 16 | c.cdb[4] << 8 | c.cdb[5];
            const size_t n = size_t{c.cdb[7]} << 8 | c.cdb[8];
            if (lba + n > 1000) {
                a.status = 0x02;
                a.sense = sense_bytes(0x5, 0x21);
                return a;
            }
            for (size_t k = 0; k < n; ++k) {
                Bytes& b = blocks[lba + k];
                b.resize(512);
                if (op == 0x2A) std::copy(c.data_out.begin() + k * 512, c.data_out.begin() + (k + 1) * 512, b.begin());
                else a.data.insert(a.data.end(), b.begin(), b.end());
            }
            break;
        }
        default:
            a.status = 0x02;
            a.sense = sense_bytes(0x5, 0x20);
            return a;
        }
        if (!a.data.empty() && extra_bytes) a.data.resize(c.data_in + extra_bytes, 0xEE);
        return a;
    }
};

class BridgeOnBus : public ::testing::Test {
protected:
    Scheduler sched;
    ScsiBus bus{sched};
    std::vector<std::string> trace_lines;
    BusTrace trace{[this](const std::string& line) { trace_lines.push_back(line); }};
    FakeLun lun;
    std::unique_ptr<IscsiBridge> bridge;
    std::vector<std::string> reports;
    std::unique_ptr<ScsiHost> host;

    void make_bridge(IscsiConfig c = {}) {
        bus.set_observer(&trace);
        bridge = std::make_unique<IscsiBridge>(bus, c, lun);
        bridge->commands().set_report_sink([this](const std::string& l) { reports.push_back(l); });
        bridge->commands().set_trace_sink([this](const std::string& l) { trace.note(sched.now(), l); });
    }
    const std::vector<HostResult>& run(const std::string& script) {
        HostConfig cfg;
        std::string error;
        EXPECT_TRUE(apply_host_setting(cfg, "host", "7:0:" + script, &error)) << error;
        host.reset();
        host = std::make_unique<ScsiHost>(bus, cfg);
        const Nanos limit = sched.now() + 600'000'000'000ull;
        while (!host->finished() && sched.next_due() != NEVER && sched.next_due() < limit)
            sched.run_until(sched.next_due());
        EXPECT_TRUE(host->finished());
        trace.flush();
        return host->results();
    }
    static std::string verdicts(const std::vector<HostResult>& rs) {
        std::string v;
        for (const HostResult& r : rs) v += r.passed ? 'p' : 'F';
        return v;
    }
    bool traced(const std::string& text) const {
        for (const std::string& l : trace_lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(BridgeOnBus, CdbsGoToTheLunUnchangedAndTheDataComesBackWithAndWithoutDisconnection) {
    make_bridge();
    const auto& rs =
        run("tur expect=check; write10 lba=0x123 blocks=3 data=inc:5; read10 lba=0x123 blocks=3 data=inc:5;"
            "read10 lba=0x123 blocks=3 data=inc:5 disc; write10 lba=999 blocks=2 expect=check");
    EXPECT_EQ(verdicts(rs), "ppppp") << host->summary();
    ASSERT_EQ(lun.cdbs.size(), 5u);
    EXPECT_EQ(lun.cdbs[1], (Bytes{0x2A, 0, 0, 0, 0x01, 0x23, 0, 0, 3, 0}));
    EXPECT_EQ(lun.cdbs[3], (Bytes{0x28, 0, 0, 0, 0x01, 0x23, 0, 0, 3, 0}));
    EXPECT_EQ(lun.blocks.at(0x124)[0], static_cast<uint8_t>(5 + 512));
    EXPECT_EQ(rs[3].data_bytes, 1536u);
    EXPECT_TRUE(traced("DISCONNECT"));
    EXPECT_TRUE(traced("RESELECTION"));
    EXPECT_TRUE(reports.empty());
}

TEST_F(BridgeOnBus, WhileTheLunReadsTheBridgeDisconnectsWhenAllowedAndHoldsTheBusOtherwise) {
    make_bridge();
    ASSERT_EQ(verdicts(run("tur expect=check")), "p");
    lun.answer_after = 20;  // 20 looks of POLL each: 200 us
    std::vector<bool> off_the_bus;
    lun.on_answer = [&] { off_the_bus.push_back(bridge->disconnected_command() && !bus.lines().has(sig::BSY)); };
    const auto& rs =
        run("write10 lba=7 blocks=2 data=inc:3 disc; read10 lba=7 blocks=2 data=inc:3 disc;"
            "read10 lba=7 blocks=2 data=inc:3 nodisc; tur disc");
    EXPECT_EQ(verdicts(rs), "pppp") << host->summary();
    // The reads' answers come later: with the privilege the bridge is off
    // the bus meanwhile, without it it keeps the bus.  The write and the TEST
    // UNIT READY are answered in the call, with the phases of the disk's.
    EXPECT_EQ(off_the_bus, (std::vector<bool>{true, false}));
    EXPECT_GE(rs[1].ended - rs[1].started, 20 * IscsiCommands::POLL);
}

TEST_F(BridgeOnBus, SenseThatCameWithTheStatusAnswersTheNextRequestSenseOnly) {
    make_bridge();
    const auto& rs =
        run("tur expect=check; sense 18 key=6 asc=0x29; sense 18 key=0 asc=0;"
            "read10 lba=2000 blocks=1 expect=check; sense 4 key=5; sense 18 key=0");
    EXPECT_EQ(verdicts(rs), "pppppp") << host->summary();
    // Of the four REQUEST SENSEs, the two after a CHECK CONDITION were
    // answered from the kept sense; the others went to the LUN.
    size_t to_lun = 0;
    for (const Bytes& c : lun.cdbs) to_lun += c[0] == 0x03;
    EXPECT_EQ(to_lun, 2u);
    EXPECT_EQ(rs[4].data_bytes, 4u);  // the allocation length cuts the kept sense
}

TEST_F(BridgeOnBus, ARequestSenseThatMeetsAUnitAttentionReturnsItsSenseWithGood) {
    make_bridge();
    lun.check_on_sense = true;
    const auto& rs = run("sense 18 key=6 asc=0x29 expect=good; tur; sense 4 key=0");
    EXPECT_EQ(verdicts(rs), "ppp") << host->summary();
    EXPECT_EQ(rs[0].data_bytes, 18u);
    EXPECT_EQ(rs[0].status, 0);
}

TEST_F(BridgeOnBus, AnotherLogicalUnitInIdentifyNeverReachesTheLun) {
    make_bridge();
    const auto& rs =
        run("inquiry lun=1; read10 lba=1 blocks=1 lun=1 expect=check; sense 18 lun=1 key=5 asc=0x25;"
            "tur lun=1 expect=check; sense 18 lun=1 key=5 asc=0x25");
    EXPECT_EQ(verdicts(rs), "ppppp") << host->summary();
    EXPECT_TRUE(lun.cdbs.empty());
    EXPECT_TRUE(traced("DATA IN  36 bytes  7F 00"));
}

TEST_F(BridgeOnBus, DataBeyondTheAllocationLengthIsCutOffAndTraced) {
    make_bridge();
    lun.extra_bytes = 60;
    const auto& rs = run("inquiry 36");
    EXPECT_EQ(verdicts(rs), "p") << host->summary();
    EXPECT_EQ(rs[0].data_bytes, 36u);
    EXPECT_TRUE(traced("the LUN had 96 bytes for a 36-byte data phase: 60 cut off"));
}

TEST_F(BridgeOnBus, SdtrIsAnsweredWithinTheBridgesOwnLimits) {
    IscsiConfig c;
    c.sdtr.min_period_factor = 50;
    c.sdtr.max_offset = 4;
    make_bridge(c);
    const auto& rs = run("sdtr period=25 offset=8 answer=50/4 expect=check; read10 lba=1 blocks=2 data=any");
    EXPECT_EQ(verdicts(rs), "pp") << host->summary();
    EXPECT_TRUE(traced("[synchronous]"));
}

TEST_F(BridgeOnBus, AConnectionLostInACommandEndsItOnTheBusAndSelectionsTimeOutUntilItIsBack) {
    make_bridge();
    ASSERT_EQ(verdicts(run("tur expect=check")), "p");
    struct Case {
        const char* command;  // the one that loses the connection
    };
    for (const Case& k : {Case{"tur"}, Case{"write10 lba=1 blocks=2"}, Case{"read10 lba=1 blocks=2 disc"}}) {
        SCOPED_TRACE(k.command);
        reports.clear();
        lun.lose_next = true;
        lun.up = false;
        const auto& lost = run(std::string(k.command) + " expect=any; tur expect=timeout; tur expect=timeout");
        ASSERT_EQ(lost.size(), 3u);
        EXPECT_FALSE(lost[0].status_valid) << host->summary();
        EXPECT_NE(lost[0].reason.find("unexpected bus free"), std::string::npos) << lost[0].reason;
        EXPECT_EQ(verdicts(lost).substr(1), "pp") << host->summary();
        EXPECT_FALSE(bus.lines().has(sig::BSY));
        ASSERT_EQ(reports.size(), 1u);  // said once
        EXPECT_NE(reports[0].find("iscsi://fake/iqn.x/1: connection lost (the target closed the connection)"),
                  std::string::npos)
            << reports[0];
        // Back: the next selection reconnects; the new session's unit
        // attention comes first.
        lun.up = true;
        EXPECT_EQ(verdicts(run("tur expect=check; tur")), "pp") << host->summary();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_NE(reports[1].find("connected again"), std::string::npos);
    }
}

}  // namespace
}  // namespace emu
