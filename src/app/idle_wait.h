// idle_wait.h - whether a wait of the bench may sleep instead of polling.
#ifndef APP_IDLE_WAIT_H
#define APP_IDLE_WAIT_H

#include <chrono>
#include <cstdint>
#include <functional>

#include "emu/machine.h"

namespace app {

// How long a wait of the bench may sleep on the terminal (TerminalConsole::
// set_wait_idle): 0 unless the bench is in a busy wait that nothing in the
// machine can end before a key does.  It is one when, since the last look,
// the CPU has only polled the chip's status (time went on, no other port
// was touched), and no timer is armed, no transfer runs and no interrupt is
// pending.  On a shared bus it sleeps here instead, until another process
// writes to the bus or a millisecond has passed, so that a selection is
// answered at once and a key soon; and only once the bus has not moved for
// QUIET_LOOKS looks in a row (the looks are a millisecond apart or more), so
// that an exchange with another copy, whose pauses are shorter, never waits
// for a sleeper to wake.
class IdleWait {
public:
    static constexpr int IN_PROCESS_SLEEP_MS = 20;
    static constexpr emu::Nanos POLLING_FOR = 32 * emu::Machine::IO_CYCLE;
    static constexpr int QUIET_LOOKS = 5;

    IdleWait(emu::Machine& machine, bool shared) : machine_(machine), shared_(shared) {}
    // `service` runs at every look first (an iSCSI portal takes in what its
    // connections brought, which may give the machine work).
    IdleWait(emu::Machine& machine, bool shared, std::function<void()> service)
        : machine_(machine), shared_(shared), service_(std::move(service)) {}

    int operator()() {
        if (service_) service_();
        constexpr std::chrono::milliseconds SHARED_SLEEP{1};
        emu::ScsiBus& bus = machine_.bus();
        // What other processes did up to now is taken in first; a change
        // after `seen` ends the sleep.
        const uint32_t seen = bus.activity();
        if (seen != last_seen_) quiet_looks_ = 0;
        last_seen_ = seen;
        if (shared_) machine_.scheduler().advance(0);
        const bool polling = machine_.other_accesses() == other_ && machine_.now() >= now_ + POLLING_FOR;
        other_ = machine_.other_accesses();
        now_ = machine_.now();
        if (!polling) {
            quiet_looks_ = 0;
            return 0;
        }
        const emu::Spxr71* chip = machine_.chip();
        if (machine_.scheduler().next_due() != emu::NEVER || bus.transfer_running() ||
            (chip && (chip->status() & emu::spx::ST_INTERRUPT))) {
            quiet_looks_ = 0;
            return 0;
        }
        if (!shared_) return IN_PROCESS_SLEEP_MS;
        if (++quiet_looks_ < QUIET_LOOKS) return 0;
        ++sleeps_;
        bus.wait_for_activity(seen, SHARED_SLEEP);
        return 0;
    }
    // How often it slept on the shared bus.
    uint64_t sleeps() const { return sleeps_; }

private:
    emu::Machine& machine_;
    bool shared_;
    std::function<void()> service_;
    uint64_t other_ = UINT64_MAX;
    emu::Nanos now_ = 0;
    uint32_t last_seen_ = 0;
    int quiet_looks_ = 0;
    uint64_t sleeps_ = 0;
};

}  // namespace app

#endif
