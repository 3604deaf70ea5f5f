// The named bus in shared memory: two attachments in this process (or a
// forked child) behave as one cable; the segment's mode, names and contents
// are checked; a peer that dies or writes garbage cannot hurt us.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "emu/scsi/scsi_bus.h"
#include "support/bus_listener.h"
#include "emu/scsi/shared_bus.h"

namespace emu {
namespace {

namespace L = shared_layout;

constexpr int INI = 7, TGT = 0;

std::string unique_name() {
    static int n = 0;
    return "ut" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

Nanos host_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1000 + static_cast<Nanos>(ts.tv_nsec) / 1'000'000;
}

using support::Listener;

// One side of a transfer.  A sender sends `out`; a receiver takes `want`
// bytes in all.  Counts what crossed from the results it is given.
struct Ep : TransferEndpoint {
    Offer o;
    std::vector<uint8_t> out;
    size_t want = 0;
    size_t sent = 0, handshakes = 0;
    size_t bad_parity = SIZE_MAX;  // index over the whole stream sent with bad parity
    std::vector<uint8_t> in;
    size_t first_parity_error = SIZE_MAX;
    size_t largest_receive = 0;
    std::vector<TransferResult> done;
    std::function<void(const TransferResult&)> on_done;
    size_t most = SIZE_MAX;  // the most it offers at once (a sender through a FIFO)

    Offer offer(Phase) override {
        Offer r = o;
        r.count = std::min(most, out.empty() ? want - std::min(want, handshakes) : out.size() - sent);
        return r;
    }
    void send(Phase, uint8_t* dst, size_t n, size_t* bad) override {
        for (size_t k = 0; k < n; ++k) dst[k] = out[sent + k];
        if (bad_parity >= sent && bad_parity < sent + n) *bad = bad_parity - sent;
        sent += n;
    }
    void receive(Phase, const uint8_t* data, size_t n, size_t pe) override {
        if (pe != SIZE_MAX && first_parity_error == SIZE_MAX) first_parity_error = in.size() + pe;
        largest_receive = std::max(largest_receive, n);
        in.insert(in.end(), data, data + n);
    }
    void transferred(const TransferResult& r) override {
        handshakes += r.handshakes;
        done.push_back(r);
        if (on_done) on_done(r);
    }
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3 + i / 251);
    return v;
}

// One attachment: a scheduler and a ScsiBus on the shared backing.
struct Node {
    explicit Node(const std::string& name) {
        std::string err;
        auto b = SharedBusBacking::attach(name, &err);
        EXPECT_TRUE(b) << err;
        if (!b) return;
        backing = b.get();
        bus = std::make_unique<ScsiBus>(sched, std::move(b));
    }
    Scheduler sched;
    SharedBusBacking* backing = nullptr;
    std::unique_ptr<ScsiBus> bus;
};

class SharedBusTest : public ::testing::Test {
protected:
    std::string name = unique_name();
    Listener ini_dev, tgt_dev;
    std::unique_ptr<Node> a, b;  // the initiator's attachment, the target's

    void SetUp() override {
        a = std::make_unique<Node>(name);
        b = std::make_unique<Node>(name);
        ASSERT_TRUE(a->bus && b->bus);
        // Both in one thread: each moves by the steps it takes (see step()).
        a->sched.set_host_clock(false);
        b->sched.set_host_clock(false);
        a->bus->attach(INI, &ini_dev);
        b->bus->attach(TGT, &tgt_dev);
    }
    void TearDown() override {
        a.reset();
        b.reset();
        unlink_bus(name);
    }
    // Both attachments move on by one I/O cycle, as two busy processes do.
    void step() {
        a->sched.advance(1000);
        b->sched.advance(1000);
    }
    bool run_until(const std::function<bool()>& done, int steps = 400'000) {
        for (int i = 0; i < steps; ++i) {
            if (done()) return true;
            step();
        }
        return done();
    }
};

TEST_F(SharedBusTest, LinesAreTheWiredOrOfBothAttachmentsAndEdgesReachTheOtherSide) {
    a->bus->drive(INI, BusLines{sig::ATN, 0x80});
    EXPECT_TRUE(tgt_dev.seen.empty());  // not before the other side looks
    step();
    ASSERT_EQ(tgt_dev.seen.size(), 1u);
    EXPECT_EQ(tgt_dev.seen[0], (BusLines{sig::ATN, 0x80}));
    EXPECT_TRUE(ini_dev.seen.empty());  // nobody is told of its own edge

    b->bus->drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0x01});
    step();
    const BusLines both{static_cast<uint16_t>(sig::ATN | sig::BSY | sig::IO), 0x81};
    EXPECT_EQ(a->bus->lines(), both);
    EXPECT_EQ(b->bus->lines(), both);
    ASSERT_EQ(ini_dev.seen.size(), 1u);
    EXPECT_EQ(ini_dev.seen[0], both);
    EXPECT_EQ(a->bus->slot(TGT), (BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0x01}));

    // Releasing a line the other side still drives leaves it asserted.
    a->bus->assert_signals(INI, sig::BSY);
    b->bus->release_signals(TGT, sig::BSY);
    step();
    EXPECT_TRUE(b->bus->lines().has(sig::BSY));
    a->bus->release(INI);
    b->bus->release(TGT);
    step();
    EXPECT_EQ(a->bus->lines(), BusLines{});
    EXPECT_TRUE(is_bus_free(tgt_dev.seen.back()));
}

