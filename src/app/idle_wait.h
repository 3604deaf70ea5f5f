// idle_wait.h - whether a wait of the bench may sleep instead of polling.
#ifndef APP_IDLE_WAIT_H
#define APP_IDLE_WAIT_H

#include <poll.h>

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
// writes to the bus or ends, a key comes (on key_fd) or the wake descriptor
// (the portal's) is readable, with no time-out: an idle copy wakes only when
// something happened.  It sleeps only once the bus has not moved for
// QUIET_LOOKS looks in a row (the looks are a millisecond apart or more), so
// that an exchange with another copy, whose pauses are shorter, never waits
// for a sleeper to wake.  Without key_fd (or a descriptor for the bus) a
// sleep lasts a millisecond at most.
//
// rest() is the same for a copy at its menu, whose devices answer the cable
// while it waits for a key: called after each look at the cable.
class IdleWait {
public:
    static constexpr int IN_PROCESS_SLEEP_MS = 20;
    static constexpr emu::Nanos POLLING_FOR = 32 * emu::Machine::IO_CYCLE;
    static constexpr int QUIET_LOOKS = 5;
    // A sleep on the bus while some process on it cannot be watched for its
    // end: the look for dead peers comes this often.
    static constexpr int DEAD_PEER_LOOK_MS = 5;

    IdleWait(emu::Machine& machine, bool shared) : machine_(machine), shared_(shared) {}
    // `service` runs at every look first (an iSCSI portal takes in what its
    // connections brought, which may give the machine work).
    IdleWait(emu::Machine& machine, bool shared, std::function<void()> service, int key_fd = -1, int wake_fd = -1)
        : machine_(machine), shared_(shared), service_(std::move(service)), key_fd_(key_fd), wake_fd_(wake_fd) {}
    // Runs before a sleep on the bus (the files written alongside go out:
    // the sleep may be long).
    void on_sleep(std::function<void()> before) { before_sleep_ = std::move(before); }

    int operator()() {
        if (service_) service_();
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
        sleep_on_bus(seen);
        return 0;
    }
    // At the menu, after a look at the cable that began with the change word
    // at `seen`: sleeps as above once the machine has nothing under way and
    // the bus has been quiet for QUIET_LOOKS looks.
    void rest(uint32_t seen) {
        if (!shared_) return;
        const bool moved = seen != last_seen_;
        last_seen_ = seen;
        const emu::Spxr71* chip = machine_.chip();
        emu::ScsiBus& bus = machine_.bus();
        if (moved || machine_.scheduler().next_due() != emu::NEVER || bus.transfer_running() || bus.request_pending() ||
            (chip && (chip->status() & emu::spx::ST_INTERRUPT))) {
            quiet_looks_ = 0;
            return;
        }
        if (++quiet_looks_ < QUIET_LOOKS) return;
        sleep_on_bus(seen);
    }
    // How often it slept on the shared bus.
    uint64_t sleeps() const { return sleeps_; }

private:
    // Until the change word differs from `seen`, a peer ends, a key comes or
    // the wake descriptor is readable.
    void sleep_on_bus(uint32_t seen) {
        ++sleeps_;
        if (before_sleep_) before_sleep_();
        emu::ScsiBus& bus = machine_.bus();
        bool all_watched = false;
        const int fd = key_fd_ >= 0 ? bus.activity_fd(seen, &all_watched) : -1;
        if (fd < 0) {
            bus.wait_for_activity(seen, std::chrono::milliseconds(1));
            return;
        }
        pollfd p[3] = {{fd, POLLIN, 0}, {key_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        ::poll(p, wake_fd_ >= 0 ? 3 : 2, all_watched ? -1 : DEAD_PEER_LOOK_MS);
    }

    emu::Machine& machine_;
    bool shared_;
    std::function<void()> service_;
    int key_fd_ = -1;
    int wake_fd_ = -1;
    std::function<void()> before_sleep_;
    uint64_t other_ = UINT64_MAX;
    emu::Nanos now_ = 0;
    uint32_t last_seen_ = 0;
    int quiet_looks_ = 0;
    uint64_t sleeps_ = 0;
};

}  // namespace app

#endif
