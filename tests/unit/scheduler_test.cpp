#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/core/scheduler.h"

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

// A gated poller is polled by a port access's advance only when its word
// moved, a timer falls due, or the host clock's sample is due (a span of
// virtual time from the last); advance() always polls.  A second poller
// turns the gate off.
TEST(Scheduler, GatedPollerIsPolledWhenItsWordMovesATimerFallsDueOrASampleIsDue) {
    emu::Scheduler s;
    s.set_host_clock(false);
    uint32_t word = 5, seen = 5;
    int polls = 0;
    emu::Poller p(
        s, [&] { ++polls, seen = word; }, emu::PollGate{&word, &seen});
    auto quiet_run = [&](int n, emu::Nanos step) {
        int slow = 0;
        for (int i = 0; i < n; ++i)
            if (!s.advance_quietly(step)) ++slow, s.advance(step);
        return slow;
    };
    s.advance(0);  // the first look, and the sample with it
    EXPECT_EQ(polls, 1);
    // Nothing moves: polled once in the host sample's span of virtual time,
    // no more, whatever the size of the steps that cover it.
    constexpr emu::Nanos SPAN = emu::Scheduler::HOST_SAMPLE_SPAN;
    const struct {
        emu::Nanos step;
        int steps;
    } runs[] = {{1000, 16 * static_cast<int>(SPAN / 1000)}, {SPAN / 4, 64}, {7, static_cast<int>(3 * SPAN / 7)}};
    for (const auto& r : runs) {
        const int before = polls;
        const int slow = quiet_run(r.steps, r.step);
        const int spans = static_cast<int>(r.step * r.steps / SPAN);
        EXPECT_EQ(slow, polls - before) << r.step;
        EXPECT_GE(slow, spans - 1) << r.step;
        EXPECT_LE(slow, spans + 1) << r.step;
    }
    // The word moves: the very next access polls.
    const int before = polls;
    word = 6;
    EXPECT_FALSE(s.advance_quietly(1));
    s.advance(1);
    EXPECT_EQ(polls, before + 1);
    // A timer due at the next access: it polls first.
    bool fired = false;
    emu::Timer t(s, [&] { fired = true; });
    t.arm_in(1);
    EXPECT_FALSE(s.advance_quietly(1));
    // A second poller: every access polls.
    int other = 0;
    {
        emu::Poller q(s, [&] { ++other; });
        EXPECT_EQ(quiet_run(10, 1), 10);
    }
    EXPECT_EQ(other, 10);
}

}  // namespace