// The change word moves with every write of the other attachment, and a
// sleeper on it is woken by that write (not by its time-out).
TEST_F(SharedBusTest, TheChangeWordMovesWithEveryWriteAndWakesASleeper) {
    const uint32_t quiet = a->bus->activity();
    EXPECT_FALSE(a->bus->wait_for_activity(quiet, std::chrono::milliseconds(1)));
    const std::function<void()> writes[] = {
        [&] { b->bus->assert_signals(TGT, sig::BSY); },
        [&] { b->bus->release(TGT); },
        [&] { b->bus->pulse_reset(TGT); },
        [&] { b->bus->detach(TGT); },
    };
    for (const auto& write : writes) {
        const uint32_t before = a->bus->activity();
        write();
        EXPECT_NE(a->bus->activity(), before);
        EXPECT_TRUE(a->bus->wait_for_activity(before, std::chrono::seconds(0)));
    }

    const uint32_t seen = a->bus->activity();
    Nanos slept_ms = 0;
    bool woke = false;
    std::thread sleeper([&] {
        const Nanos t0 = host_ms();
        woke = a->bus->wait_for_activity(seen, std::chrono::seconds(60));
        slept_ms = host_ms() - t0;
    });
    ::usleep(20'000);  // most likely asleep by now; if not, it finds the word moved
    b->bus->attach(TGT, &tgt_dev);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(slept_ms, 30'000u);  // woken by the write, not by the end of its 60 s

    // A bus of this process alone has no other writer: the wait never sleeps.
    Scheduler sched;
    ScsiBus local(sched);
    EXPECT_FALSE(local.wait_for_activity(local.activity(), std::chrono::hours(1)));
}

// The change word as a descriptor to poll, for a sleep that also waits for a
// key: readable once another attachment writes, not before (a quiet bus
// leaves it asleep), and armed afresh each time (what an earlier write made
// readable does not end the next sleep).
TEST_F(SharedBusTest, TheActivityDescriptorWakesAPollerOnAWriteOfAnotherAttachmentOnly) {
    auto readable = [](int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const uint32_t seen = a->bus->activity();
        bool all_watched = false;
        const int fd = a->bus->activity_fd(seen, &all_watched);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(all_watched);  // the other attachment is of this process: nothing to watch
        EXPECT_FALSE(readable(fd, 30));
        std::thread writer([&] {
            ::usleep(20'000);
            b->bus->drive(TGT, BusLines{static_cast<uint16_t>(round % 2 ? 0 : sig::BSY), 0});
        });
        EXPECT_TRUE(readable(fd, 30'000));  // woken by the write, not by the end of 30 s
        writer.join();
    }
    // A value that is not the word's now: readable at once.
    bool all_watched = false;
    const int fd = a->bus->activity_fd(a->bus->activity() - 1, &all_watched);
    EXPECT_TRUE(readable(fd, 30'000));
    // A bus of this process alone has none.
    Scheduler sched;
    ScsiBus local(sched);
    EXPECT_EQ(local.activity_fd(local.activity(), &all_watched), -1);
}

// The writes of one look go out as a group: nothing is seen before its end
// but what a record needs first, the change word moves once, and a line
// that changed and changed back is not written at all.  A reset goes out at
// once.
TEST_F(SharedBusTest, AGroupOfWritesGoesOutAtItsEndWithOneMoveOfTheChangeWord) {
    SharedBusBacking& w = *b->backing;
    const L::Slot& s = w.segment().slots[TGT];
    auto other_sees = [&] { return a->backing->slot(TGT); };
    const uint32_t c0 = a->bus->activity(), writes0 = s.writes;
    w.begin_group();
    b->bus->drive(TGT, BusLines{sig::BSY, 0x01});
    b->bus->drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0x01});
    b->bus->drive(TGT, BusLines{sig::BSY, 0x01});  // and back
    EXPECT_EQ(a->bus->activity(), c0);
    EXPECT_EQ(other_sees(), BusLines{});
    w.put_lines();  // a record is to follow: the lines first
    EXPECT_EQ(other_sees(), (BusLines{sig::BSY, 0x01}));
    EXPECT_EQ(a->bus->activity(), c0);
    b->bus->drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::CD), 0x01});
    b->bus->drive(TGT, BusLines{sig::BSY, 0x01});  // back to what is out: nothing to write
    w.end_group();
    EXPECT_EQ(a->bus->activity(), c0 + 1);
    EXPECT_EQ(s.writes, writes0 + 1);
    step();
    EXPECT_EQ(a->bus->lines(), (BusLines{sig::BSY, 0x01}));

    const uint32_t c1 = a->bus->activity();
    w.begin_group();
    w.begin_group();  // nested: one group
    b->bus->drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::RST), 0x01});
    EXPECT_TRUE(other_sees().has(sig::RST));
    w.end_group();
    EXPECT_EQ(a->bus->activity(), c1);
    w.end_group();
    EXPECT_EQ(a->bus->activity(), c1 + 1);
    b->sched.advance(1000);
    a->sched.advance(1000);
    EXPECT_EQ(ini_dev.resets, 1);  // the other side saw the reset
}

TEST_F(SharedBusTest, AnIdHeldByAnotherAttachmentCannotBeClaimed) {
    Listener other;
    b->bus->attach(INI, &other);  // a's initiator sits at 7
    EXPECT_EQ(b->bus->device(INI), nullptr);
    b->bus->drive(INI, BusLines{sig::BSY, 0xFF});  // not its slot: nothing goes out
    step();
    EXPECT_EQ(a->bus->lines(), BusLines{});

    std::string err;
    EXPECT_FALSE(b->backing->claim(INI, &err));
    EXPECT_EQ(err, "SCSI ID 7 on bus " + name + " is in use by process " + std::to_string(::getpid()));
    EXPECT_FALSE(b->backing->claim(8, &err));

    a->bus->detach(INI);
    EXPECT_TRUE(b->backing->claim(INI, &err)) << err;
    EXPECT_FALSE(a->backing->claim(INI));
}

