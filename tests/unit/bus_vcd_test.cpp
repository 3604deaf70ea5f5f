// The waveform of the cable: phases on a real bus come out as a value change
// dump that a decoder clocked on ACK reads back byte for byte, in time order.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "emu/scsi/bus_vcd.h"
#include "emu/scsi/scsi_bus.h"
#include "support/listed_endpoint.h"

namespace emu {
namespace {

using support::Side;

// What a logic analyzer makes of a dump: the wires by name, every value
// change in order, the bytes latched on each rising ACK.
struct Reading {
    std::map<std::string, std::string> header;  // "$date" -> its text, ...
    std::vector<std::string> names;
    std::vector<Nanos> stamps;
    bool in_order = true;
    Nanos last_change = 0;
    std::vector<uint8_t> latched;                 // DB7-0 at each rising ACK
    std::vector<uint8_t> latched_on_req;          // DB7-0 at each rising REQ
    size_t data_with_req = 0, data_with_ack = 0;  // rising edges at the instant the data lines change
    std::vector<bool> parity_ok;                  // DBP at that edge is the odd parity of the byte
    std::map<std::string, std::vector<std::pair<Nanos, bool>>> edges;  // per wire
    std::string error;
};

Reading read_vcd(const std::string& text) {
    Reading r;
    std::istringstream in(text);
    int index_of[128];
    std::fill(std::begin(index_of), std::end(index_of), -1);
    std::vector<bool> level;
    int ack = -1, req = -1, dbp = -1, db[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    std::string word;
    Nanos t = 0;
    bool defs = true, dumpvars = false;
    std::vector<std::pair<int, bool>> block;  // the changes of one instant
    auto close_block = [&] {
        bool ack_rose = false, req_rose = false, data_moved = false;
        for (auto [w, v] : block) {
            if (w == ack && v && !level[w]) ack_rose = true;
            if (w == req && v && !level[w]) req_rose = true;
            for (int k = 0; k < 8; ++k) data_moved |= w == db[k] && level[w] != v;
            if (level[w] != v || dumpvars) r.edges[r.names[w]].push_back({t, v});
            level[w] = v;
        }
        if (!block.empty() && !dumpvars) r.last_change = t;
        block.clear();
        uint8_t b = 0;
        for (int k = 0; k < 8; ++k) b |= static_cast<uint8_t>((db[k] >= 0 && level[db[k]]) << k);
        if (ack_rose) {
            r.latched.push_back(b);
            r.parity_ok.push_back(dbp >= 0 && level[dbp] == odd_parity_bit(b));
        }
        if (req_rose) r.latched_on_req.push_back(b);
        if (req_rose && data_moved) ++r.data_with_req;
        if (ack_rose && data_moved) ++r.data_with_ack;
    };
    while (in >> word) {
        if (defs) {
            if (word == "$var") {
                std::string type, width, id, name, end;
                in >> type >> width >> id >> name >> end;
                if (type != "wire" || width != "1" || id.size() != 1 || id[0] < 33 || id[0] > 126 || end != "$end") {
                    r.error = "bad $var " + name;
                    continue;
                }
                const int w = static_cast<int>(r.names.size());
                index_of[static_cast<int>(id[0])] = w;
                r.names.push_back(name);
                level.push_back(false);
                if (name == "ACK") ack = w;
                if (name == "REQ") req = w;
                if (name == "DBP") dbp = w;
                if (name.size() == 3 && name.rfind("DB", 0) == 0 && name[2] >= '0' && name[2] <= '7')
                    db[name[2] - '0'] = w;
            } else if (word == "$enddefinitions") {
                in >> word;
                defs = false;
            } else if (word[0] == '$' && word != "$end" && word != "$scope" && word != "$upscope") {
                std::string body, w;
                while (in >> w && w != "$end") body += (body.empty() ? "" : " ") + w;
                r.header[word] = body;
            }
            continue;
        }
        if (word == "$dumpvars") {
            dumpvars = true;
        } else if (word == "$end") {
            close_block();
            dumpvars = false;
        } else if (word[0] == '#') {
            close_block();
            const Nanos next = std::stoull(word.substr(1));
            if (!r.stamps.empty() && next <= r.stamps.back()) r.in_order = false;
            r.stamps.push_back(next);
            t = next;
        } else if ((word[0] == '0' || word[0] == '1') && word.size() == 2 && word[1] > 0 &&
                   index_of[static_cast<int>(word[1])] >= 0) {
            block.push_back({index_of[static_cast<int>(word[1])], word[0] == '1'});
        } else {
            r.error = "unexpected '" + word + "'";
        }
    }
    close_block();
    return r;
}

constexpr int INI = 7, TGT = 0;

class VcdTest : public ::testing::Test {
protected:
    Scheduler sched;
    ScsiBus bus{sched};
    std::string dump;
    std::vector<size_t> pieces;  // sizes the sink was handed
    BusVcd vcd{[this](std::string_view s) {
                   dump.append(s);
                   pieces.push_back(s.size());
               },
               "xr71 test", 0};
    std::vector<uint8_t> on_cable;  // every byte sent, in order

    void SetUp() override { bus.set_observer(&vcd); }

    // The target, connected, runs one phase: REQ, the initiator takes it
    // (and holds the last ACK when told to, released 1 us later).
    void phase(Phase p, std::vector<uint8_t> bytes, size_t bad = SIZE_MAX, bool hold = false) {
        bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(p)), 0});
        Side t, i;
        Side& sender = to_initiator(p) ? t : i;
        Side& receiver = to_initiator(p) ? i : t;
        sender.out = bytes;
        sender.bad = bad;
        receiver.room = bytes.size();
        i.extra.hold_last_ack = hold;
        on_cable.insert(on_cable.end(), bytes.begin(), bytes.end());
        bus.request(TGT, &t);
        bus.acknowledge(INI, &i);
        sched.run_until(sched.now() + 100'000'000);
        if (hold) {
            sched.advance(1000);
            bus.release_ack(INI);
        }
        ASSERT_EQ(receiver.in, bytes);
    }
    static std::vector<uint8_t> counting(size_t n, uint8_t first) {
        std::vector<uint8_t> v(n);
        for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(first + k);
        return v;
    }
};

