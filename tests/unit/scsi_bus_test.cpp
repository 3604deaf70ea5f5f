// The SCSI bus: wired-OR, arbitration, selection, reselection, the REQ/ACK
// handshake (asynchronous and synchronous) and reset, driven by small test
// devices that do only what each test scripts.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "emu/scsi/scsi_bus.h"
#include "support/bus_listener.h"

namespace emu {
namespace {

using support::Listener;

// One side of a transfer: sends `out`, collects what it receives.
struct Ep : TransferEndpoint {
    Offer o;
    std::vector<uint8_t> out;
    size_t sent = 0;
    std::vector<uint8_t> in;
    size_t parity_error = SIZE_MAX;
    size_t bad_parity = SIZE_MAX;  // index (over the whole stream) sent with bad parity
    std::vector<TransferResult> done;
    std::function<void(const TransferResult&)> on_done;

    Offer offer(Phase) override {
        Offer r = o;
        if (!out.empty()) r.count = std::min(o.count, out.size() - sent);
        return r;
    }
    void send(Phase, uint8_t* dst, size_t n, size_t* bad) override {
        for (size_t k = 0; k < n; ++k) dst[k] = out[sent + k];
        if (bad_parity >= sent && bad_parity < sent + n) *bad = bad_parity - sent;
        sent += n;
    }
    void receive(Phase, const uint8_t* data, size_t n, size_t pe) override {
        if (pe != SIZE_MAX && parity_error == SIZE_MAX) parity_error = in.size() + pe;
        in.insert(in.end(), data, data + n);
    }
    void transferred(const TransferResult& r) override {
        done.push_back(r);
        if (on_done) on_done(r);
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

constexpr int INI = 7, TGT = 0;

class BusTest : public ::testing::Test {
protected:
    Scheduler sched;
    ScsiBus bus{sched};
    Listener ini_dev, tgt_dev;

    void SetUp() override {
        bus.attach(INI, &ini_dev);
        bus.attach(TGT, &tgt_dev);
    }
    void run_for(Nanos d) { sched.advance(d); }
    void run() { sched.run_until(NEVER / 2); }
    // The target takes the bus in `p` (as after a selection).
    void connect(Phase p) { bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(p)), 0}); }
};

TEST_F(BusTest, LinesAreTheWiredOrOfEveryDrive) {
    bus.drive(INI, BusLines{sig::ATN, 0x80});
    bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0x01});
    EXPECT_EQ(bus.lines(), (BusLines{static_cast<uint16_t>(sig::ATN | sig::BSY | sig::IO), 0x81}));
    bus.release(INI);
    EXPECT_EQ(bus.lines(), (BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0x01}));
    // A drive slot can only add to the bus: releasing a line another device
    // still asserts leaves it asserted.
    bus.assert_signals(INI, sig::BSY);
    bus.release_signals(TGT, sig::BSY);
    EXPECT_TRUE(bus.lines().has(sig::BSY));
    // drive_data puts odd parity on DBP.
    bus.release(INI);
    bus.release(TGT);
    bus.drive_data(INI, 0x00);
    EXPECT_TRUE(bus.lines().has(sig::DBP));
    bus.drive_data(INI, 0x01);
    EXPECT_FALSE(bus.lines().has(sig::DBP));
}

TEST_F(BusTest, OthersAreToldOfAnEdgeButNotTheDeviceThatMadeIt) {
    bus.drive(INI, BusLines{static_cast<uint16_t>(sig::BSY | sig::SEL), 0x81});
    ASSERT_EQ(tgt_dev.seen.size(), 1u);
    EXPECT_EQ(tgt_dev.seen[0], bus.lines());
    EXPECT_TRUE(ini_dev.seen.empty());
    bus.drive(INI, BusLines{static_cast<uint16_t>(sig::BSY | sig::SEL), 0x81});  // no change, no news
    EXPECT_EQ(tgt_dev.seen.size(), 1u);

    // An edge made from inside a notification reaches the others after the
    // current round, with the bus as it is by then.
    tgt_dev.on_change = [&](const BusLines& b) {
        if (is_selection(b, TGT)) bus.assert_signals(TGT, sig::BSY);
    };
    bus.release_signals(INI, sig::BSY);
    EXPECT_TRUE(bus.lines().has(sig::BSY | sig::SEL));
    ASSERT_EQ(tgt_dev.seen.size(), 2u);  // the selection, not its own BSY
    EXPECT_FALSE(tgt_dev.seen[1].has(sig::BSY));
    ASSERT_EQ(ini_dev.seen.size(), 1u);  // only the settled value
    EXPECT_TRUE(ini_dev.seen[0].has(sig::BSY | sig::SEL));
}