// A slot left by an earlier process that had our pid (a crash, the pid
// reused) is taken back; one of a live attachment of ours is not.
TEST_F(SharedBusTest, ASlotOfAnEarlierProcessWithOurPidIsTakenBack) {
    L::Segment& seg = a->backing->segment();
    const uint64_t pid = static_cast<uint64_t>(::getpid()) << 32;
    const uint32_t our_start = static_cast<uint32_t>(seg.slots[INI].start);  // a's claim of 7
    seg.slots[4].owner = pid | 0x1111;
    seg.slots[4].start = (uint64_t{0x1111} << 32) | (our_start + 1);
    seg.slots[5].owner = pid | 0x2222;
    seg.slots[5].start = (uint64_t{0x2222} << 32) | our_start;
    std::string err;
    EXPECT_TRUE(b->backing->claim(4, &err)) << err;
    EXPECT_FALSE(b->backing->claim(5, &err));
    EXPECT_EQ(err, "SCSI ID 5 on bus " + name + " is in use by process " + std::to_string(::getpid()));
}

TEST_F(SharedBusTest, HighestIdWinsArbitrationAcrossAttachments) {
    std::vector<int> wins;
    Listener d2, d5;
    a->bus->attach(2, &d2);
    b->bus->attach(5, &d5);
    a->bus->arbitrate(2, [&] { wins.push_back(2); });
    b->bus->arbitrate(5, [&] { wins.push_back(5); });
    a->bus->arbitrate(INI, [&] { wins.push_back(INI); });
    ASSERT_TRUE(run_until([&] { return !wins.empty(); }, 100));
    step();
    EXPECT_EQ(wins, std::vector<int>{INI});
    uint8_t contenders = 0;  // as the bus showed them during the arbitration
    for (const BusLines& l : d2.seen) contenders |= l.data;
    EXPECT_EQ(contenders, id_bit(2) | id_bit(5) | id_bit(INI));
    EXPECT_EQ(b->bus->lines().data, id_bit(INI));
    EXPECT_TRUE(b->bus->lines().has(sig::BSY | sig::SEL));

    // 7 leaves: the bus is free and 5, in the other attachment, wins next.
    a->bus->release(INI);
    ASSERT_TRUE(run_until([&] { return wins.size() == 2; }, 100));
    EXPECT_EQ(wins[1], 5);
    EXPECT_TRUE(a->bus->arbitrating(2));
}

// Selection driven as SCSI-2 has it, the initiator in one attachment and the
// target in the other.
TEST_F(SharedBusTest, SelectionAcrossAttachments) {
    bool answered = false, saw_atn = false;
    tgt_dev.on_change = [&](const BusLines& l) {
        if (is_selection(l, TGT) && !b->bus->slot(TGT).has(sig::BSY)) {
            saw_atn = l.has(sig::ATN);
            b->bus->assert_signals(TGT, sig::BSY);
        }
    };
    ini_dev.on_change = [&](const BusLines& l) {
        if (!answered && l.has(sig::BSY | sig::SEL) && !a->bus->slot(INI).has(sig::BSY)) {
            answered = true;
            a->bus->release_signals(INI, sig::SEL);
            a->bus->release_data(INI);
        }
    };
    a->bus->arbitrate(INI, [&] {
        a->bus->drive(INI, BusLines{static_cast<uint16_t>(sig::BSY | sig::SEL | sig::ATN), 0});
        a->bus->drive_data(INI, id_bit(INI) | id_bit(TGT));
        a->bus->release_signals(INI, sig::BSY);
    });
    ASSERT_TRUE(run_until([&] { return answered; }, 1000));
    step();
    EXPECT_TRUE(saw_atn);
    EXPECT_EQ(a->bus->lines(), (BusLines{static_cast<uint16_t>(sig::BSY | sig::ATN), 0}));
    EXPECT_EQ(b->bus->lines(), a->bus->lines());
}

// ------------------------------------------------------------ transfers --

struct Case {
    const char* what;
    Phase phase;
    size_t n;
    Offer tgt, ini;
    bool intact;  // every byte arrives as sent
    size_t bad_parity = SIZE_MAX;
};

Offer sync_offer(Nanos period, uint8_t offset) {
    Offer o;
    o.sync_period = period;
    o.sync_offset = offset;
    return o;
}
Offer slow_sync(Nanos period, uint8_t offset, Nanos response) {
    Offer o = sync_offer(period, offset);
    o.response = response;
    return o;
}
Offer paced(size_t burst, Nanos pace) {
    Offer o;
    o.burst = burst;
    o.pace = pace;
    return o;
}

struct Outcome {
    std::vector<uint8_t> sent, received;
    std::vector<TransferResult> tgt_done, ini_done;
    size_t first_parity_error = SIZE_MAX;
};

// The target on bus_t drives the phase and requests until every byte has
// crossed; the initiator on bus_i acknowledges for the whole phase.
Outcome run_case(const Case& c, ScsiBus& bus_t, ScsiBus& bus_i, const std::function<void()>& step) {
    Ep tgt, ini;
    tgt.o = c.tgt;
    ini.o = c.ini;
    Ep& sender = to_initiator(c.phase) ? tgt : ini;
    Ep& receiver = to_initiator(c.phase) ? ini : tgt;
    sender.out = pattern(c.n);
    sender.bad_parity = c.bad_parity;
    receiver.want = c.n;
    tgt.on_done = [&](const TransferResult&) {
        if (tgt.handshakes < c.n) bus_t.request(TGT, &tgt);
    };
    bus_t.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(c.phase)), 0});
    for (int i = 0; i < 5; ++i) step();
    bus_i.acknowledge(INI, &ini, true);
    bus_t.request(TGT, &tgt);
    for (int i = 0; i < 2'000'000; ++i) {
        if (tgt.handshakes >= c.n && ini.done.size() == tgt.done.size() && !bus_t.transfer_running() &&
            !bus_i.transfer_running())
            break;
        step();
    }
    bus_i.unacknowledge(INI);
    bus_t.release(TGT);
    step();
    return Outcome{sender.out, receiver.in, tgt.done, ini.done, receiver.first_parity_error};
}

void expect_same(const TransferResult& shared, const TransferResult& local, const char* side) {
    SCOPED_TRACE(side);
    EXPECT_EQ(shared.phase, local.phase);
    EXPECT_EQ(shared.handshakes, local.handshakes);
    EXPECT_EQ(shared.received, local.received);
    EXPECT_EQ(shared.lost, local.lost);
    EXPECT_EQ(shared.mislatched, local.mislatched);
    EXPECT_EQ(shared.first_parity_error, local.first_parity_error);
    EXPECT_EQ(shared.synchronous, local.synchronous);
    EXPECT_EQ(shared.aborted, local.aborted);
}

