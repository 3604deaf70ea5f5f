// The scripted host against a tiny target that misbehaves on purpose: it
// goes silent, sends or asks for more bytes than the command has, sends
// messages the host does not take, or never stops.  Every time the host
// must end the command, say why, stay inside its buffers and let go of the
// bus.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/scsi/scsi_bus.h"
#include "emu/devices/host/scsi_host.h"
#include "emu/devices/host/scsi_host_script.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;
// run() spells both IDs out again as "6:2:" in the setting it builds, so a change here has to be
// made there too.
constexpr int HOST = 6;
constexpr int TARGET = 2;

// One phase of the plan.
struct Step {
    // The direction of the phase decides which of the next two fields gives the length: out.size()
    // towards the host, take away from it.
    Phase phase;
    Bytes out;              // what the target sends (DATA IN, STATUS, MESSAGE IN)
    size_t take = 0;        // what it takes (COMMAND, DATA OUT)
    bool endless = false;   // sends or takes 4096 bytes at a time, without end
    bool hang = false;      // drives the phase and never asserts REQ
    bool reselect = false;  // goes bus free, then reselects the host (phase unused)
};

// Answers a selection, takes MESSAGE OUT whenever ATN is up at a phase
// boundary, runs its plan and goes bus free.
struct FakeTarget : ScsiDevice, TransferEndpoint {
    // Declared before the timer, whose initializer already uses it to reach the scheduler.
    ScsiBus& bus;
    std::vector<Step> plan;
    Timer next{bus.scheduler(), [this] { go(); }};
    // selected lasts from the answer with BSY until SEL falls, and connected from then until bus
    // free. reselecting waits for the host's BSY. in_mo means the transfer under way is MESSAGE
    // OUT and not the current step of the plan.
    bool connected = false, selected = false, in_mo = false, reselecting = false;
    // step is the place in the plan and pos the bytes already moved within that step. A selection
    // resets both; a reselection does not.
    size_t step = 0, pos = 0;
    // What the host sent, sorted by phase and gathered over the whole life of the target, so
    // several commands or messages in one run end up one after the other.
    Bytes message_out, command, data_out;

    explicit FakeTarget(ScsiBus& b, std::vector<Step> p) : bus(b), plan(std::move(p)) { bus.attach(TARGET, this); }
    ~FakeTarget() override { bus.detach(TARGET); }