// A device that narrowed its interest is called only for changes of those
// lines, with `before` the value it last saw (edges it was spared included);
// attaching again makes it hear everything.
TEST_F(BusTest, ADeviceIsCalledOnlyForTheLinesItListensTo) {
    struct Recorder : ScsiDevice {
        std::vector<std::pair<BusLines, BusLines>> calls;
        void bus_changed(const BusLines& now, const BusLines& before) override { calls.push_back({now, before}); }
    } rec;
    constexpr int ID = 3;
    bus.attach(ID, &rec);
    bus.set_interest(ID, BusLines{sig::ATN, 0});
    bus.drive(INI, BusLines{0, 0x12});
    bus.drive_data(TGT, 0x40);
    EXPECT_TRUE(rec.calls.empty());
    bus.assert_signals(INI, sig::ATN);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].first, bus.lines());
    EXPECT_EQ(rec.calls[0].second, (BusLines{0, 0x52}));  // the last value, though never shown
    EXPECT_EQ(tgt_dev.seen.size(), 2u);                   // the others hear every edge
    bus.attach(ID, &rec);
    bus.drive_data(TGT, 0x41);
    EXPECT_EQ(rec.calls.size(), 2u);
}

TEST_F(BusTest, HighestIdWinsArbitrationAndLosersTryAgainAtTheNextBusFree) {
    std::vector<std::pair<int, Nanos>> wins;
    Listener d2, d5;
    bus.attach(2, &d2);
    bus.attach(5, &d5);
    for (int id : {2, 5, INI}) bus.arbitrate(id, [&, id] { wins.push_back({id, sched.now()}); });
    run_for(timing::BUS_FREE + timing::ARBITRATION / 2);
    EXPECT_EQ(bus.lines().data, id_bit(2) | id_bit(5) | id_bit(7));  // all contending
    run_for(timing::ARBITRATION);
    EXPECT_EQ(bus.lines().data, id_bit(7));  // the losers withdrew, 7 took SEL
    EXPECT_TRUE(bus.lines().has(sig::BSY | sig::SEL));
    run();
    ASSERT_EQ(wins.size(), 1u);
    EXPECT_EQ(wins[0], (std::pair<int, Nanos>{INI, timing::BUS_FREE + timing::ARBITRATION + timing::BUS_CLEAR +
                                                       timing::BUS_SETTLE}));
    // 7 goes away: the bus is free again and 5 wins the next round.
    bus.release(INI);
    const Nanos freed = sched.now();
    run();
    ASSERT_EQ(wins.size(), 2u);
    EXPECT_EQ(wins[1].first, 5);
    EXPECT_EQ(wins[1].second - freed, timing::BUS_FREE + timing::ARBITRATION + timing::BUS_CLEAR + timing::BUS_SETTLE);
    EXPECT_TRUE(bus.arbitrating(2));
    bus.cancel_arbitration(2);
    bus.release(5);
    run();
    EXPECT_EQ(wins.size(), 2u);
}

TEST_F(BusTest, ArbitrationWaitsForTheBusToBeFree) {
    bool won = false;
    bus.drive(TGT, BusLines{sig::BSY, 0});
    bus.arbitrate(INI, [&] { won = true; });
    run_for(1'000'000);
    EXPECT_FALSE(won);
    EXPECT_FALSE(bus.lines().data & id_bit(INI));
    bus.release(TGT);
    run();
    EXPECT_TRUE(won);
}