// Every case runs twice: between the two attachments, and on a bus in this
// process alone with the same endpoints.  Both must agree chunk by chunk:
// the rules of a synchronous sender are the cable's, wherever the sides are.
TEST_F(SharedBusTest, TransfersBetweenAttachmentsFollowTheRulesOfTheInProcessBus) {
    const Case cases[] = {
        {"async data in", Phase::DataIn, 300, Offer{}, Offer{}, true},
        {"async data out, paced initiator", Phase::DataOut, 300, Offer{}, paced(16, 120), true},
        {"async data in, a byte with bad parity", Phase::DataIn, 64, Offer{}, Offer{}, true, 17},
        {"sync data in within the settings", Phase::DataIn, 5000, sync_offer(200, 8), sync_offer(200, 8), true},
        {"sync data out within the settings", Phase::DataOut, 5000, sync_offer(200, 8), sync_offer(200, 8), true},
        {"sync data in, target faster than the initiator's period", Phase::DataIn, 600, sync_offer(100, 8),
         sync_offer(200, 8), false},
        {"sync data in, target further ahead than the initiator's offset", Phase::DataIn, 600, sync_offer(200, 15),
         slow_sync(200, 4, 1000), false},
        {"sync data out, initiator faster than the target's period", Phase::DataOut, 600, sync_offer(200, 8),
         sync_offer(100, 8), false},
        {"command bytes", Phase::Command, 10, Offer{}, Offer{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome shared = run_case(c, *b->bus, *a->bus, [&] { step(); });
        Scheduler s;
        ScsiBus local(s);
        Listener li, lt;
        local.attach(INI, &li);
        local.attach(TGT, &lt);
        const Outcome alone = run_case(c, local, local, [&] { s.advance(1000); });

        ASSERT_FALSE(alone.tgt_done.empty());
        ASSERT_EQ(shared.tgt_done.size(), alone.tgt_done.size());
        ASSERT_EQ(shared.ini_done.size(), alone.ini_done.size());
        for (size_t i = 0; i < alone.tgt_done.size(); ++i) {
            expect_same(shared.tgt_done[i], alone.tgt_done[i], "target");
            expect_same(shared.ini_done[i], alone.ini_done[i], "initiator");
        }
        EXPECT_EQ(shared.received, alone.received);
        EXPECT_EQ(shared.first_parity_error, alone.first_parity_error);
        if (c.intact) {
            EXPECT_EQ(shared.received, shared.sent);
        } else {
            EXPECT_NE(shared.received, shared.sent);
            EXPECT_GT(shared.tgt_done[0].lost + shared.tgt_done[0].mislatched, 0u);
        }
        if (c.bad_parity != SIZE_MAX) {
            EXPECT_EQ(shared.first_parity_error, c.bad_parity);
        }
    }
}

TEST_F(SharedBusTest, APhaseLongerThanTheDataAreaCrossesInSeveralChunks) {
    const size_t n = L::DATA_CAPACITY * 2 + 1000;
    for (Phase ph : {Phase::DataIn, Phase::DataOut}) {
        SCOPED_TRACE(phase_name(ph));
        const Case c{"long", ph, n, sync_offer(100, 15), sync_offer(100, 15), true};
        const Outcome o = run_case(c, *b->bus, *a->bus, [&] { step(); });
        EXPECT_EQ(o.tgt_done.size(), 3u);
        ASSERT_EQ(o.received.size(), n);
        EXPECT_EQ(o.received, o.sent);
        for (const TransferResult& r : o.tgt_done) EXPECT_LE(r.handshakes, L::DATA_CAPACITY);
    }
}

// An initiator with no room yet moves nothing; when it acknowledges again
// with room, the chunk goes ahead, as on a local bus.
TEST_F(SharedBusTest, AnInitiatorThatOffersNothingYetIsAskedAgain) {
    Ep tgt, ini;
    tgt.out = pattern(100);
    b->bus->drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0});
    step();
    a->bus->acknowledge(INI, &ini, true);
    b->bus->request(TGT, &tgt);
    for (int i = 0; i < 50; ++i) step();
    EXPECT_TRUE(ini.done.empty());
    EXPECT_TRUE(b->bus->request_pending());
    ini.want = 100;
    a->bus->acknowledge(INI, &ini, true);
    ASSERT_TRUE(run_until([&] { return !ini.done.empty(); }, 1000));
    EXPECT_EQ(ini.in, tgt.out);
}

// A target whose offer stands (a chip receiving by DMA) is not asked for
// each chunk of a sender that moves 16 bytes at a time: the initiator's
// attachment goes on alone, and the target takes all the parts at once.  A
// part with a bad parity byte is the last of its request: the target sees
// the error where it was, asks again, and the rest comes under a new one.
TEST_F(SharedBusTest, ATargetWhoseOfferStandsTakesAFifoSendersChunksWithoutAskingForEach) {
    struct Run {
        size_t bad_parity;
        size_t ini_chunks_alone;  // what the initiator moves while the target's side stands still
        size_t most_deliveries;
    };
    const Run runs[] = {
        {SIZE_MAX, 10, 1}, {40, 3, 3},  // the part with byte 40 (the third) ends the first request
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.bad_parity);
        Ep tgt, ini;
        tgt.want = 160;
        tgt.o.stands = true;
        ini.out = pattern(160);
        ini.most = 16;
        ini.bad_parity = run.bad_parity;
        tgt.on_done = [&](const TransferResult&) {
            if (tgt.handshakes < tgt.want) b->bus->request(TGT, &tgt);
        };
        b->bus->drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(Phase::DataOut)), 0});
        for (int i = 0; i < 5; ++i) step();
        a->bus->acknowledge(INI, &ini, true);
        b->bus->request(TGT, &tgt);
        ASSERT_TRUE(run_until([&] { return !ini.done.empty(); }, 1000));
        for (int i = 0; i < 5000; ++i) a->sched.advance(1000);
        EXPECT_EQ(ini.done.size(), run.ini_chunks_alone);
        EXPECT_TRUE(tgt.done.empty());

        ASSERT_TRUE(run_until([&] { return tgt.handshakes >= 160 && ini.done.size() == 10; }, 100'000));
        EXPECT_EQ(tgt.in, ini.out);
        EXPECT_LE(tgt.done.size(), run.most_deliveries);
        EXPECT_EQ(tgt.first_parity_error, run.bad_parity);
        for (const TransferResult& r : ini.done) EXPECT_EQ(r.handshakes, 16u);
        a->bus->unacknowledge(INI);
        b->bus->release(TGT);
        for (int i = 0; i < 5; ++i) step();
    }
}

