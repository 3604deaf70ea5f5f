#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

// Armed timers are kept in a list of their own: leaving it (fired,
// cancelled, destroyed, from inside another's action too) must leave the
// others in it, in due order, with next_due() right after each change.
TEST(Scheduler, TimersThatLeaveInAnyOrderLeaveTheOthersDueAsArmed) {
    emu::Scheduler s;
    std::string log;
    std::vector<std::unique_ptr<emu::Timer>> t;
    for (char name : std::string("abcdef")) t.push_back(std::make_unique<emu::Timer>(s, [&log, name] { log += name; }));
    t[0]->arm_at(600);
    t[1]->arm_at(100);
    t[2]->arm_at(300);
    t[3]->arm_at(300);
    t[4]->arm_at(500);
    t[5]->arm_at(200);
    EXPECT_EQ(s.next_due(), 100u);
    t[1].reset();  // the earliest, destroyed while armed
    EXPECT_EQ(s.next_due(), 200u);
    t[5]->cancel();
    t[5]->cancel();  // twice: still nothing
    EXPECT_EQ(s.next_due(), 300u);
    t[0]->arm_at(300);  // re-armed: after c and d, which were armed first at 300
    // c's action destroys e, which is armed for later.
    emu::Timer c2(s, [&] {
        log += 'C';
        t[4].reset();
    });
    c2.arm_at(300);
    s.advance(1000);
    EXPECT_EQ(log, "cdaC");
    EXPECT_EQ(s.next_due(), emu::NEVER);
    EXPECT_FALSE(t[0]->armed());
    t[5]->arm_at(1500);
    EXPECT_EQ(s.next_due(), 1500u);
    s.advance(1000);
    EXPECT_EQ(log, "cdaCf");
}

}  // namespace