// Selection, driven as SCSI-2 has it: the initiator wins arbitration, puts
// both IDs on the bus (ATN when it wants MESSAGE OUT) and releases BSY; the
// target answers with BSY; the initiator releases SEL.  With no target, the
// initiator's own time-out fires.
struct SelectionRun {
    bool answered = false, timed_out = false, target_saw_atn = false;
};

SelectionRun select_target(Scheduler& sched, ScsiBus& bus, Listener& ini, bool with_atn, bool target_present,
                           Listener& tgt) {
    SelectionRun run;
    Timer timeout(sched, [&] {
        run.timed_out = true;
        bus.release(INI);
    });
    tgt.on_change = [&](const BusLines& b) {
        if (target_present && is_selection(b, TGT) && !bus.slot(TGT).has(sig::BSY)) {
            run.target_saw_atn = b.has(sig::ATN);
            bus.assert_signals(TGT, sig::BSY);
        }
    };
    ini.on_change = [&](const BusLines& b) {
        if (timeout.armed() && b.has(sig::BSY | sig::SEL)) {
            timeout.cancel();
            run.answered = true;
            bus.release_signals(INI, sig::SEL);
            bus.release_data(INI);
        }
    };
    bus.arbitrate(INI, [&] {
        bus.drive(INI, BusLines{static_cast<uint16_t>(sig::BSY | sig::SEL | (with_atn ? sig::ATN : 0)), 0});
        bus.drive_data(INI, id_bit(INI) | id_bit(TGT));
        timeout.arm_in(timing::SELECTION_TIMEOUT);
        bus.release_signals(INI, sig::BSY);
    });
    sched.run_until(sched.now() + 2 * timing::SELECTION_TIMEOUT);
    tgt.on_change = nullptr;
    ini.on_change = nullptr;
    return run;
}

TEST_F(BusTest, SelectionWithAndWithoutAtnAndTimeOut) {
    struct Case {
        bool atn, present;
    } cases[] = {{true, true}, {false, true}, {true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "atn " << c.atn << " present " << c.present);
        SelectionRun r = select_target(sched, bus, ini_dev, c.atn, c.present, tgt_dev);
        EXPECT_EQ(r.answered, c.present);
        EXPECT_EQ(r.timed_out, !c.present);
        EXPECT_EQ(r.target_saw_atn, c.atn && c.present);
        if (c.present) {
            BusLines b = bus.lines();
            EXPECT_TRUE(b.has(sig::BSY));
            EXPECT_FALSE(b.has(sig::SEL));
            EXPECT_EQ(b.has(sig::ATN), c.atn);
        } else {
            EXPECT_TRUE(is_bus_free(bus.lines()));
        }
        bus.release(INI);
        bus.release(TGT);
    }
}

TEST_F(BusTest, Reselection) {
    // Target arbitrates, then SEL + I/O with both IDs and releases BSY; the
    // initiator answers BSY; the target asserts BSY and drops SEL; the
    // initiator releases its BSY.  Each step is an edge the other sees.
    std::vector<std::string> steps;
    ini_dev.on_change = [&](const BusLines& b) {
        if (is_reselection(b, INI) && !bus.slot(INI).has(sig::BSY)) {
            steps.push_back("initiator answers " + std::to_string(other_id(b.data, INI)));
            bus.assert_signals(INI, sig::BSY);
        } else if (bus.slot(INI).has(sig::BSY) && !b.has(sig::SEL)) {
            steps.push_back("initiator releases BSY");
            bus.release_signals(INI, sig::BSY);
        }
    };
    tgt_dev.on_change = [&](const BusLines& b) {
        if (b.has(sig::SEL | sig::BSY) && !bus.slot(TGT).has(sig::BSY)) {
            steps.push_back("target takes BSY");
            bus.assert_signals(TGT, sig::BSY);
            bus.release_signals(TGT, sig::SEL);
            bus.release_data(TGT);
        }
    };
    bus.arbitrate(TGT, [&] {
        bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::SEL | sig::IO), 0});
        bus.drive_data(TGT, id_bit(INI) | id_bit(TGT));
        bus.release_signals(TGT, sig::BSY);
    });
    run();
    EXPECT_EQ(steps, (std::vector<std::string>{"initiator answers 0", "target takes BSY", "initiator releases BSY"}));
    EXPECT_EQ(bus.lines(), (BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0}));
    EXPECT_EQ(bus.slot(INI), BusLines{});
}

