// idle_wait.h - whether a wait of the bench may sleep instead of polling.
#ifndef APP_IDLE_WAIT_H
#define APP_IDLE_WAIT_H

#include <chrono>
#include <cstdint>

#include "emu/pc/machine.h"

namespace app {

// How long a wait of the bench may sleep on the terminal (TerminalConsole::
// set_wait_idle): 0 unless the bench is in a busy wait that nothing in the
// machine can end before a key does.  It is one when, since the last look,
// the CPU has only polled the chip's status (time went on, no other port
// was touched), and no timer is armed, no transfer runs and no interrupt is
// pending.  On a shared bus it sleeps here instead, until another process
// writes to the bus or a millisecond has passed, so that a selection is
// answered at once and a key soon.
class IdleWait {
public:
    static constexpr int IN_PROCESS_SLEEP_MS = 20;
    static constexpr emu::Nanos POLLING_FOR = 32 * emu::Machine::IO_CYCLE;

    IdleWait(emu::Machine& machine, bool shared) : machine_(machine), shared_(shared) {}

    int operator()() {
        constexpr std::chrono::milliseconds SHARED_SLEEP{1};
        emu::ScsiBus& bus = machine_.bus();
        // What other processes did up to now is taken in first; a change
        // after `seen` ends the sleep.
        const uint32_t seen = bus.activity();
        if (shared_) machine_.scheduler().advance(0);
        const bool polling = machine_.other_accesses() == other_ && machine_.now() >= now_ + POLLING_FOR;
        other_ = machine_.other_accesses();
        now_ = machine_.now();
        if (!polling) return 0;
        const emu::Spxr71* chip = machine_.chip();
        if (machine_.scheduler().next_due() != emu::NEVER || bus.transfer_running()) return 0;
        if (chip && (chip->status() & emu::spx::ST_INTERRUPT)) return 0;
        if (!shared_) return IN_PROCESS_SLEEP_MS;
        bus.wait_for_activity(seen, SHARED_SLEEP);
        return 0;
    }

private:
    emu::Machine& machine_;
    bool shared_;
    uint64_t other_ = UINT64_MAX;
    emu::Nanos now_ = 0;
};

}  // namespace app

#endif