// A standing request that its target lets go of (a reset of its chip, say)
// ends there: the initiator's stand-in goes, and the target's next request
// is a new one that the initiator serves from its first byte.  The sender
// here is slow: the parts it has sent reach the target while it goes on.
TEST_F(SharedBusTest, AStandingRequestLetGoOfEndsAndTheNextRequestIsANewOne) {
    Ep tgt, ini;
    tgt.want = 160;
    tgt.o.stands = true;
    tgt.on_done = [&](const TransferResult&) {
        if (tgt.handshakes < tgt.want) b->bus->request(TGT, &tgt);
    };
    ini.out = pattern(160);
    ini.most = 16;
    b->bus->drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(Phase::DataOut)), 0});
    for (int i = 0; i < 5; ++i) step();
    b->bus->request(TGT, &tgt);
    for (int i = 0; i < 4000 && tgt.done.empty(); ++i) {
        if (i % 300 == 0) a->bus->acknowledge(INI, &ini);
        step();
    }
    ASSERT_FALSE(tgt.done.empty());
    ASSERT_LT(tgt.handshakes, 160u);
    EXPECT_EQ(tgt.in, std::vector<uint8_t>(ini.out.begin(), ini.out.begin() + static_cast<long>(tgt.in.size())));
    ASSERT_TRUE(b->bus->request_pending());  // asked again, under the same request
    b->bus->withdraw(TGT);
    ASSERT_TRUE(run_until([&] { return !a->bus->request_pending(); }, 1000));
    a->bus->unacknowledge(INI);

    Ep tgt2, ini2;
    tgt2.want = 32;
    ini2.out = pattern(32);
    a->bus->acknowledge(INI, &ini2, true);
    b->bus->request(TGT, &tgt2);
    ASSERT_TRUE(run_until([&] { return tgt2.handshakes >= 32; }, 1000));
    EXPECT_EQ(tgt2.in, ini2.out);
}

// The SCSI-2 message-in rule: the initiator keeps ACK on the byte; the
// target, in the other attachment, waits until it is released.
TEST_F(SharedBusTest, AnAckHeldOnAMessageByteIsReleasedAcrossAttachments) {
    Ep tgt, ini;
    tgt.out = {0x04};
    ini.want = 1;
    ini.o.hold_last_ack = true;
    b->bus->drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(Phase::MessageIn)), 0});
    step();
    a->bus->acknowledge(INI, &ini);
    b->bus->request(TGT, &tgt);
    ASSERT_TRUE(run_until([&] { return !ini.done.empty(); }, 1000));
    EXPECT_EQ(ini.in, std::vector<uint8_t>{0x04});
    EXPECT_TRUE(a->bus->ack_held());
    step();
    step();
    EXPECT_TRUE(b->bus->lines().has(sig::ACK));
    EXPECT_FALSE(b->bus->lines().has(sig::REQ));
    EXPECT_TRUE(tgt.done.empty());  // the target waits for the ACK to go

    a->bus->release_ack(INI);
    ASSERT_TRUE(run_until([&] { return !tgt.done.empty(); }, 100));
    EXPECT_EQ(tgt.done[0].handshakes, 1u);
    EXPECT_FALSE(b->bus->lines().has(sig::ACK));
    EXPECT_FALSE(a->bus->ack_held());
    EXPECT_FALSE(b->bus->ack_held());
}

// A target's REQ goes out on its slot before its request record does.  A
// fresh attachment that looks in between finds the record of the last
// request, one that an initiator now gone answered: it must not stand in
// for that (its byte would go to nobody), only for the new one.
TEST_F(SharedBusTest, ARequestAnsweredByAnInitiatorNowGoneIsNotTakenUpByANewOne) {
    const BusLines message_out{static_cast<uint16_t>(sig::BSY | phase_signals(Phase::MessageOut)), 0};
    Ep tgt, ini;
    tgt.want = 1;
    ini.out = {0x80};
    b->bus->drive(TGT, message_out);
    step();
    a->bus->acknowledge(INI, &ini);
    b->bus->request(TGT, &tgt);
    ASSERT_TRUE(run_until([&] { return !tgt.done.empty(); }, 1000));
    ASSERT_EQ(tgt.in, std::vector<uint8_t>{0x80});

    a.reset();  // the initiator's copy goes; a new one comes
    a = std::make_unique<Node>(name);
    ASSERT_TRUE(a->bus);
    a->sched.set_host_clock(false);
    a->bus->attach(INI, &ini_dev);
    for (int i = 0; i < 20; ++i) step();

    // The target's next REQ, on its slot, its record not yet written.
    BusLines req = message_out;
    req.signals |= sig::REQ;
    b->backing->set_slot(TGT, req);
    for (int i = 0; i < 20; ++i) step();
    EXPECT_FALSE(a->bus->request_pending()) << "stood in for a request already answered";
    b->backing->set_slot(TGT, message_out);

    // The new request is served.
    Ep tgt2, ini2;
    tgt2.want = 1;
    ini2.out = {0xC0};
    a->bus->acknowledge(INI, &ini2);
    b->bus->request(TGT, &tgt2);
    ASSERT_TRUE(run_until([&] { return !tgt2.done.empty(); }, 1000));
    EXPECT_EQ(tgt2.in, std::vector<uint8_t>{0xC0});
}

