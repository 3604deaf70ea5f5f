#include "emu/core/scheduler.h"

#include <time.h>

#include <algorithm>

namespace emu {

Timer::Timer(Scheduler& scheduler, std::function<void()> action) : scheduler_(scheduler), action_(std::move(action)) {}

Timer::~Timer() {
    if (slot_ == UNLISTED) return;
    const Nanos was = due_;
    due_ = NEVER;
    scheduler_.unlist(this);
    scheduler_.moved(was, NEVER);
}

void Timer::arm_at(Nanos due) {
    const Nanos was = due_;
    due_ = std::max(due, scheduler_.now());
    order_ = ++scheduler_.order_counter_;
    if (due_ != NEVER) scheduler_.list(this);
    else if (slot_ != UNLISTED) scheduler_.unlist(this);
    scheduler_.moved(was, due_);
}

void Timer::arm_in(Nanos delay) { arm_at(scheduler_.now() + delay); }

void Timer::cancel() {
    if (slot_ == UNLISTED) return;  // not armed: nothing moves
    const Nanos was = due_;
    due_ = NEVER;
    scheduler_.unlist(this);
    scheduler_.moved(was, NEVER);
}

Nanos host_monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * 1'000'000'000u + static_cast<Nanos>(ts.tv_nsec);
}

Poller::Poller(Scheduler& scheduler, std::function<void()> poll, PollGate gate)
    : scheduler_(scheduler), poll_(std::move(poll)), gate_(gate) {
    // Time goes on from where it is: the epoch makes the host clock read now().
    if (scheduler_.pollers_.empty()) {
        scheduler_.host_epoch_ = host_monotonic() - scheduler_.now_;
        scheduler_.host_sample_ = 0;
        scheduler_.since_sample_ = Scheduler::HOST_SAMPLE_EVERY;  // read at the next advance
        scheduler_.sample_due_ = 0;
    }
    scheduler_.pollers_.push_back(this);
    scheduler_.update_gate();
}

Poller::~Poller() {
    auto& v = scheduler_.pollers_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    scheduler_.update_gate();
}

// Only a lone poller's gate can say that polling would find nothing.
void Scheduler::update_gate() {
    gated_ = pollers_.size() == 1 && pollers_[0]->gate_.word && pollers_[0]->gate_.seen;
    gate_word_ = gated_ ? pollers_[0]->gate_.word : &no_gate_;
    gate_seen_ = gated_ ? pollers_[0]->gate_.seen : &no_gate_;
    update_quiet_until();
}

void Scheduler::advance_slowly(Nanos t) {
    if (!pollers_.empty()) t = poll(t);
    if (t >= next_due_) run_until(t);
    if (t > now_) now_ = t;
}

Nanos Scheduler::poll(Nanos t) {
    // Sampled, not read at every advance: a read costs more than a port
    // access, and the bus's time-outs are milliseconds.  The count and the
    // span run without the host clock too: a gate lets no more advances pass
    // unpolled.
    const bool sample = ++since_sample_ >= HOST_SAMPLE_EVERY || t >= sample_due_;
    if (sample) {
        since_sample_ = 0;
        if (host_clock_) host_sample_ = host_monotonic() - host_epoch_;
    }
    if (host_clock_ && host_sample_ > t) t = host_sample_;
    if (sample) {
        sample_due_ = std::max(t, now_) + HOST_SAMPLE_SPAN;
        update_quiet_until();
    }
    if (polling_) return t;  // a poller that advances time polls nobody again
    polling_ = true;
    for (size_t i = 0; i < pollers_.size(); ++i) pollers_[i]->poll_();
    polling_ = false;
    return t;
}

void Scheduler::unlist(Timer* t) {
    const uint32_t i = t->slot_;
    Timer* last = armed_.back();
    armed_[i] = last;
    last->slot_ = i;
    armed_.pop_back();
    t->slot_ = Timer::UNLISTED;
}

// One timer's due time went from `was` to `now`: the earliest due time
// changes only if it is the new one, or if it was this timer's.
void Scheduler::moved(Nanos was, Nanos now) {
    if (now < next_due_) {
        next_due_ = now;
        update_quiet_until();
    } else if (was == next_due_ && now != was) {
        rearmed();
    }
}

void Scheduler::rearmed() {
    Nanos next = NEVER;
    for (const Timer* t : armed_) next = std::min(next, t->due_);
    next_due_ = next;
    update_quiet_until();
}

void Scheduler::run_until(Nanos t) {
    while (next_due_ <= t) {
        // The earliest armed timer (ties: the first armed), and the due
        // time of the earliest of the others, in one look.
        Timer* first = nullptr;
        Nanos next = NEVER;
        for (Timer* timer : armed_) {
            if (!first || timer->due_ < first->due_ || (timer->due_ == first->due_ && timer->order_ < first->order_)) {
                if (first) next = std::min(next, first->due_);
                first = timer;
            } else {
                next = std::min(next, timer->due_);
            }
        }
        if (!first) break;
        if (first->due_ > now_) now_ = first->due_;
        first->due_ = NEVER;
        unlist(first);
        next_due_ = next;
        update_quiet_until();
        first->action_();
    }
}

}  // namespace emu