    void bus_changed(const BusLines& now, const BusLines&) override {
        if (reselecting && now.has(sig::BSY)) {
            // The host answered: take BSY, let SEL go, carry on with the plan.
            reselecting = false;
            // BSY is driven while SEL is still up, and SEL goes in a second step. Dropping SEL
            // first would leave the connection resting on the host's BSY alone.
            bus.drive(TARGET, BusLines{static_cast<uint16_t>(sig::BSY | sig::SEL | sig::IO), 0});
            bus.drive(TARGET, BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0});
            connected = true;
            // go() runs from the timer and picks up at the current step, which the reselect step
            // has already moved on.
            next.arm_in(500);
        } else if (!connected && !selected && is_selection(now, TARGET)) {
            // BSY answers the selection. Nothing more happens until the host lets SEL go, which
            // the next branch waits for.
            selected = true;
            bus.assert_signals(TARGET, sig::BSY);
        } else if (selected && !now.has(sig::SEL)) {
            selected = false;
            connected = true;
            // Each new selection starts the plan from the beginning, so a script of several
            // commands meets the same behaviour every time.
            step = pos = 0;
            next.arm_in(500);
        }
    }
    // Holds BSY for as long as the target is connected and sets the signals that tell the phase.
    // The data lines stay 0 here; bytes travel through offer(), send() and receive().
    void enter(Phase p) { bus.drive(TARGET, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(p)), 0}); }
    void go() {
        // ATN is looked at before the plan. step and pos stay as they are, so an interrupted step
        // goes on once the message has been taken.
        in_mo = bus.lines().has(sig::ATN);
        if (in_mo) {
            enter(Phase::MessageOut);
            return bus.request(TARGET, this);
        }
        // With no steps left the target drops off the bus, whether or not it sent status and
        // COMMAND COMPLETE. Plans that end early use this to play a disconnection or a failure.
        if (step >= plan.size()) {
            connected = false;
            return bus.release(TARGET);
        }
        if (plan[step].reselect) {
            // Moved on before the bus is let go, so that the go() after the reselection runs the
            // step behind this one and does not reselect again.
            ++step;
            connected = false;
            bus.release(TARGET);
            bus.arbitrate(TARGET, [this] {
                reselecting = true;
                // SEL together with IO is what tells a reselection from a selection. Both IDs are
                // on the data lines: bits 2 and 6, which is 0x44.
                BusLines d{static_cast<uint16_t>(sig::SEL | sig::IO),
                           static_cast<uint8_t>(id_bit(TARGET) | id_bit(HOST))};
                // 0x44 has two bits set, an even number, so the parity line must be up to make the
                // total odd.
                if (odd_parity_bit(d.data)) d.signals |= sig::DBP;
                bus.drive(TARGET, d);
            });
            return;
        }
        enter(plan[step].phase);
        // A hanging step leaves its phase on the bus without a request, and no timer is armed, so
        // it is up to the host to give up.
        if (!plan[step].hang) bus.request(TARGET, this);
    }
    Offer offer(Phase) override {
        Offer o;
        o.response = 100;
        if (in_mo) {
            // One byte at a time, so that transferred() can look at ATN after each and stop when
            // the host drops it.
            o.count = 1;
            return o;
        }
        const Step& s = plan[step];
        // Offers what is left of the step and not its full length, because a transfer may end
        // early and be resumed at pos.
        o.count = s.endless ? 4096 : to_initiator(s.phase) ? s.out.size() - pos : s.take - pos;
        return o;
    }
    void send(Phase, uint8_t* dst, size_t n, size_t*) override {
        const Step& s = plan[step];
        // pos is not moved here but in transferred(), by the number of handshakes that took place.
        // The 0xEE of an endless step is the EE that shows up in the reasons further down.
        for (size_t k = 0; k < n; ++k) dst[k] = s.endless ? 0xEE : s.out[pos + k];
    }
    void receive(Phase p, const uint8_t* data, size_t n, size_t) override {
        Bytes& to = p == Phase::MessageOut ? message_out : p == Phase::Command ? command : data_out;
        to.insert(to.end(), data, data + n);
    }
    void transferred(const TransferResult& r) override {
        const bool atn = bus.lines().has(sig::ATN);
        if (in_mo) {
            // ATN still up means the host has more message bytes. Once it is down, the timer leads
            // back to the plan.
            if (atn) return bus.request(TARGET, this);
            return next.arm_in(200);
        }
        const Step& s = plan[step];
        pos += r.handshakes;
        const size_t total = to_initiator(s.phase) ? s.out.size() : s.take;
        // Three ways on: a finished step moves to the next; an unfinished one without ATN asks for
        // the rest in the same phase; with ATN up it goes through go(), which takes the message
        // and then returns to the same pos. An endless step never counts as finished.
        if (!s.endless && pos >= total) {
            ++step;
            pos = 0;
        } else if (!atn) {
            return bus.request(TARGET, this);
        }
        next.arm_in(200);
    }
};

// The default of 6 fits the 6-byte CDBs used here; a larger n makes the target ask for more than
// the host has.
Step command(size_t n = 6) { return {Phase::Command, {}, n}; }
Step data_in(size_t n) { return {Phase::DataIn, Bytes(n, 0x3C)}; }
// Bytes [from, from + n) of inc:0.
Step data_at(size_t from, size_t n) {
    Step s{Phase::DataIn, Bytes(n)};
    // The cast keeps the low byte, so the pattern repeats every 256: from 200 on, the bytes run
    // 200 to 255 and then start at 0 again.
    for (size_t k = 0; k < n; ++k) s.out[k] = static_cast<uint8_t>(from + k);
    return s;
}
// go() tests the reselect flag before it looks at the phase, so the MessageIn given here is never
// driven.
const Step RESELECT = {Phase::MessageIn, {}, 0, false, false, true};
const Step GOOD_STATUS = {Phase::Status, {0x00}};
const Step COMPLETE = {Phase::MessageIn, {0x00}};
Step message(Bytes b) { return {Phase::MessageIn, std::move(b)}; }

