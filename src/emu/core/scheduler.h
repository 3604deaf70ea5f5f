// scheduler.h - virtual time and the timers that chip and bus activity runs on.
//
// Time is in nanoseconds of emulated time.  Nothing sleeps: time moves when
// the CPU does something (every port access costs one ISA I/O cycle) and the
// timers due by then fire in order of their due time (ties: the order they
// were armed).  A component owns its Timers; the scheduler only lists them.
//
// While a Poller exists (a bus shared with other processes), time also
// follows the host's monotonic clock: every advance goes to
// max(now + step, host clock - epoch), the host clock as sampled now and
// then (HOST_SAMPLE_EVERY), so emulated time never runs slower than real
// time (it runs faster while the emulation outpaces the hardware), and the
// pollers run first, before the timers due by then fire.  A poller may give
// a gate: a word (another process may write it) and the value at which its
// poll would find nothing.  While the one poller's word is at that value,
// no host sample is due and no timer falls due, a port access's advance
// polls nothing (advance_quietly, and the platform's inline port window,
// which makes the same test); advance() and advance_to() always poll.
#ifndef EMU_SCHEDULER_H
#define EMU_SCHEDULER_H

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace emu {

using Nanos = uint64_t;
constexpr Nanos NEVER = std::numeric_limits<Nanos>::max();

// The host's monotonic clock, in nanoseconds (what real durations are
// measured against).
Nanos host_monotonic();

class Scheduler;
class Poller;

// A poller's promise: while *word (read atomically: another process may
// write it) equals *seen, its poll would find nothing to take in.
struct PollGate {
    uint32_t* word = nullptr;
    const uint32_t* seen = nullptr;
};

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
    uint32_t slot_ = UNLISTED;  // index in the scheduler's list of armed timers
    static constexpr uint32_t UNLISTED = UINT32_MAX;
};

class Scheduler {
public:
    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;  // the gate may point into it
    Scheduler& operator=(const Scheduler&) = delete;
    Nanos now() const { return now_; }
    // Moves time forward by `delta`, firing every timer that falls due.
    void advance(Nanos delta) { advance_to(now_ + delta); }
    // advance(delta) when it fires no timer and polls nothing (the common
    // case, inline); false, with time as it was, when it would.
    bool advance_quietly(Nanos delta) {
        const Nanos t = now_ + delta;
        if (t >= quiet_until_ && !gated_quiet(t)) [[unlikely]]
            return false;
        now_ = t;
        return true;
    }
    // For a caller that takes advance_quietly()'s step itself, without a
    // call: now(), the two bounds it compares with, and where the gate's
    // word and its seen value are found (the word is read atomically,
    // relaxed).  An advance to t is quiet when t < *quiet_until, or when
    // t < *gated_until and the two words are equal.
    Nanos* now_location() { return &now_; }
    const Nanos* quiet_until_location() const { return &quiet_until_; }
    const Nanos* gated_until_location() const { return &gated_until_; }
    uint32_t* const* gate_word_location() const { return &gate_word_; }
    const uint32_t* const* gate_seen_location() const { return &gate_seen_; }
    void advance_to(Nanos t) {
        // The common case, inline: no poller, and nothing falls due.
        if (t < quiet_until_) [[likely]] {
            if (t > now_) now_ = t;
            return;
        }
        advance_slowly(t);
    }
    // Fires timers due at or before `t`; time ends at the last one fired.
    void run_until(Nanos t);
    // Time of the next armed timer, or NEVER.
    Nanos next_due() const { return next_due_; }

    // True while a Poller makes time follow the host's clock.
    bool follows_host_clock() const { return !pollers_.empty() && host_clock_; }
    // Off: time moves by the steps taken alone, pollers or not (a test that
    // runs several attachments of one shared bus in one thread, so that each
    // side's protocol windows line up with the steps it takes).
    void set_host_clock(bool on) { host_clock_ = on; }
    // The host clock is read at one polling advance in HOST_SAMPLE_EVERY,
    // and at the first advance that reaches HOST_SAMPLE_SPAN of virtual time
    // past the last reading; the others use the last reading.  A quiet
    // advance (a port access's, inline or not) counts nowhere: the span,
    // 256 of a port access's I/O cycles, is what bounds a run of them, so a
    // gated poller is also polled at least once in it.  Time still never
    // runs slower than the host's by more than the host's time for those few
    // hundred advances, a few microseconds.
    static constexpr uint32_t HOST_SAMPLE_EVERY = 256;
    static constexpr Nanos HOST_SAMPLE_SPAN = 256'000;

private:
    friend class Timer;
    friend class Poller;
    // Only armed timers are listed: the search for the next one looks at
    // those alone.  Order among timers due at once is by order_, never by
    // the place in the list.
    void list(Timer* t) {
        if (t->slot_ != Timer::UNLISTED) return;
        t->slot_ = static_cast<uint32_t>(armed_.size());
        armed_.push_back(t);
    }
    void unlist(Timer* t);
    void rearmed();
    void moved(Nanos was, Nanos now);
    Nanos poll(Nanos t);  // the host clock and the pollers, for an advance to t
    void advance_slowly(Nanos t);
    // An advance to a time before quiet_until_ needs neither timers nor
    // pollers: next_due_, or 0 while a poller is listed.  With the one gated
    // poller, a port access's advance to a time before gated_until_ (the
    // next timer or the next host sample, whichever comes first) needs
    // neither while the gate's word is where it was; 0 otherwise.
    void update_quiet_until() {
        quiet_until_ = pollers_.empty() ? next_due_ : 0;
        gated_until_ = gated_ ? std::min(next_due_, sample_due_) : 0;
    }
    bool gated_quiet(Nanos t) const {
        return t < gated_until_ &&
               std::atomic_ref<uint32_t>(*gate_word_).load(std::memory_order_relaxed) == *gate_seen_;
    }
    void update_gate();

    Nanos now_ = 0;
    Nanos next_due_ = NEVER;
    Nanos quiet_until_ = NEVER;
    Nanos gated_until_ = 0;
    uint64_t order_counter_ = 0;
    std::vector<Timer*> armed_;
    std::vector<Poller*> pollers_;
    Nanos host_epoch_ = 0;  // host clock reading at emulated time 0
    uint32_t since_sample_ = HOST_SAMPLE_EVERY;
    Nanos host_sample_ = 0;
    Nanos sample_due_ = 0;  // virtual time of the next host sample
    // The one poller's gate, or two equal words (no_gate_ twice) while
    // several pollers, or one without a gate, or none are listed.
    uint32_t no_gate_ = 0;
    uint32_t* gate_word_ = &no_gate_;
    const uint32_t* gate_seen_ = &no_gate_;
    bool gated_ = false;
    bool polling_ = false;
    bool host_clock_ = true;
};

// Something outside the emulated machine that time has to keep up with.
class Poller {
public:
    Poller(Scheduler& scheduler, std::function<void()> poll, PollGate gate = {});
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

private:
    friend class Scheduler;
    Scheduler& scheduler_;
    std::function<void()> poll_;
    PollGate gate_;
};

}  // namespace emu

#endif
