// The target's bus state machine with a command set that answers later: it
// disconnects while it waits when it may, holds the bus when it may not, and
// ignores an answer that comes after the command is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "emu/scsi/scsi_target.h"
#include "emu/scsi/scsi_defs.h"
#include "emu/scsi/scsi_bus.h"
#include "support/scripted_initiator.h"

namespace emu {
namespace {

using support::Bytes;
using Initiator = support::ScriptedInitiator;

// Runs a ScsiTarget on a ScsiBus with a command set whose plan or status can be held back, so each
// test chooses when the answer comes. A test starts a command from the scripted initiator,
// advances simulated time and checks the phases logged so far. It then passes the answer in
// through command_answered() or status_answered() and advances time again to see the rest. The
// IDENTIFY byte given to start() picks the path: 0xC0 has the disconnect privilege bit 0x40 set,
// 0x80 has it clear.
const Bytes CDB = {0x08, 0, 0, 0, 1, 0};

// Answers every command's plan and status when the test says so.
struct LaterCommands : CommandSet {
    CommandPlan plan;           // the answer
    bool plan_later = true;     // start() answers `pending`
    bool status_later = false;  // finish() answers LATER
    Bytes data;                 // read data
    // Bytes from every DATA OUT phase in order of arrival. Nothing clears it between commands, so
    // a second write appends to the first.
    Bytes written;
    // True from start() or refuse() until finish() or drop(). finish() clears it even when it
    // answers LATER, so it does not cover the wait for a status.
    bool open = false;
    int drops = 0;

    size_t command_length(uint8_t) const override { return 6; }
    CommandPlan start(uint8_t, int, const uint8_t*, size_t) override {
        open = true;
        if (!plan_later) return plan;
        CommandPlan p;
        p.pending = true;
        return p;
    }
    CommandPlan refuse(uint8_t, uint8_t, uint8_t, uint8_t) override {
        open = true;
        return {};
    }
    void read_data(uint64_t pos, uint8_t* out, size_t n) override {
        // Positions past the end of data read as zero, so a plan may be longer than data: with the
        // four bytes 1 to 4, pos 2 and n 4 give 3, 4, 0, 0.
        for (size_t k = 0; k < n; ++k) out[k] = pos + k < data.size() ? data[pos + k] : 0;
    }
    void write_data(uint64_t, const uint8_t* in, size_t n) override { written.insert(written.end(), in, in + n); }
    void fail(uint8_t, uint8_t, uint8_t) override {}
    int finish() override {
        open = false;
        return status_later ? LATER : scsi::GOOD;
    }
    void drop() override {
        open = false;
        ++drops;
    }
    void reset() override {}
    bool busy() const override { return open; }
};

class TargetWaits : public ::testing::Test {
protected:
    Scheduler sched;
    ScsiBus bus{sched};
    LaterCommands commands;
    // Members are built in this order and destroyed in reverse, so the bus and the command set
    // must stay above the target that refers to them.
    ScsiTarget target{bus, TargetConfig{}, commands};
    Initiator ini{bus};