TEST(BusHelpers, PhasesAndIds) {
    for (Phase p : {Phase::DataOut, Phase::DataIn, Phase::Command, Phase::Status, Phase::MessageOut, Phase::MessageIn})
        EXPECT_EQ(phase_bits(phase_signals(p)), static_cast<uint8_t>(p));
    EXPECT_STREQ(phase_name(Phase::MessageIn), "MESSAGE IN");
    EXPECT_EQ(other_id(0x81, 7), 0);
    EXPECT_EQ(other_id(0x80, 7), -1);
    EXPECT_EQ(other_id(0x83, 7), -1);
    for (int v = 0; v < 256; ++v) {
        int ones = std::popcount(static_cast<unsigned>(v)) + (odd_parity_bit(static_cast<uint8_t>(v)) ? 1 : 0);
        EXPECT_EQ(ones % 2, 1) << v;
    }
}

TEST_F(BusTest, PhaseChangesAndMessageInHoldsAckUntilReleased) {
    // COMMAND: initiator sends 6 bytes; STATUS: target sends one; MESSAGE IN:
    // the initiator holds ACK and the target waits until it is released.
    Ep t, i;
    t.o.count = 6;
    i.out = {0x08, 0x00, 0x01, 0x00, 0x03, 0x00};
    i.o.count = 16;
    connect(Phase::Command);
    Phase p;
    ASSERT_TRUE(bus.phase(&p));
    EXPECT_EQ(p, Phase::Command);
    bus.request(TGT, &t);
    EXPECT_TRUE(bus.lines().has(sig::REQ));
    run();
    EXPECT_TRUE(bus.request_pending());  // nothing moves without the initiator
    bus.acknowledge(INI, &i);
    run();
    EXPECT_EQ(t.in, i.out);
    EXPECT_FALSE(bus.lines().has(sig::REQ));
    ASSERT_EQ(t.done.size(), 1u);
    EXPECT_EQ(t.done[0].phase, Phase::Command);
    i.out.clear();

    connect(Phase::Status);
    Ep ts;
    ts.out = {0x02};
    ts.o.count = 1;
    i.in.clear();
    bus.request(TGT, &ts);
    bus.acknowledge(INI, &i);
    run();
    EXPECT_EQ(i.in, std::vector<uint8_t>{0x02});

    connect(Phase::MessageIn);
    Ep tm;
    tm.out = {0x00};
    tm.o.count = 1;
    i.in.clear();
    i.o.hold_last_ack = true;
    bus.request(TGT, &tm);
    bus.acknowledge(INI, &i);
    run();
    EXPECT_EQ(i.in, std::vector<uint8_t>{0x00});
    EXPECT_TRUE(bus.ack_held());
    EXPECT_TRUE(bus.lines().has(sig::ACK));
    EXPECT_TRUE(tm.done.empty());  // the target is still waiting
    // While ACK is held the initiator may raise ATN; the target sees it when
    // it learns the byte is done.
    bus.assert_signals(INI, sig::ATN);
    bool atn_seen = false;
    tm.on_done = [&](const TransferResult&) { atn_seen = bus.lines().has(sig::ATN); };
    bus.release_ack(INI);
    ASSERT_EQ(tm.done.size(), 1u);
    EXPECT_TRUE(atn_seen);
    EXPECT_FALSE(bus.lines().has(sig::ACK));
}

