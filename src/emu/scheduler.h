// scheduler.h - virtual time and the timers that chip and bus activity runs on.
//
// Time is in nanoseconds of emulated time.  Nothing sleeps: time moves when
// the CPU does something (every port access costs one ISA I/O cycle) and the
// timers due by then fire in order of their due time (ties: the order they
// were armed).  A component owns its Timers; the scheduler only lists them.
#ifndef EMU_SCHEDULER_H
#define EMU_SCHEDULER_H

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace emu {

using Nanos = uint64_t;
constexpr Nanos NEVER = std::numeric_limits<Nanos>::max();

class Scheduler;

class Timer {
public:
    Timer(Scheduler& scheduler, std::function<void()> action);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void arm_at(Nanos due);
    void arm_in(Nanos delay);
    void cancel();
    bool armed() const { return due_ != NEVER; }
    Nanos due() const { return due_; }

private:
    friend class Scheduler;
    Scheduler& scheduler_;
    std::function<void()> action_;
    Nanos due_ = NEVER;
    uint64_t order_ = 0;
};

class Scheduler {
public:
    Nanos now() const { return now_; }
    // Moves time forward by `delta`, firing every timer that falls due.
    void advance(Nanos delta) { advance_to(now_ + delta); }
    void advance_to(Nanos t) {
        if (t >= next_due_) run_until(t);
        if (t > now_) now_ = t;
    }
    // Fires timers due at or before `t`; time ends at the last one fired.
    void run_until(Nanos t);
    // Time of the next armed timer, or NEVER.
    Nanos next_due() const { return next_due_; }

private:
    friend class Timer;
    void add(Timer* t) { timers_.push_back(t); }
    void remove(Timer* t);
    void rearmed();

    Nanos now_ = 0;
    Nanos next_due_ = NEVER;
    uint64_t order_counter_ = 0;
    std::vector<Timer*> timers_;
};

}  // namespace emu

#endif