TEST_F(SharedBusTest, ABusResetReachesTheOtherAttachmentHoweverShortThePulse) {
    b->bus->drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0x01});
    Ep tgt;
    tgt.out = pattern(10);
    b->bus->request(TGT, &tgt);
    step();
    a->bus->pulse_reset(INI);
    // The pulse is over before the other attachment looks.
    a->sched.advance(timing::RESET_HOLD * 2);
    EXPECT_FALSE(a->bus->lines().has(sig::RST));
    EXPECT_EQ(tgt_dev.resets, 0);
    b->sched.advance(1000);
    EXPECT_EQ(tgt_dev.resets, 1);
    EXPECT_EQ(ini_dev.resets, 1);
    EXPECT_EQ(b->bus->slot(TGT), BusLines{});
    EXPECT_FALSE(b->bus->request_pending());
    for (int i = 0; i < 10; ++i) step();
    EXPECT_EQ(tgt_dev.resets, 1);  // once per reset
    EXPECT_EQ(ini_dev.resets, 1);
    EXPECT_EQ(a->bus->lines(), BusLines{});
}

// ----------------------------------------------------- other processes --

// A forked child that attaches to the bus; run() is its whole life.
class Child {
public:
    // run() gets the end of the pipe to signal_ready() on.
    explicit Child(const std::function<int(int)>& run) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            ::_exit(run(fds[1]));
        }
        ::close(fds[1]);
        ready_fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (ready_fd_ >= 0) ::close(ready_fd_);
    }
    // The parent waits (at most 5 s) for the child's sign.
    bool wait_ready() {
        pollfd_wait();
        char c = 0;
        return ::read(ready_fd_, &c, 1) == 1;
    }
    static void signal_ready(int fd) {
        const char c = 1;
        (void)!::write(fd, &c, 1);
    }
    void kill9() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Exit status, or -1 when it did not end within 10 s.
    int join() {
        for (int i = 0; i < 10'000; ++i) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            ::usleep(1000);
        }
        return -1;
    }
    bool started() const { return pid_ > 0; }

private:
    void pollfd_wait() {
        for (int i = 0; i < 5000; ++i) {
            fd_set s;
            FD_ZERO(&s);
            FD_SET(ready_fd_, &s);
            timeval tv{0, 1000};
            if (::select(ready_fd_ + 1, &s, nullptr, nullptr, &tv) > 0) return;
        }
    }
    pid_t pid_ = -1;
    int ready_fd_ = -1;
};

// A time-out against another device on a shared bus ends no sooner than its
// real duration, however far this process's virtual time runs ahead; off a
// shared bus (or with the host clock off) it is virtual time alone.
TEST(SharedBusTime, AProtocolTimeOutLastsAtLeastItsRealDuration) {
    const std::string name = unique_name();
    Node node(name);
    ASSERT_TRUE(node.bus);
    ASSERT_TRUE(node.bus->real_time());
    constexpr Nanos DURATION = 100'000'000;  // 100 ms
    bool fired = false;
    ProtocolTimeout timeout(*node.bus, [&] { fired = true; });
    const Nanos t0 = host_ms();
    timeout.arm_in(DURATION);
    // Virtual time races on: ten times the duration in a few steps.
    for (int i = 0; i < 10 && !fired; ++i) node.sched.advance(DURATION);
    const Nanos early = host_ms() - t0;
    if (fired) {
        EXPECT_GE(early, 100u) << "fired after " << early << " ms of real time";
    }
    while (!fired && host_ms() - t0 < 10'000) node.sched.advance(1000);
    EXPECT_TRUE(fired);
    EXPECT_GE(host_ms() - t0, 100u);

    // Cancelled, it stays silent.
    fired = false;
    timeout.arm_in(1000);
    timeout.cancel();
    node.sched.advance(DURATION);
    EXPECT_FALSE(fired);

    // A bus of this process alone: virtual time only.
    Scheduler sched;
    ScsiBus local(sched);
    EXPECT_FALSE(local.real_time());
    bool local_fired = false;
    ProtocolTimeout virtual_only(local, [&] { local_fired = true; });
    virtual_only.arm_in(3'600'000'000'000ull);  // an hour
    sched.advance(3'600'000'000'000ull);
    EXPECT_TRUE(local_fired);
    node.bus.reset();
    unlink_bus(name);
}

TEST(SharedBusProcesses, APeerKilledMidTransferReleasesItsLinesAndTheWaitEnds) {
    const std::string name = unique_name();
    Child child([&](int ready) {
        // The target: it takes the bus in DATA IN, requests, and then hangs.
        Scheduler s;
        std::string err;
        auto backing = SharedBusBacking::attach(name, &err);
        if (!backing) return 2;
        ScsiBus bus(s, std::move(backing));
        Listener dev;
        bus.attach(TGT, &dev);
        Ep tgt;
        tgt.out = pattern(512);
        bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0x01});
        bus.request(TGT, &tgt);
        Child::signal_ready(ready);
        for (;;) ::pause();
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_ready());

    Node node(name);
    ASSERT_TRUE(node.bus);
    Listener dev;
    node.bus->attach(INI, &dev);
    Ep ini;
    ini.want = 512;
    node.bus->acknowledge(INI, &ini, true);
    const Nanos t0 = host_ms();
    while (!node.bus->transfer_running() && host_ms() - t0 < 5000) node.sched.advance(1000);
    ASSERT_TRUE(node.bus->transfer_running());  // our side waits for the child's chunk
    EXPECT_TRUE(node.bus->lines().has(sig::BSY | sig::REQ));

    child.kill9();
    const Nanos t1 = host_ms();
    while ((node.bus->lines().any(sig::BSY) || ini.done.empty()) && host_ms() - t1 < 5000) node.sched.advance(1000);
    EXPECT_LT(host_ms() - t1, 5000u);
    EXPECT_TRUE(is_bus_free(node.bus->lines()));
    ASSERT_FALSE(dev.seen.empty());
    EXPECT_TRUE(is_bus_free(dev.seen.back()));  // told, as of any edge
    ASSERT_EQ(ini.done.size(), 1u);             // the wait ended
    EXPECT_TRUE(ini.done[0].aborted);
    EXPECT_TRUE(ini.in.empty());
    EXPECT_FALSE(node.bus->transfer_running());
    EXPECT_FALSE(node.bus->request_pending());
    EXPECT_FALSE(node.backing->claimed(TGT));
    std::string err;
    EXPECT_TRUE(node.backing->claim(TGT, &err)) << err;
    node.bus.reset();
    unlink_bus(name);
}