    void SetUp() override {
        commands.data = {1, 2, 3, 4};
        commands.plan.direction = DataDirection::in;
        commands.plan.length = 4;
    }
    void run(Nanos d = 50'000'000) { sched.run_until(sched.now() + d); }
};

TEST_F(TargetWaits, DisconnectsForAnAnswerAndReselectsOnlyOnceItIsIn) {
    ini.start(0, 0xC0, CDB);
    run();
    EXPECT_EQ(ini.log, "MO CMD MI FREE");
    EXPECT_EQ(ini.msg_in, (Bytes{0x02, 0x04}));  // SAVE DATA POINTER, DISCONNECT
    EXPECT_TRUE(target.disconnected_command());
    EXPECT_EQ(ini.reselections_seen, 0) << "no reselection before the answer";

    const Nanos answered = sched.now();
    target.command_answered(commands.plan);
    run();
    EXPECT_EQ(ini.log, "MO CMD MI FREE RESEL MI DI ST MI FREE");
    EXPECT_EQ(ini.data_in, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(ini.status, Bytes{0x00});
    EXPECT_EQ(ini.msg_in, (Bytes{0x02, 0x04, 0x80, 0x00}));
    EXPECT_GE(ini.reselected_at, answered);
    EXPECT_LT(ini.reselected_at - answered, 10'000u) << "the reselection delay had passed: at once";

    // An answer that comes before the reselection delay is over waits for it.
    ini.start(0, 0xC0, CDB);
    while (ini.log.find("FREE") == std::string::npos && sched.next_due() != NEVER) sched.run_until(sched.next_due());
    // The loop stepped one event at a time and stopped at the first FREE, so the answer below
    // arrives at the start of the reselection delay, not 50 ms later as after run().
    ASSERT_EQ(ini.log, "MO CMD MI FREE");
    const Nanos freed = ini.freed_at;
    target.command_answered(commands.plan);
    run();
    EXPECT_EQ(ini.log, "MO CMD MI FREE RESEL MI DI ST MI FREE");
    EXPECT_GE(ini.reselected_at, freed + TargetConfig{}.reselect_delay);
}

TEST_F(TargetWaits, HoldsTheBusWithoutTheDisconnectPrivilege) {
    ini.start(0, 0x80, CDB);
    run();
    EXPECT_EQ(ini.log, "MO CMD");
    EXPECT_TRUE(bus.lines().has(sig::BSY));
    // The lines still show COMMAND with REQ off: the target keeps BSY but asks for no further
    // byte.
    EXPECT_EQ(phase_bits(bus.lines().signals), phase_bits(phase_signals(Phase::Command)));
    EXPECT_FALSE(bus.lines().has(sig::REQ));

    target.command_answered(commands.plan);
    run();
    EXPECT_EQ(ini.log, "MO CMD DI ST MI FREE");
    EXPECT_EQ(ini.data_in, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(ini.reselections_seen, 0);
}

TEST_F(TargetWaits, StatusAnsweredLaterAfterTheDataMovedAndAfterTheDataPhase) {
    commands.plan_later = false;
    commands.status_later = true;
    commands.plan = CommandPlan{DataDirection::out, 3, false};
    ini.start(0, 0xC0, {0x0A, 0, 0, 0, 1, 0}, {}, {7, 8, 9});
    run();
    EXPECT_EQ(ini.log, "MO CMD DO MI FREE");
    EXPECT_EQ(commands.written, (Bytes{7, 8, 9}));

    target.status_answered(scsi::CHECK_CONDITION);
    run();
    EXPECT_EQ(ini.log, "MO CMD DO MI FREE RESEL MI ST MI FREE");
    EXPECT_EQ(ini.status, Bytes{0x02});

    // Without the privilege the bus is held in the data phase's lines.
    ini.start(0, 0x80, {0x0A, 0, 0, 0, 1, 0}, {}, {7, 8, 9});
    run();
    EXPECT_EQ(ini.log, "MO CMD DO");
    target.status_answered(scsi::GOOD);
    run();
    EXPECT_EQ(ini.log, "MO CMD DO ST MI FREE");
    EXPECT_EQ(ini.status, Bytes{0x00});
}

TEST_F(TargetWaits, AnAnswerAfterABusResetIsIgnored) {
    // 0x80 puts the reset in a wait that holds the bus, 0xC0 in one after a disconnect.
    for (int identify : {0x80, 0xC0}) {
        SCOPED_TRACE(identify);
        ini.start(0, identify, CDB);
        run();
        bus.pulse_reset(Initiator::ID);
        run(timing::RESET_HOLD * 2);
        EXPECT_FALSE(target.disconnected_command());
        // reset() does nothing in this command set, so busy() turns false only if the target
        // dropped the command.
        EXPECT_FALSE(commands.busy());

        // Emptied so that whatever is logged from here on could only come from the late answers.
        ini.log.clear();
        target.command_answered(commands.plan);
        target.status_answered(scsi::GOOD);
        run();
        EXPECT_TRUE(is_bus_free(bus.lines()));
        EXPECT_EQ(ini.log, "");
        EXPECT_EQ(ini.reselections_seen, 0);
    }
}

}  // namespace
}  // namespace emu
