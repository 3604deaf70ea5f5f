/*
 * Fires timers in due order as virtual time moves. A timer stays listed from construction to
 * destruction, armed or not, and next_due_ caches the earliest due time, so rearmed() must follow
 * each change.
 */
#include "emu/scheduler.h"

#include <algorithm>

namespace emu {

Timer::Timer(Scheduler& scheduler, std::function<void()> action)
    : scheduler_(scheduler), action_(std::move(action)) {
    scheduler_.add(this);
}

Timer::~Timer() { scheduler_.remove(this); }

void Timer::arm_at(Nanos due) {
    // A past due time becomes now and fires at the next advance.
    due_ = std::max(due, scheduler_.now());
    order_ = ++scheduler_.order_counter_;
    scheduler_.rearmed();
}

void Timer::arm_in(Nanos delay) { arm_at(scheduler_.now() + delay); }

void Timer::cancel() {
    due_ = NEVER;
    scheduler_.rearmed();
}

void Scheduler::remove(Timer* t) {
    timers_.erase(std::remove(timers_.begin(), timers_.end(), t), timers_.end());
    rearmed();
}

void Scheduler::rearmed() {
    Nanos next = NEVER;
    for (const Timer* t : timers_) next = std::min(next, t->due_);
    next_due_ = next;
}

void Scheduler::run_until(Nanos t) {
    while (next_due_ <= t) {
        Timer* first = nullptr;
        for (Timer* timer : timers_) {
            if (timer->due_ == NEVER) continue;
            if (!first || timer->due_ < first->due_ ||
                (timer->due_ == first->due_ && timer->order_ < first->order_))
                first = timer;
        }
        if (!first) break;
        if (first->due_ > now_) now_ = first->due_;
        // Disarmed before its action runs, so the action may re-arm it: in run_until(100), a timer
        // due at 40 that re-arms for 30 fires at 40, 70 and 100.
        first->due_ = NEVER;
        rearmed();
        first->action_();
    }
}

}  // namespace emu