TEST_F(VcdTest, ACommandReadsBackByteForByteOnTheAckEdges) {
    bus.drive(INI, BusLines{sig::ATN, 0});
    phase(Phase::MessageOut, {0x80});
    bus.drive(INI, BusLines{});
    phase(Phase::Command, {0x08, 0x00, 0x01, 0x00, 0x03, 0x00});
    phase(Phase::DataIn, counting(600, 0x10));
    phase(Phase::Status, {0x00});
    phase(Phase::MessageIn, {0x00}, SIZE_MAX, /*hold=*/true);
    bus.release(TGT);
    const Nanos end = sched.now();
    vcd.finish();

    Reading r = read_vcd(dump);
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.in_order);
    EXPECT_EQ(r.latched, on_cable) << "one rising ACK per byte, the byte on DB7-0";
    EXPECT_EQ(r.data_with_ack, 0u) << "the data lines settle before the ACK";
    EXPECT_EQ(r.data_with_req, 0u) << "and before the REQ";
    for (bool ok : r.parity_ok) EXPECT_TRUE(ok);
    EXPECT_EQ(r.names, (std::vector<std::string>{"BSY", "SEL", "ATN", "RST", "CD", "IO", "MSG", "REQ", "ACK", "DB0",
                                                 "DB1", "DB2", "DB3", "DB4", "DB5", "DB6", "DB7", "DBP"}));
    EXPECT_EQ(r.header["$timescale"], "1 ns");
    EXPECT_EQ(r.header["$version"], "xr71 test");
    EXPECT_EQ(r.header["$date"], "1970-01-01 00:00:00 UTC");
    // BSY falls at the end, and a final timestamp follows the last change.
    ASSERT_FALSE(r.edges["BSY"].empty());
    EXPECT_EQ(r.edges["BSY"].back(), (std::pair<Nanos, bool>{end, false}));
    EXPECT_EQ(r.last_change, end);
    EXPECT_GT(r.stamps.back(), end);
    // The held ACK of the message: it rises once and falls at the release.
    EXPECT_EQ(r.edges["ACK"].back(), (std::pair<Nanos, bool>{end, false}));
    // ATN as the initiator drove it: up for MESSAGE OUT, down before COMMAND.
    ASSERT_EQ(r.edges["ATN"].size(), 3u);  // the $dumpvars value, up, down
    EXPECT_TRUE(r.edges["ATN"][1].second);
    EXPECT_FALSE(r.edges["ATN"][2].second);
}