class HostAndFake : public ::testing::Test {
protected:
    // The order matters at the end of a test: members are destroyed from the last to the first, so
    // the host and the target go while the bus and scheduler they use are still there.
    Scheduler sched;
    ScsiBus bus{sched};
    std::unique_ptr<FakeTarget> target;
    std::unique_ptr<ScsiHost> host;

    // Runs one script against one plan. The reference returned points into the host, so it is good
    // until the next run(), which destroys that host.
    const std::vector<HostResult>& run(std::vector<Step> plan, const std::string& script) {
        host.reset();
        target.reset();  // before the next attaches at its ID
        target = std::make_unique<FakeTarget>(bus, std::move(plan));
        HostConfig cfg;
        std::string error;
        EXPECT_TRUE(apply_host_setting(cfg, "host", "6:2:" + script, &error)) << error;
        host = std::make_unique<ScsiHost>(bus, cfg);
        // Ten minutes of simulated time, counted from now because the scheduler is kept from one
        // run() to the next. A host that never finishes then fails the check below instead of
        // looping for ever.
        const Nanos limit = sched.now() + 600'000'000'000ull;
        // Jumps from one due event to the next. NEVER means nothing is scheduled any more, so
        // waiting longer could not finish the host.
        while (!host->finished() && sched.next_due() != NEVER && sched.next_due() < limit)
            sched.run_until(sched.next_due());
        EXPECT_TRUE(host->finished());
        EXPECT_EQ(bus.slot(HOST), BusLines{}) << "the host lets go of the bus";
        return host->results();
    }
};

TEST_F(HostAndFake, AWellBehavedPlanPasses) {
    const auto& rs = run({command(), data_in(512), GOOD_STATUS, COMPLETE}, "read6 blocks=1 data=fill:0x3C");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_TRUE(rs[0].passed) << rs[0].reason;
    // IDENTIFY for LUN 0 without the disconnect privilege, as the script does not say disc.
    EXPECT_EQ(target->message_out, Bytes{0x80});
    // READ(6): opcode 08, address 0, one block, control byte 0.
    EXPECT_EQ(target->command, (Bytes{0x08, 0, 0, 0, 1, 0}));
}