// A process on the bus killed with SIGKILL writes nothing: the descriptor of
// a copy asleep on the bus is readable all the same, and a look then clears
// the dead process's slot.
TEST(SharedBusProcesses, APeerKilledWhileWeSleepOnTheBusWakesUs) {
    const std::string name = unique_name();
    Child child([&](int ready) {
        Scheduler s;
        std::string err;
        auto backing = SharedBusBacking::attach(name, &err);
        if (!backing) return 2;
        ScsiBus bus(s, std::move(backing));
        Listener dev;
        bus.attach(TGT, &dev);
        bus.drive(TGT, BusLines{sig::BSY, 0x01});
        Child::signal_ready(ready);
        for (;;) ::pause();
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_ready());
    Node node(name);
    ASSERT_TRUE(node.bus);
    Listener dev;
    node.bus->attach(INI, &dev);
    node.sched.advance(1000);
    ASSERT_TRUE(node.bus->lines().has(sig::BSY));
    const uint32_t seen = node.bus->activity();
    bool all_watched = false;
    const int fd = node.bus->activity_fd(seen, &all_watched);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(all_watched);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30), 0);  // the child lives and writes nothing
    child.kill9();
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 30'000), 1);    // woken by its end, not by the end of 30 s
    EXPECT_EQ(node.bus->activity(), seen);  // nobody wrote
    const Nanos t0 = host_ms();
    while (node.bus->lines().any(sig::BSY) && host_ms() - t0 < 5000) node.sched.advance(1'000'000);
    EXPECT_TRUE(is_bus_free(node.bus->lines()));
    EXPECT_FALSE(node.backing->claimed(TGT));
    node.bus.reset();
    unlink_bus(name);
}

// A real second process as the target: 16 KiB synchronous DATA IN, and the
// other way round, arrive intact.
TEST(SharedBusProcesses, SynchronousDataWithAForkedChildTarget) {
    constexpr size_t N = 16384;
    for (Phase ph : {Phase::DataIn, Phase::DataOut}) {
        SCOPED_TRACE(phase_name(ph));
        const std::string name = unique_name();
        Child child([&](int) {
            Scheduler s;
            std::string err;
            auto backing = SharedBusBacking::attach(name, &err);
            if (!backing) return 2;
            ScsiBus bus(s, std::move(backing));
            Listener dev;
            bus.attach(TGT, &dev);
            Ep tgt;
            tgt.o = sync_offer(100, 15);
            if (ph == Phase::DataIn) tgt.out = pattern(N);
            else tgt.want = N;
            tgt.on_done = [&](const TransferResult&) {
                if (tgt.handshakes < N) bus.request(TGT, &tgt);
            };
            bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(ph)), 0});
            bus.request(TGT, &tgt);
            const Nanos t0 = host_ms();
            while (tgt.handshakes < N && host_ms() - t0 < 10'000) s.advance(1000);
            // Stay on the bus until the initiator has seen the end.
            while (!bus.lines().has(sig::ATN) && host_ms() - t0 < 10'000) s.advance(1000);
            if (ph == Phase::DataOut && tgt.in != pattern(N)) return 3;
            return tgt.handshakes == N ? 0 : 1;
        });
        ASSERT_TRUE(child.started());
        Node node(name);
        ASSERT_TRUE(node.bus);
        Listener dev;
        node.bus->attach(INI, &dev);
        Ep ini;
        ini.o = sync_offer(100, 15);
        if (ph == Phase::DataIn) ini.want = N;
        else ini.out = pattern(N);
        node.bus->acknowledge(INI, &ini, true);
        const Nanos t0 = host_ms();
        while (ini.handshakes < N && host_ms() - t0 < 10'000) node.sched.advance(1000);
        node.bus->assert_signals(INI, sig::ATN);
        if (ph == Phase::DataIn) {
            EXPECT_EQ(ini.in, pattern(N));
        }
        EXPECT_EQ(ini.handshakes, N);
        EXPECT_EQ(child.join(), 0);
        node.bus.reset();
        unlink_bus(name);
    }
}

// ----------------------------------------------------- the segment itself --

int open_segment(const std::string& name) { return ::shm_open(bus_segment_name(name).c_str(), O_RDWR, 0); }

TEST(SharedBusSegment, IsCreatedWithMode0600AndOpenedOnlyWhenPrivate) {
    const std::string name = unique_name();
    const mode_t old_umask = ::umask(0);  // a creator's umask must not widen it
    std::string err;
    auto first = SharedBusBacking::attach(name, &err);
    ::umask(old_umask);
    ASSERT_TRUE(first) << err;
    const int fd = open_segment(name);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), sizeof(L::Segment));

    auto second = SharedBusBacking::attach(name, &err);
    EXPECT_TRUE(second) << err;
    second.reset();

    ASSERT_EQ(::fchmod(fd, 0640), 0);
    EXPECT_FALSE(SharedBusBacking::attach(name, &err));
    EXPECT_EQ(err, "bus " + name + " is open to other users (mode 0640): refused; it must be 0600");
    ASSERT_EQ(::fchmod(fd, 0600), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::fchown(fd, 4242, static_cast<gid_t>(-1)), 0);
        EXPECT_FALSE(SharedBusBacking::attach(name, &err));
        EXPECT_EQ(err, "bus " + name + " belongs to another user (uid 4242): refused");
        ASSERT_EQ(::fchown(fd, 0, static_cast<gid_t>(-1)), 0);
    }
    EXPECT_TRUE(SharedBusBacking::attach(name, &err)) << err;
    ::close(fd);
    first.reset();  // the last one out takes the name away
    EXPECT_FALSE(unlink_bus(name));
}