// A synchronous phase as it happens: the target's REQs one period apart and
// up to its offset ahead of ACKs that come at the receiver's pace; a decoder
// clocked on REQ (DATA IN) or ACK (DATA OUT) reads every byte, the data
// lines having settled before each strobe.
TEST_F(VcdTest, SynchronousBurstsRunAheadWithinTheOffsetAtThePeriod) {
    for (const Phase p : {Phase::DataIn, Phase::DataOut}) {
        SCOPED_TRACE(phase_name(p));
        dump.clear();
        BusVcd sync_vcd([this](std::string_view s) { dump.append(s); }, "xr71 test", 0, sched.now());
        bus.set_observer(&sync_vcd);
        bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(p)), 0});
        Side t, i;
        const std::vector<uint8_t> bytes = counting(400, 0x20);
        (to_initiator(p) ? t : i).out = bytes;
        (to_initiator(p) ? i : t).room = bytes.size();
        for (Side* s : {&t, &i}) {
            s->extra.sync_period = 100;
            s->extra.sync_offset = 15;
        }
        // The initiator: a FIFO of 16 in front of a DMA channel, 400 ns a
        // byte, for the bytes it takes (DATA IN) or gives (DATA OUT).
        Side& receiver = to_initiator(p) ? i : t;
        i.extra.burst = 16;
        i.extra.pace = 400;
        bus.request(TGT, &t);
        bus.acknowledge(INI, &i);
        sched.run_until(sched.now() + 100'000'000);
        ASSERT_EQ(receiver.in, bytes);
        bus.drive(TGT, BusLines{});
        sync_vcd.finish();
        bus.set_observer(&vcd);

        Reading r = read_vcd(dump);
        ASSERT_EQ(r.error, "");
        EXPECT_TRUE(r.in_order);
        EXPECT_EQ(p == Phase::DataIn ? r.latched_on_req : r.latched, bytes);
        EXPECT_EQ(p == Phase::DataIn ? r.data_with_req : r.data_with_ack, 0u)
            << "a strobe at the instant its data changes";
        std::vector<Nanos> reqs, acks;
        for (auto [t_, v] : r.edges["REQ"])
            if (v) reqs.push_back(t_);
        for (auto [t_, v] : r.edges["ACK"])
            if (v) acks.push_back(t_);
        ASSERT_EQ(reqs.size(), bytes.size());
        ASSERT_EQ(acks.size(), bytes.size());
        size_t most_ahead = 0, acked = 0;
        for (size_t j = 1; j < reqs.size(); ++j) {
            EXPECT_GE(reqs[j] - reqs[j - 1], 100u) << "REQ " << j;
            while (acked < j && acks[acked] <= reqs[j]) ++acked;
            most_ahead = std::max(most_ahead, j + 1 - acked);
        }
        EXPECT_EQ(most_ahead, 15u) << "the target runs ahead by its offset, no further";
        // After the FIFO's 16 the ACKs come at the DMA's pace.
        EXPECT_GE(acks.back() - acks[100], (acks.size() - 101) * 400 - 400);
    }
}

TEST_F(VcdTest, AnEdgeDuringAChunkLandsBetweenItsHandshakesInTimeOrder) {
    // The initiator raises ATN while a 1000-byte DATA IN runs.
    Nanos atn_at = 0;
    Timer atn(sched, [&] {
        atn_at = sched.now();
        bus.assert_signals(INI, sig::ATN);
    });
    atn.arm_at(sched.now() + 50'000);
    phase(Phase::DataIn, counting(1000, 0));
    vcd.finish();

    Reading r = read_vcd(dump);
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.in_order);
    EXPECT_EQ(r.latched, on_cable);
    ASSERT_GT(atn_at, 0u);
    ASSERT_EQ(r.edges["ATN"].size(), 2u);
    EXPECT_EQ(r.edges["ATN"][1], (std::pair<Nanos, bool>{atn_at, true}));
    size_t acks_before = 0, acks_after = 0;
    for (auto [t, v] : r.edges["ACK"])
        if (v) (t < atn_at ? acks_before : acks_after)++;
    EXPECT_GT(acks_before, 0u);
    EXPECT_GT(acks_after, 0u);
}

TEST_F(VcdTest, BadParityShowsOnTheByteThatHadIt) {
    phase(Phase::DataIn, counting(8, 0x40), /*bad=*/5);
    vcd.finish();
    Reading r = read_vcd(dump);
    ASSERT_EQ(r.latched, on_cable);
    for (size_t k = 0; k < r.parity_ok.size(); ++k) EXPECT_EQ(r.parity_ok[k], k != 5) << "byte " << k;
}