TEST_F(BusTest, RequestNeedsBsyAndAValidPhase) {
    Ep t, i;
    t.o.count = i.o.count = 1;
    bus.request(TGT, &t);  // no BSY
    EXPECT_FALSE(bus.request_pending());
    bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::MSG), 0});  // reserved code 4
    bus.request(TGT, &t);
    EXPECT_FALSE(bus.request_pending());
}

TEST_F(BusTest, AnInitiatorThatOffersNothingLeavesReqPendingAndTheTargetWaiting) {
    Ep t, i;
    t.out = {1, 2, 3};
    t.o.count = 3;
    i.o.count = 0;  // e.g. a command for another phase
    connect(Phase::DataIn);
    bus.request(TGT, &t);
    bus.acknowledge(INI, &i);
    run();
    EXPECT_TRUE(bus.request_pending());
    EXPECT_TRUE(t.done.empty());
    i.o.count = 2;  // now it takes two: the target asks again for the rest
    t.on_done = [&](const TransferResult&) {
        if (t.sent < t.out.size()) bus.request(TGT, &t);
    };
    bus.acknowledge(INI, &i, /*keep=*/true);
    run();
    EXPECT_EQ(i.in, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(t.done.size(), 2u);
}

TEST_F(BusTest, AsynchronousHandshakeTiming) {
    // Each byte costs 2 x (initiator response + target response); a receiver
    // that takes a burst at once and then one byte per `pace` sets the pace.
    struct Case {
        const char* name;
        size_t n;
        Nanos ri, rt;
        size_t burst;
        Nanos pace;
        Nanos expected;
    } cases[] = {
        {"plain", 100, 40, 60, SIZE_MAX, 0, 100 * 200},
        {"one byte", 1, 40, 60, SIZE_MAX, 0, 200},
        {"receiver slower after its FIFO", 1000, 40, 60, 16, 300, (1000 - 16) * 300 + 200},
        {"receiver faster than the bus", 1000, 40, 60, 16, 100, 1000 * 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ep t, i;
        t.out = pattern(c.n);
        t.o.count = c.n;
        t.o.response = c.rt;
        i.o.count = c.n;
        i.o.response = c.ri;
        i.o.burst = c.burst;
        i.o.pace = c.pace;
        connect(Phase::DataIn);
        bus.request(TGT, &t);
        const Nanos start = sched.now();
        bus.acknowledge(INI, &i);
        run();
        ASSERT_EQ(i.done.size(), 1u);
        EXPECT_EQ(i.done[0].ended - start, c.expected);
        EXPECT_EQ(i.in, t.out);
        EXPECT_FALSE(i.done[0].synchronous);
    }
}

TEST_F(BusTest, OneTimerPerChunkAndNothingMovesBeforeItEnds) {
    const size_t n = 16384;
    Ep t, i;
    t.out = pattern(n);
    t.o.count = n;
    i.o.count = n;
    connect(Phase::DataIn);
    bus.request(TGT, &t);
    bus.acknowledge(INI, &i);
    ASSERT_TRUE(bus.transfer_running());
    const Nanos end = sched.next_due();
    sched.advance_to(end - 1);
    EXPECT_TRUE(i.in.empty());
    sched.advance_to(end);
    EXPECT_EQ(i.in.size(), n);
    EXPECT_FALSE(bus.transfer_running());
}

TEST_F(BusTest, AbortedChunkDeliversWhatHasCrossedTheCable) {
    Ep t, i;
    t.out = pattern(1000);
    t.o.count = 1000;
    t.o.response = i.o.response = 50;  // 200 ns a byte
    i.o.count = 1000;
    connect(Phase::DataIn);
    bus.request(TGT, &t);
    bus.acknowledge(INI, &i);
    sched.advance(200 * 10 + 100);
    bus.abort_transfer();
    ASSERT_EQ(i.done.size(), 1u);
    EXPECT_TRUE(i.done[0].aborted);
    EXPECT_EQ(i.done[0].handshakes, 10u);
    EXPECT_EQ(i.in, std::vector<uint8_t>(t.out.begin(), t.out.begin() + 10));
    EXPECT_EQ(t.sent, 10u);
}

// Synchronous DATA IN/OUT against the receiver's settings.
struct SyncCase {
    const char* name;
    Phase phase;
    Nanos tgt_period;
    uint8_t tgt_offset;
    Nanos ini_period;
    uint8_t ini_offset;
    size_t ini_burst;  // receiver room at once (DATA IN), then one per ini_pace
    Nanos ini_pace;
    bool intact;
};

class SyncTest : public BusTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncTest, SenderWithinTheReceiversSettingsWorksAndOneBeyondThemCorruptsOrLoses) {
    const SyncCase& c = GetParam();
    const size_t n = 512;
    Ep t, i;
    t.o.count = i.o.count = n;
    t.o.sync_period = c.tgt_period;
    t.o.sync_offset = c.tgt_offset;
    i.o.sync_period = c.ini_period;
    i.o.sync_offset = c.ini_offset;
    i.o.burst = c.ini_burst;
    i.o.pace = c.ini_pace;
    Ep& sender = c.phase == Phase::DataIn ? t : i;
    Ep& receiver = c.phase == Phase::DataIn ? i : t;
    sender.out = pattern(n);
    connect(c.phase);
    bus.request(TGT, &t);
    bus.acknowledge(INI, &i);
    run();
    ASSERT_EQ(i.done.size(), 1u);
    const TransferResult& r = i.done[0];
    EXPECT_TRUE(r.synchronous);
    EXPECT_EQ(r.handshakes, n);
    if (c.intact) {
        EXPECT_EQ(receiver.in, sender.out);
        EXPECT_EQ(r.lost + r.mislatched, 0u);
        // Paced by the slower of the two periods, not by the handshake.
        EXPECT_LE(r.ended - r.started, n * std::max({c.tgt_period, c.ini_period, c.ini_pace}) + 1000);
    } else {
        EXPECT_NE(receiver.in, sender.out);
        EXPECT_GT(r.lost + r.mislatched, 0u);
        EXPECT_EQ(r.received, receiver.in.size());
        EXPECT_EQ(r.received + r.lost, n);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncTest,
    ::testing::Values(SyncCase{"in_same_settings", Phase::DataIn, 200, 8, 200, 8, SIZE_MAX, 0, true},
                      SyncCase{"in_sender_slower", Phase::DataIn, 400, 8, 200, 8, SIZE_MAX, 0, true},
                      SyncCase{"in_smaller_offset_stalled_receiver", Phase::DataIn, 200, 4, 200, 8, 16, 600, true},
                      SyncCase{"in_sender_faster", Phase::DataIn, 100, 8, 200, 8, SIZE_MAX, 0, false},
                      // A receiver's latch has an eighth of its period in hand (175 of 200).
                      SyncCase{"in_sender_within_latch_slack", Phase::DataIn, 176, 8, 200, 8, SIZE_MAX, 0, true},
                      SyncCase{"in_sender_just_past_latch_slack", Phase::DataIn, 174, 8, 200, 8, SIZE_MAX, 0, false},
                      SyncCase{"in_offset_beyond_stalled_receiver", Phase::DataIn, 200, 15, 200, 4, 16, 600, false},
                      SyncCase{"in_sync_sender_async_stalled_receiver", Phase::DataIn, 200, 8, 0, 0, 16, 600, false},
                      SyncCase{"out_same_settings", Phase::DataOut, 200, 8, 200, 8, SIZE_MAX, 0, true},
                      SyncCase{"out_initiator_slower", Phase::DataOut, 200, 8, 300, 8, SIZE_MAX, 0, true},
                      SyncCase{"out_initiator_faster", Phase::DataOut, 200, 8, 100, 8, SIZE_MAX, 0, false},
                      SyncCase{"out_initiator_within_latch_slack", Phase::DataOut, 200, 8, 176, 8, SIZE_MAX, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusTest, MislatchedByteCarriesStaleDataAndMayShowAParityError) {
    Ep t, i;
    t.out = {0x01, 0x03, 0x07};  // one, two and three ones
    t.o.count = i.o.count = 3;
    t.o.sync_period = 100;
    t.o.sync_offset = 8;
    i.o.sync_period = 200;
    i.o.sync_offset = 8;
    connect(Phase::DataIn);
    bus.request(TGT, &t);
    bus.acknowledge(INI, &i);
    run();
    // Bytes 1 and 2 arrive 100 ns after the one before: the receiver latches
    // the previous value under the new byte's parity bit.
    EXPECT_EQ(i.in, (std::vector<uint8_t>{0x01, 0x01, 0x03}));
    EXPECT_EQ(i.parity_error, 1u);  // 0x01 has odd weight, 0x03 even
}

TEST_F(BusTest, ParityErrorOfASenderReachesTheReceiverAtItsIndex) {
    Ep t, i;
    t.out = pattern(40);
    t.o.count = i.o.count = 40;
    t.bad_parity = 17;
    connect(Phase::DataIn);
    bus.request(TGT, &t);
    bus.acknowledge(INI, &i);
    run();
    EXPECT_EQ(i.in, t.out);  // the data is intact, its parity is not
    EXPECT_EQ(i.parity_error, 17u);
    EXPECT_EQ(i.done[0].first_parity_error, 17u);
}

TEST_F(BusTest, ResetReleasesEverythingCutsTheChunkAndEndsAfterTheHoldTime) {
    Listener other;
    bus.attach(3, &other);
    bool won = false;
    bus.arbitrate(3, [&] { won = true; });
    Ep t, i;
    t.out = pattern(1000);
    t.o.count = i.o.count = 1000;
    connect(Phase::DataIn);
    bus.assert_signals(INI, sig::ATN);
    bus.request(TGT, &t);
    bus.acknowledge(INI, &i);
    sched.advance(200 * 5 + 50);
    bus.pulse_reset(INI);
    EXPECT_EQ(bus.lines(), (BusLines{sig::RST, 0}));
    EXPECT_EQ(ini_dev.resets + tgt_dev.resets + other.resets, 3);
    EXPECT_FALSE(bus.transfer_running());
    EXPECT_FALSE(bus.request_pending());
    EXPECT_TRUE(i.done.empty());  // no transferred(): bus_reset() told them
    EXPECT_EQ(i.in.size(), 5u);   // what crossed before RST stays delivered
    EXPECT_TRUE(bus.resetting());
    run_for(timing::RESET_HOLD);
    EXPECT_FALSE(bus.resetting());
    EXPECT_EQ(bus.lines(), BusLines{});
    run();
    EXPECT_FALSE(won);  // reset cancelled the arbitration
}

TEST_F(BusTest, DetachedDeviceLeavesNothingDriven) {
    Ep t, i;
    t.out = pattern(100);
    t.o.count = i.o.count = 100;
    connect(Phase::DataIn);
    bus.request(TGT, &t);
    bus.acknowledge(INI, &i);
    bus.detach(TGT);
    EXPECT_EQ(bus.lines(), BusLines{});
    EXPECT_FALSE(bus.transfer_running());
    ASSERT_EQ(i.done.size(), 1u);
    EXPECT_TRUE(i.done[0].aborted);
    EXPECT_TRUE(t.done.empty());
    run();
}

TEST_F(BusTest, OutOfRangeIdsAreIgnored) {
    Listener x;
    bus.attach(8, &x);
    bus.attach(-1, &x);
    bus.drive(8, BusLines{sig::BSY, 0xFF});
    bus.assert_signals(-3, sig::RST);
    bus.pulse_reset(9);
    bus.arbitrate(100, [] {});
    EXPECT_EQ(bus.lines(), BusLines{});
    EXPECT_EQ(bus.device(8), nullptr);
    EXPECT_EQ(bus.slot(42), BusLines{});
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// An observer that asks for each handshake's strobes, as a waveform does.
struct StrobeWatcher : BusObserver {
    std::vector<Strobe> strobes;
    Nanos duration = -1;
    size_t handshakes = 0;
    bool given = false;
    bool wants_strobes() const override { return true; }
    void chunk(const TransferResult& r, const uint8_t*, size_t n, size_t) override {
        given = r.strobes != nullptr;
        if (given) strobes.assign(r.strobes, r.strobes + n);
        duration = r.ended - r.started;
        handshakes = r.handshakes;
    }
};

// Each byte's REQ and ACK as the model times them: the chunk ends with the
// last handshake, ACK answers its own REQ, a synchronous target keeps to
// its period and its offset, running ahead of a receiver that paces.
TEST_F(BusTest, StrobesOfEachHandshakeAsTheModelTimesThem) {
    struct Case {
        const char* name;
        Phase phase;
        Nanos tgt_period;
        uint8_t tgt_offset;
        Nanos ini_period;
        uint8_t ini_offset;
        size_t ini_burst;
        Nanos ini_pace;
        size_t most_ahead;  // REQs ahead of the ACKs the model must reach
    } cases[] = {
        {"async", Phase::DataIn, 0, 0, 0, 0, SIZE_MAX, 0, 1},
        {"async paced", Phase::DataOut, 0, 0, 0, 0, 16, 300, 1},
        {"sync in, fast receiver", Phase::DataIn, 100, 15, 100, 15, SIZE_MAX, 0, 1},
        {"sync in, receiver paced by its DMA", Phase::DataIn, 100, 15, 100, 15, 16, 400, 15},
        {"sync in, small offset", Phase::DataIn, 200, 4, 200, 8, 16, 600, 4},
        {"sync out, paced sender", Phase::DataOut, 100, 15, 100, 15, 16, 300, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = 300;
        StrobeWatcher w;
        bus.set_observer(&w);
        Ep t, i;
        t.o.count = i.o.count = n;
        t.o.sync_period = c.tgt_period;
        t.o.sync_offset = c.tgt_offset;
        i.o.sync_period = c.ini_period;
        i.o.sync_offset = c.ini_offset;
        i.o.burst = c.ini_burst;
        i.o.pace = c.ini_pace;
        (c.phase == Phase::DataIn ? t : i).out = pattern(n);
        connect(c.phase);
        bus.request(TGT, &t);
        bus.acknowledge(INI, &i);
        run();
        bus.set_observer(nullptr);
        ASSERT_TRUE(w.given);
        ASSERT_EQ(w.strobes.size(), n);
        Nanos last_end = 0;
        size_t most_ahead = 0, acked = 0;
        for (size_t j = 0; j < n; ++j) {
            const Strobe& s = w.strobes[j];
            EXPECT_LT(s.req_on, s.req_off) << j;
            EXPECT_LT(s.ack_on, s.ack_off) << j;
            EXPECT_LT(s.req_on, s.ack_on) << "ACK before its REQ, byte " << j;
            EXPECT_LE(s.ack_off, w.duration) << j;
            last_end = std::max({last_end, s.ack_off, s.req_off});
            if (j == 0) continue;
            const Strobe& p = w.strobes[j - 1];
            EXPECT_GE(s.req_on - p.req_on, c.tgt_period) << "REQ spacing, byte " << j;
            EXPECT_GE(s.req_on, p.req_off) << j;
            EXPECT_GE(s.ack_on, p.ack_off) << j;
            if (c.tgt_offset == 0) EXPECT_GE(s.req_on, p.ack_off) << "asynchronous: one at a time, byte " << j;
            while (acked < j && w.strobes[acked].ack_on <= s.req_on) ++acked;
            most_ahead = std::max(most_ahead, j + 1 - acked);
        }
        if (c.tgt_offset) EXPECT_LE(most_ahead, c.tgt_offset);
        EXPECT_GE(most_ahead, c.most_ahead);
        // The chunk ends with its last handshake, and at most a response
        // (the side that answers the last edge) after it.
        EXPECT_LE(last_end, w.duration);
        EXPECT_GE(last_end + std::max(t.o.response, i.o.response), w.duration);
    }
}

}  // namespace
}  // namespace emu