bool segment_exists(const std::string& name) {
    return ::access(("/dev/shm" + bus_segment_name(name)).c_str(), F_OK) == 0;
}

TEST(SharedBusSegment, TheLastAttachmentToLeaveRemovesIt) {
    const std::string name = unique_name();
    std::string err;
    auto a = SharedBusBacking::attach(name, &err);
    auto b = SharedBusBacking::attach(name, &err);
    ASSERT_TRUE(a && b) << err;
    a.reset();
    EXPECT_TRUE(segment_exists(name)) << "b is still on it";
    b.reset();
    EXPECT_FALSE(segment_exists(name));

    // A copy killed with SIGKILL cannot leave; the one that outlives it
    // removes the bus when it goes.
    auto c = SharedBusBacking::attach(name, &err);
    ASSERT_TRUE(c) << err;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        auto mine = SharedBusBacking::attach(name, nullptr);
        const char byte = mine && mine->claim(3) ? 'y' : 'n';
        if (::write(ready[1], &byte, 1) != 1) _exit(1);
        for (;;) ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_TRUE(segment_exists(name));
    c.reset();
    EXPECT_FALSE(segment_exists(name));

    // The next copy makes a new bus under the same name.
    auto d = SharedBusBacking::attach(name, &err);
    ASSERT_TRUE(d) << err;
    EXPECT_FALSE(d->claimed(3));
    d.reset();
    EXPECT_FALSE(segment_exists(name));
}

TEST(SharedBusSegment, BadNamesAreRefused) {
    const std::string bad[] = {"", std::string(33, 'a'), "a/b", "a b", "..", "x.y", "caf\xc3\xa9", "new\nline"};
    for (const std::string& n : bad) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(valid_bus_name(n));
        std::string err;
        EXPECT_FALSE(SharedBusBacking::attach(n, &err));
        EXPECT_EQ(err.rfind("bad bus name \"", 0), 0u) << err;
        EXPECT_EQ(err.find('\n'), std::string::npos);
    }
    for (const std::string& n : {std::string(32, 'z'), std::string("A-z_09"), std::string("1")})
        EXPECT_TRUE(valid_bus_name(n)) << n;
}

TEST(SharedBusSegment, AForeignOrDamagedSegmentIsRefused) {
    struct Damage {
        const char* what;
        std::function<void(L::Segment&)> apply;
    };
    const Damage damages[] = {
        {"magic", [](L::Segment& s) { s.header.magic ^= 0x01000000; }},
        {"version", [](L::Segment& s) { s.header.version = L::VERSION + 1; }},
        {"size", [](L::Segment& s) { s.header.size = 12; }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        const std::string name = unique_name();
        std::string err;
        auto first = SharedBusBacking::attach(name, &err);
        ASSERT_TRUE(first) << err;
        d.apply(first->segment());
        EXPECT_FALSE(SharedBusBacking::attach(name, &err));
        EXPECT_EQ(err,
                  "bus " + name +
                      " is not an xr71 bus of this version (header); once no copy uses it, remove it: rm /dev/shm" +
                      bus_segment_name(name));
        first.reset();
        unlink_bus(name);
    }
    // A segment of another size is not even mapped.
    const std::string name = unique_name();
    const int fd = ::shm_open(bus_segment_name(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100), 0);
    ::close(fd);
    std::string err;
    EXPECT_FALSE(SharedBusBacking::attach(name, &err));
    EXPECT_EQ(err, "bus " + name + " is not an xr71 bus of this version (100 bytes, " +
                       std::to_string(sizeof(L::Segment)) + " expected); once no copy uses it, remove it: rm /dev/shm" +
                       bus_segment_name(name));
    unlink_bus(name);
}

// Garbage in the slots: the lines stay within the bus's signals, slots of
// owners that do not exist are taken back, and our own slot is ours.
TEST_F(SharedBusTest, GarbageInTheSlotsIsMaskedAndDeadOwnersAreCleared) {
    L::Segment& seg = a->backing->segment();
    std::mt19937_64 rng(71);
    for (int id = 1; id < BUS_IDS; ++id) {
        if (id == INI) continue;
        seg.slots[id].owner = (rng() & 0xFFFFFFFFull) | (0xFFFF0000ull << 32);  // pid beyond any process
        seg.slots[id].start = rng();
        seg.slots[id].lines = static_cast<uint32_t>(rng());
    }
    seg.slots[INI].lines = 0xFFFFFFFF;  // a peer scribbling over our own lines
    seg.header.changes += 1;
    const BusLines l = a->bus->lines();
    EXPECT_EQ(l.signals & ~L::SIGNAL_MASK, 0);
    EXPECT_EQ(a->bus->slot(INI), BusLines{});  // our own slot is what we drove
    // The owners are gone: both attachments clear those slots within a sweep.
    const Nanos t0 = host_ms();
    auto garbage_left = [&] {
        for (int id = 1; id < BUS_IDS; ++id)
            if (id != INI && a->backing->claimed(id)) return true;
        return false;
    };
    while (host_ms() - t0 < 2000 && garbage_left()) step();
    for (int id = 1; id < BUS_IDS; ++id)
        if (id != INI) {
            EXPECT_EQ(seg.slots[id].owner, 0u) << id;
        }
    // Ours can be driven as before.
    a->bus->drive(INI, BusLines{sig::ATN, 0x80});
    step();
    EXPECT_EQ(b->bus->lines(), (BusLines{sig::ATN, 0x80}));
}

}  // namespace
}  // namespace emu