TEST_F(VcdTest, AWithdrawnRequestShowsAsItWas) {
    bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(Phase::Status)), 0});
    Side t;
    t.out = {0x00};
    bus.request(TGT, &t);
    sched.advance(2000);
    const Nanos withdrawn = sched.now();
    bus.withdraw(TGT);
    vcd.finish();
    Reading r = read_vcd(dump);
    EXPECT_TRUE(r.in_order);
    ASSERT_EQ(r.edges["REQ"].size(), 3u);
    EXPECT_EQ(r.edges["REQ"][1], (std::pair<Nanos, bool>{0, true}));
    EXPECT_EQ(r.edges["REQ"][2], (std::pair<Nanos, bool>{withdrawn, false}));
    EXPECT_TRUE(r.latched.empty());
}

// Changes another copy made that this one looked too late to draw: the
// dump is off (every wire x) from just after what it had drawn, on again at
// the gap's time with the lines as they were, and the cable as it is after
// the gap follows.
TEST_F(VcdTest, AGapIsAStretchWithTheDumpOffBetweenTheChangesBeforeAndAfter) {
    vcd.lines_changed(100, BusLines{sig::BSY, 0x80}, BusLines{});
    vcd.gap(250, 4097);
    vcd.lines_changed(250, BusLines{sig::ATN, 0x01}, BusLines{sig::BSY, 0x80});
    vcd.finish();
    std::string off = "#101\n$dumpoff\n", on = "#250\n$dumpon\n";
    for (int w = 0; w < BusVcd::WIRES; ++w) {
        const std::string name = BusVcd::wire_name(w);
        const char id = static_cast<char>('!' + w);
        off += std::string("x") + id + "\n";
        on += std::string(name == "BSY" || name == "DB7" ? "1" : "0") + id + "\n";
    }
    const std::string gap = off + "$end\n" + on + "$end\n";
    const size_t at = dump.find(gap);
    ASSERT_NE(at, std::string::npos) << dump;
    EXPECT_NE(dump.rfind("#100\n", at), std::string::npos) << "after what was drawn before";
    const std::string after = dump.substr(at + gap.size());
    for (const char* change : {"0!\n", "1#\n", "1*\n", "01\n"})  // BSY off, ATN on, DB0 on, DB7 off
        EXPECT_NE(after.find(change), std::string::npos) << change << " in " << after;
    EXPECT_EQ(after.find("#250"), std::string::npos) << "at the gap's instant: " << after;
}

