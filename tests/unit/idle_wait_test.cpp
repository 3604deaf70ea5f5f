// A wait of the bench sleeps only while the CPU does nothing but poll the
// chip's status and nothing in the machine can change it: no timer armed,
// no interrupt pending.
#include <gtest/gtest.h>

#include "app/idle_wait.h"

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

}  // namespace
}  // namespace app
