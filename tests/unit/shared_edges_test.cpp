// The edge log of a shared bus: an attachment that records the cable and
// looks only now and then is told every edge the others made meanwhile, in
// order, at distinct times; one that looked too late is told of a gap and
// goes on from the cable as it is; nothing is logged while nobody records;
// a scribbled log costs a gap, never a read outside the ring.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emu/scsi/scsi_bus.h"
#include "emu/scsi/shared_bus.h"
#include "support/bus_listener.h"

namespace emu {
namespace {

namespace L = shared_layout;

constexpr int INI = 7, TGT = 0;

struct Recorder : BusObserver {
    std::vector<std::pair<Nanos, BusLines>> edges;
    std::vector<uint64_t> gaps;
    void lines_changed(Nanos t, const BusLines& now, const BusLines&) override { edges.emplace_back(t, now); }
    void gap(Nanos, uint64_t missed) override { gaps.push_back(missed); }
};

struct Node {
    explicit Node(const std::string& name) {
        std::string err;
        auto b = SharedBusBacking::attach(name, &err);
        EXPECT_TRUE(b) << err;
        if (!b) return;
        backing = b.get();
        bus = std::make_unique<ScsiBus>(sched, std::move(b));
        sched.set_host_clock(false);
    }
    Scheduler sched;
    SharedBusBacking* backing = nullptr;
    std::unique_ptr<ScsiBus> bus;
};

class SharedEdges : public ::testing::Test {
protected:
    std::string name =
        "ue" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    support::Listener ini_dev, tgt_dev;
    std::unique_ptr<Node> a, b;  // a busy initiator, a target's copy that sleeps
    Recorder rec;

    void SetUp() override {
        name.resize(std::min<size_t>(name.size(), 32));
        a = std::make_unique<Node>(name);
        b = std::make_unique<Node>(name);
        ASSERT_TRUE(a->bus && b->bus);
        a->bus->attach(INI, &ini_dev);
        b->bus->attach(TGT, &tgt_dev);
        b->sched.advance(1'000'000);
    }
    void TearDown() override {
        a.reset();
        b.reset();
        unlink_bus(name);
    }
    L::EdgeLog& log() { return a->backing->segment().edges; }
    // The selection of TGT by INI with ATN, as the initiator's copy makes it.
    void select() {
        a->bus->drive(INI, BusLines{sig::BSY, 0x80});
        a->bus->drive(INI, BusLines{static_cast<uint16_t>(sig::BSY | sig::SEL), 0x80});
        a->bus->drive(INI, BusLines{static_cast<uint16_t>(sig::BSY | sig::SEL | sig::ATN), 0x81});
        a->bus->drive(INI, BusLines{static_cast<uint16_t>(sig::SEL | sig::ATN), 0x81});
    }
};

TEST_F(SharedEdges, NothingIsLoggedWhileNobodyRecords) {
    select();
    EXPECT_EQ(log().head, 0u);
    EXPECT_EQ(log().captures, 0u);
    b->bus->set_observer(&rec);
    EXPECT_EQ(log().captures, 1u);
    a->bus->release(INI);
    EXPECT_EQ(log().head, 1u);
    b.reset();  // the recorder leaves: the writers stop logging
    EXPECT_EQ(log().captures, 0u);
    const uint64_t head = log().head;
    a->bus->drive(INI, BusLines{sig::BSY, 0x80});
    EXPECT_EQ(log().head, head);
}

TEST_F(SharedEdges, ACopyThatLooksLateDrawsEveryEdgeInOrderAndItsDevicesSeeTheCableAsBefore) {
    b->bus->set_observer(&rec);
    select();
    b->sched.advance(1000);  // one look, after all four
    const std::vector<BusLines> want = {
        {sig::BSY, 0x80},
        {static_cast<uint16_t>(sig::BSY | sig::SEL), 0x80},
        {static_cast<uint16_t>(sig::BSY | sig::SEL | sig::ATN), 0x81},
        {static_cast<uint16_t>(sig::SEL | sig::ATN), 0x81},
    };
    ASSERT_EQ(rec.edges.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(rec.edges[i].second, want[i]) << i;
        if (i) EXPECT_GT(rec.edges[i].first, rec.edges[i - 1].first) << i;
    }
    EXPECT_TRUE(rec.gaps.empty());
    ASSERT_EQ(tgt_dev.seen.size(), 1u);  // the device is told what it finds, as without a recorder
    EXPECT_EQ(tgt_dev.seen[0], want.back());

    // The target answers: its BSY comes after the selection's last edge,
    // never at its instant, however late the look put that.
    const Nanos last = rec.edges.back().first;
    b->bus->assert_signals(TGT, sig::BSY);
    ASSERT_EQ(rec.edges.size(), 5u);
    EXPECT_GT(rec.edges[4].first, last);
    EXPECT_EQ(rec.edges[4].second, (BusLines{static_cast<uint16_t>(sig::BSY | sig::SEL | sig::ATN), 0x81}));
    EXPECT_TRUE(rec.gaps.empty());
}

TEST_F(SharedEdges, ACopyThatFallsMoreThanTheRingBehindSaysSoAndGoesOnFromTheCable) {
    b->bus->set_observer(&rec);
    for (size_t i = 0; i < L::EDGE_RING + 10; ++i)
        a->bus->drive(INI, BusLines{static_cast<uint16_t>(i & 1 ? sig::BSY : 0), static_cast<uint8_t>(i)});
    a->bus->drive(INI, BusLines{sig::ATN, 0x5A});
    b->sched.advance(1000);
    ASSERT_EQ(rec.gaps.size(), 1u);
    EXPECT_GE(rec.gaps[0], 10u);
    ASSERT_FALSE(rec.edges.empty());
    EXPECT_EQ(rec.edges.back().second, (BusLines{sig::ATN, 0x5A}));
    EXPECT_EQ(b->bus->lines(), (BusLines{sig::ATN, 0x5A}));
}

TEST_F(SharedEdges, AScribbledLogIsMaskedOrAGapAndIsNeverReadOutsideTheRing) {
    b->bus->set_observer(&rec);
    a->bus->drive(INI, BusLines{sig::BSY, 0x80});
    L::EdgeLog& l = log();
    // A complete-looking entry with every bit set: its id and lines are masked.
    l.ring[1].seq = 2 * 1 + 2;
    l.ring[1].lines = 0xFFFFFFFF;
    l.head = 2;
    b->sched.advance(1000);
    ASSERT_FALSE(rec.edges.empty());
    for (const auto& e : rec.edges) EXPECT_EQ(e.second.signals & ~L::SIGNAL_MASK, 0u);
    // A head far off (ahead, then behind): a gap, then the cable as it is.
    for (uint64_t head : {uint64_t{1} << 62, uint64_t{0}}) {
        rec.gaps.clear();
        l.head = head;
        a->bus->drive(INI, BusLines{sig::ATN, 0x42});
        b->sched.advance(1000);
        EXPECT_EQ(rec.gaps.size(), 1u) << head;
        EXPECT_EQ(rec.edges.back().second, (BusLines{sig::ATN, 0x42})) << head;
        a->bus->release(INI);
        b->sched.advance(1000);
        EXPECT_EQ(rec.edges.back().second, BusLines{}) << head;
    }
}

}  // namespace
}  // namespace emu
