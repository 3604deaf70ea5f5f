// A wait of the bench sleeps only while the CPU does nothing but poll the
// chip's status and nothing in the machine can change it: no timer armed,
// no interrupt pending.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "app/idle_wait.h"
#include "emu/scsi/shared_bus.h"

namespace app {
namespace {

constexpr uint16_t STATUS = 0x104, INTSTAT = 0x105, CMD = 0x103, CONFIG1 = 0x108;

TEST(IdleWait, SleepsOnlyInABusyWaitThatNothingButAKeyCanEnd) {
    emu::Machine m;
    IdleWait idle(m, false);
    auto poll_status = [&](int n) {
        for (int i = 0; i < n; ++i) m.in(STATUS);
    };
    const int SLEEP = IdleWait::IN_PROCESS_SLEEP_MS;

    EXPECT_EQ(idle(), 0) << "the first look knows nothing of what came before";
    poll_status(64);
    EXPECT_EQ(idle(), SLEEP);
    poll_status(8);
    EXPECT_EQ(idle(), 0) << "too few polls since the last look to be a wait";
    poll_status(64);
    m.out(CONFIG1, 0x07);
    EXPECT_EQ(idle(), 0) << "the CPU did more than poll the status";
    poll_status(64);
    EXPECT_EQ(idle(), SLEEP);

    // A selection of an ID nobody answers: its time-out is armed.
    m.out(CMD, 0x41);
    poll_status(64);
    EXPECT_EQ(idle(), 0);
    poll_status(64);
    EXPECT_EQ(idle(), 0) << "a timer is armed";
    while (!(m.in(STATUS)&0x80)) ASSERT_LT(m.now(), emu::Nanos{10'000'000'000});
    poll_status(64);
    idle();
    poll_status(64);
    EXPECT_EQ(idle(), 0) << "an interrupt is pending: the next poll ends the wait";
    m.in(INTSTAT);
    poll_status(64);
    EXPECT_EQ(idle(), 0);
    poll_status(64);
    EXPECT_EQ(idle(), SLEEP);
}

// On a shared bus it sleeps only once the bus has been still for
// QUIET_LOOKS looks in a row: a write of another copy starts the count again.
TEST(IdleWait, OnASharedBusSleepsOnlyAfterTheBusWasStillForSeveralLooks) {
    const std::string name = "iw" + std::to_string(::getpid());
    emu::unlink_bus(name);
    std::string err;
    auto backing = emu::SharedBusBacking::attach(name, &err);
    ASSERT_TRUE(backing) << err;
    auto other = emu::SharedBusBacking::attach(name, &err);
    ASSERT_TRUE(other) << err;
    emu::Machine m(emu::MachineConfig{}, std::move(backing));
    IdleWait idle(m, true);
    auto look_after_polls = [&] {
        for (int i = 0; i < 64; ++i) m.in(STATUS);
        idle();
    };
    look_after_polls();  // the first look knows nothing of what came before
    for (int i = 0; i < IdleWait::QUIET_LOOKS - 1; ++i) look_after_polls();
    EXPECT_EQ(idle.sleeps(), 0u) << "the bus has not been still for long enough";
    look_after_polls();
    EXPECT_EQ(idle.sleeps(), 1u);
    ASSERT_TRUE(other->claim(3, &err)) << err;  // another copy writes to the bus
    for (int i = 0; i < IdleWait::QUIET_LOOKS - 1; ++i) look_after_polls();
    EXPECT_EQ(idle.sleeps(), 1u) << "a write of another copy starts the count again";
    look_after_polls();
    EXPECT_EQ(idle.sleeps(), 2u);
}

}  // namespace
}  // namespace app
