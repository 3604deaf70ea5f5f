#include <gtest/gtest.h>

#include <string>

#include "emu/pc/scheduler.h"

namespace {

TEST(Scheduler, FiresTimersInDueOrderWithTiesInArmingOrder) {
    emu::Scheduler s;
    std::string log;
    emu::Timer a(s, [&] { log += 'a'; });
    emu::Timer b(s, [&] { log += 'b'; });
    emu::Timer c(s, [&] { log += 'c'; });
    b.arm_at(500);
    c.arm_at(200);
    a.arm_at(500);
    s.advance(400);
    EXPECT_EQ(log, "c");
    EXPECT_EQ(s.now(), 400u);
    s.advance(100);
    EXPECT_EQ(log, "cba");
    EXPECT_FALSE(a.armed());
}

TEST(Scheduler, CancelledTimerNeverFiresAndTimeStillMoves) {
    emu::Scheduler s;
    int fired = 0;
    emu::Timer t(s, [&] { ++fired; });
    t.arm_in(10);
    t.cancel();
    s.advance(100);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(s.now(), 100u);
    EXPECT_EQ(s.next_due(), emu::NEVER);
}

TEST(Scheduler, TimerArmedFromItsActionRunsLaterInTheSameAdvance) {
    emu::Scheduler s;
    std::vector<emu::Nanos> at;
    emu::Timer* self = nullptr;
    emu::Timer t(s, [&] {
        at.push_back(s.now());
        if (at.size() < 3) self->arm_in(30);
    });
    self = &t;
    t.arm_at(10);
    s.advance(1000);
    EXPECT_EQ(at, (std::vector<emu::Nanos>{10, 40, 70}));
}

}  // namespace