TEST_F(HostAndFake, ASilentTargetEndsInThePhaseTimeOut) {
    const auto& rs = run({command(), {Phase::DataIn, {}, 0, false, true}}, "read6 blocks=1; tur");
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].reason, "no REQ from the target for 1 s in DATA IN");
    const Nanos took = rs[0].ended - rs[0].started;
    // The time-out of 1 s starts with the DATA IN phase. Selection and the command come on top,
    // and together they must stay below 1 ms.
    EXPECT_GE(took, 1'000'000'000u);
    EXPECT_LT(took, 1'001'000'000u);
    // It still holds BSY: the next command cannot get the bus, and says so.
    EXPECT_EQ(rs[1].reason, "the bus was not free for 1 s; the host could not arbitrate");
}

TEST_F(HostAndFake, MoreBytesThanTheCommandHasAreCountedNeverStored) {
    struct Case {
        const char* script;
        std::vector<Step> plan;
        const char* reason;
        // Counts all data bytes that crossed the bus, surplus included: 512 wanted and 1536 beyond
        // them make 2048. The last two cases overrun COMMAND and STATUS instead, so no data is
        // counted.
        uint64_t data_bytes;
    };
    const std::vector<Case> cases = {
        {"read6 blocks=1 data=any",
         {command(), data_in(2048), GOOD_STATUS, COMPLETE},
         "the target moved 1536 data bytes beyond the 512 of READ(6)",
         2048},
        {"sense 8",
         {command(), data_in(18), GOOD_STATUS, COMPLETE},
         "the target moved 10 data bytes beyond the 8 of REQUEST SENSE",
         18},
        // The reply buffer holds 256: 300 bytes of sense do not overrun it.
        {"sense 255",
         {command(), data_in(300), GOOD_STATUS, COMPLETE},
         "the target moved 45 data bytes beyond the 255 of REQUEST SENSE",
         300},
        {"tur",
         {command(), data_in(100), GOOD_STATUS, COMPLETE},
         "DATA IN phase, which TEST UNIT READY does not have; the target moved 100 data bytes beyond the 0 of TEST "
         "UNIT READY",
         100},
        {"write6 blocks=1 data=fill:0x77",
         {command(), {Phase::DataOut, {}, 1024}, GOOD_STATUS, COMPLETE},
         "the target moved 512 data bytes beyond the 512 of WRITE(6)",
         1024},
        {"tur", {command(12), GOOD_STATUS, COMPLETE}, "the target asked for 6 command bytes after the 6 of the CDB", 0},
        {"tur", {command(), {Phase::Status, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, COMPLETE}, "6 status bytes", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.script);
        const auto& rs = run(k.plan, k.script);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_FALSE(rs[0].passed);
        EXPECT_EQ(rs[0].reason, k.reason);
        EXPECT_EQ(rs[0].data_bytes, k.data_bytes);
    }
    // What a write sends past its data is padding.
    run({command(), {Phase::DataOut, {}, 1024}, GOOD_STATUS, COMPLETE}, "write6 blocks=1 data=fill:0x77");
    Bytes want(512, 0x77);
    // The 512 bytes of the block are followed by zeros up to the 1024 the target took.
    want.resize(1024, 0x00);
    EXPECT_EQ(target->data_out, want);
}

TEST_F(HostAndFake, ATargetThatNeverStopsIsCutOff) {
    struct Case {
        const char* what;
        Step endless;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"data",
         {Phase::DataIn, {}, 0, true},
         "the host stopped answering REQ in DATA IN: too many bytes; the target moved 65536 data bytes beyond the 512 of "
         "READ(6)"},
        {"status",
         {Phase::Status, {}, 0, true},
         "the host stopped answering REQ in STATUS: too many bytes; 511 status bytes; status EE (reserved), expected GOOD"},
        {"messages",
         {Phase::MessageIn, {}, 0, true},
         "IDENTIFY EE from the target outside a reselection, rejected; the host stopped answering REQ in MESSAGE OUT: "
         "too many bytes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto& rs = run({command(), k.endless}, "read6 blocks=1 data=any");
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_FALSE(rs[0].passed);
        // The data case reports 65536 bytes beyond the 512 asked for, which makes 66048 in all;
        // the host may not go past its limit by even one.
        EXPECT_LE(rs[0].data_bytes, 512 + ScsiHost::SURPLUS_LIMIT);
        EXPECT_LT(rs[0].ended - rs[0].started, 2'000'000'000u);
        // The filler byte EE is read according to the phase: as a status it is a reserved code,
        // and as a message its top bit makes it an IDENTIFY, which the host rejects through ATN.
        EXPECT_EQ(rs[0].reason, k.reason);
    }
}

TEST_F(HostAndFake, MessagesTheHostDoesNotTakeAreRejectedThroughAtn) {
    struct Case {
        const char* what;
        Bytes msg;
        bool passes;
        const char* reason;
    };
    // A length byte of 0 stands for 256. With the two bytes in front that makes 258 in all, of
    // which 99 is the message code and the 255 bytes after it are 0x55.
    Bytes huge = {0x01, 0x00, 0x99};  // an extended message of 256 bytes
    huge.resize(258, 0x55);
    // The host has to take each message to its end before rejecting it. The second byte of 23 01,
    // for one, must not be read as the start of a new message.
    const std::vector<Case> cases = {
        {"unknown", {0x0F}, false, "unexpected message 0F from the target, rejected"},
        {"two-byte", {0x23, 0x01}, false, "unexpected message 23 from the target, rejected"},
        {"wide transfer request", {0x01, 0x02, 0x03, 0x01}, false, "extended message 03 from the target, rejected"},
        {"256-byte extended", huge, false, "extended message 99 from the target, rejected"},
        {"identify outside a reselection",
         {0x80},
         false,
         "IDENTIFY 80 from the target outside a reselection, rejected"},
        // A target may open a negotiation; the host declines and stays asynchronous.
        {"the target's own SDTR", {0x01, 0x03, 0x01, 25, 8}, true, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto& rs = run({command(), message(k.msg), GOOD_STATUS, COMPLETE}, "tur");
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].passed, k.passes);
        EXPECT_EQ(rs[0].reason, k.reason);
        // The list is exact, so a second reject for leftover bytes of the same message would fail
        // here.
        EXPECT_EQ(target->message_out, (Bytes{0x80, 0x07}));  // IDENTIFY, then MESSAGE REJECT
        EXPECT_EQ(host->agreed_offset(), 0);
    }
}

TEST_F(HostAndFake, ADisconnectWithoutReselectionEndsInTheReselectionTimeOut) {
    // The messages are SAVE DATA POINTER (02) and DISCONNECT (04). The plan ends there, so the
    // target goes bus free and does not come back.
    const auto& rs = run({command(), message({0x02, 0x04})}, "read6 blocks=1 disc");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].reason, "no reselection within 1 s of the disconnection");
    // 0x80 for IDENTIFY and 0x40 for the disconnect privilege, which disc in the script grants.
    EXPECT_EQ(target->message_out, Bytes{0xC0});
}