TEST_F(VcdTest, ALongRunGoesOutAsItHappensInBoundedPieces) {
    phase(Phase::DataIn, counting(20'000, 0));
    EXPECT_GT(dump.size(), 4 * BusVcd::BUFFER) << "written while the run goes on, not at its end";
    vcd.finish();
    for (size_t p : pieces) EXPECT_LT(p, BusVcd::BUFFER + 256);
    Reading r = read_vcd(dump);
    EXPECT_TRUE(r.in_order);
    EXPECT_EQ(r.latched, on_cable);
}

// On a shared bus the sender's process learns of the initiator's held ACK
// only after the chunk, from the other process: still one rising ACK for the
// message byte, falling when the initiator releases it.
TEST(VcdObserver, AMessageByteAckedLaterFromAnotherProcessIsLatchedOnce) {
    std::string dump;
    {
        BusVcd vcd([&](std::string_view s) { dump.append(s); }, "xr71 test", 0, 5000);
        const uint16_t msg_in = sig::BSY | phase_signals(Phase::MessageIn);
        auto lines = [&](Nanos t, uint16_t signals) { vcd.lines_changed(t, BusLines{signals, 0}, BusLines{}); };
        lines(10'000, msg_in);
        lines(10'100, msg_in | sig::REQ);
        TransferResult r;
        r.phase = Phase::MessageIn;
        r.handshakes = r.received = 1;
        r.started = 10'100;
        r.ended = 10'300;
        const uint8_t complete = 0x00;
        vcd.chunk(r, &complete, 1, SIZE_MAX);
        lines(10'300, msg_in);             // REQ drops; the ACK is not here yet
        lines(12'000, msg_in | sig::ACK);  // the other process's held ACK comes in
        lines(13'000, msg_in);             // and is released
        lines(14'000, 0);                  // bus free
    }
    Reading r = read_vcd(dump);
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.in_order);
    EXPECT_EQ(r.stamps.front(), 5000u) << "the dump starts where it was asked to";
    EXPECT_EQ(r.latched, std::vector<uint8_t>{0x00});
    ASSERT_EQ(r.edges["ACK"].size(), 3u);  // the $dumpvars value, up, down
    EXPECT_EQ(r.edges["ACK"][2], (std::pair<Nanos, bool>{13'000, false}));
    EXPECT_EQ(r.stamps.back(), 14'000u + BusVcd::TAIL);
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// The initiator's process on a shared bus learns of a chunk the target's
// process ran only after the REQ has dropped there, and sometimes only after
// the next phase has begun: the dump still shows one REQ per byte, in its
// phase, with the byte on the lines before it.
TEST(VcdObserver, AResultFromAnotherProcessAfterItsReqDroppedIsDrawnInItsPhase) {
    std::string dump;
    Nanos mi_at = 0;
    {
        BusVcd vcd([&](std::string_view s) { dump.append(s); }, "xr71 test", 0, 0);
        const uint16_t status = sig::BSY | phase_signals(Phase::Status);
        const uint16_t msg_in = sig::BSY | phase_signals(Phase::MessageIn);
        auto lines = [&](Nanos t, uint16_t signals) { vcd.lines_changed(t, BusLines{signals, 0}, BusLines{}); };
        lines(10'000, status);
        lines(10'400, status | sig::REQ);
        lines(10'900, status);  // dropped in the target's process, no result here yet
        mi_at = 11'300;
        lines(mi_at, msg_in);              // the next phase comes in first
        lines(11'700, msg_in | sig::REQ);  // and its REQ
        TransferResult r;
        r.phase = Phase::Status;
        r.handshakes = r.received = 1;
        r.ended = 12'500;  // as the result came in here
        r.started = r.ended - 500;
        const uint8_t check = 0x02;
        vcd.chunk(r, &check, 1, SIZE_MAX);
        r.phase = Phase::MessageIn;
        r.started = 12'600;
        r.ended = 12'800;
        const uint8_t complete = 0x00;
        vcd.chunk(r, &complete, 1, SIZE_MAX);
        lines(12'800, msg_in);
        lines(13'500, 0);
    }
    Reading r = read_vcd(dump);
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.in_order);
    EXPECT_EQ(r.latched_on_req, (std::vector<uint8_t>{0x02, 0x00})) << "one REQ per byte, its byte before it";
    EXPECT_EQ(r.latched, (std::vector<uint8_t>{0x02, 0x00}));
    EXPECT_EQ(r.data_with_req, 0u);
    ASSERT_EQ(r.edges["REQ"].size(), 5u);  // the $dumpvars value, two pulses
    EXPECT_LT(r.edges["REQ"][2].first, mi_at) << "the status byte's REQ ends in STATUS";
    EXPECT_GE(r.edges["REQ"][3].first, mi_at);
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// A chunk whose REQ comes within a deskew delay of the start of the dump
// (the data lines settle before it as far back as there is room).
TEST(VcdObserver, AChunkAtTheVeryStartStaysInTimeOrder) {
    for (const Phase p : {Phase::Status, Phase::Command}) {
        std::string dump;
        {
            BusVcd vcd([&](std::string_view s) { dump.append(s); }, "xr71 test", 0, 0);
            const uint16_t lines = sig::BSY | phase_signals(p);
            vcd.lines_changed(5, BusLines{lines, 0}, BusLines{});
            vcd.lines_changed(9, BusLines{static_cast<uint16_t>(lines | sig::REQ), 0}, BusLines{});
            TransferResult r;
            r.phase = p;
            r.handshakes = r.received = 1;
            r.started = 9;
            r.ended = 30;
            const uint8_t byte = 0x5A;
            vcd.chunk(r, &byte, 1, SIZE_MAX);
            vcd.lines_changed(30, BusLines{lines, 0}, BusLines{});
        }
        Reading r = read_vcd(dump);
        ASSERT_EQ(r.error, "");
        EXPECT_TRUE(r.in_order) << phase_name(p);
        EXPECT_EQ(r.latched, std::vector<uint8_t>{0x5A}) << phase_name(p);
        for (Nanos t : r.stamps) EXPECT_LT(t, 10'000u) << phase_name(p);
    }
}

}  // namespace
}  // namespace emu