TEST_F(HostAndFake, PointersFollowSaveRestoreAndReselection) {
    struct Case {
        const char* what;
        std::vector<Step> plan;
        const char* reason;
    };
    const Step identify = message({0x80});
    // 02 saves the data pointer, 03 restores it and 04 disconnects. In the first case 200 is saved
    // and the remaining 312 bytes complete the 512. In the second nothing was saved, so the
    // pointer returns to 0 and all 512 come again. In the third the pointer is saved at 0, and the
    // 100 bytes sent before the restore are sent once more.
    const std::vector<Case> cases = {
        {"saved mid-data, the rest after the reselection",
         {command(), data_at(0, 200), message({0x02, 0x04}), RESELECT, identify, data_at(200, 312), GOOD_STATUS,
          COMPLETE},
         ""},
        {"not saved: the reselection goes back to the start",
         {command(), data_at(0, 200), message({0x04}), RESELECT, identify, data_at(0, 512), GOOD_STATUS, COMPLETE},
         ""},
        {"restore pointers within the connection",
         {command(), message({0x02}), data_at(0, 100), message({0x03}), data_at(0, 512), GOOD_STATUS, COMPLETE},
         ""},
        {"reselected without IDENTIFY",
         {command(), message({0x02, 0x04}), RESELECT, data_at(0, 512), GOOD_STATUS, COMPLETE},
         "the target reselected without IDENTIFY (it went to DATA IN)"},
        {"reselected for another LUN",
         {command(), message({0x02, 0x04}), RESELECT, message({0x81}), data_at(0, 512), GOOD_STATUS, COMPLETE},
         "reselected for LUN 1, expected 0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // data=inc makes a misplaced byte visible: the pattern repeats every 256, and neither 100
        // nor 200 is a multiple of that, so data stored at the wrong pointer would not match.
        const auto& rs = run(k.plan, "read6 blocks=1 disc data=inc");
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].reason, k.reason);
    }
}

TEST_F(HostAndFake, BusFreeInTheMiddleOfACommandIsAFailure) {
    // After 100 of the 512 bytes the plan runs out and the target releases the bus without a
    // status. data=any keeps the comparison of contents out of the reason.
    const auto& rs = run({command(), data_in(100)}, "read6 blocks=1 data=any");
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].reason, "unexpected bus free after DATA IN");
}

}  // namespace
}  // namespace emu
