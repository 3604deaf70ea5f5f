// busy_wait.h - the bench's busy wait on a port: a key, or a bit of a register.
#ifndef PLATFORM_BUSY_WAIT_H
#define PLATFORM_BUSY_WAIT_H

#include <algorithm>
#include <cstdint>

#include "platform/console.h"
#include "platform/ports.h"

namespace platform {

namespace detail {
// The polls of wait_for_bits() that need not be made one by one: while the
// console's promise answers kbhit() and the installed window answers a read
// of `port` with a value that has none of `bits`, before the backend's clock
// says that anything falls due, every poll is the same (one I/O step, no
// key, the same value) and so are the polls that follow.  They are made in
// one: the clock moves by their steps and the promise by their count.  The
// gate of a window is never taken as quiet here: another process may move
// it at any moment.
inline void pass_quiet_polls(uint16_t port, uint8_t bits) {
    const PortWindow& w = g_window;
    if (port != w.polled || w.step == 0 || (*w.polled_value & bits) || g_quiet_polls == 0) return;
    const uint64_t now = *w.clock, until = *w.quiet_until;
    if (until <= now) return;
    // Read j of the run is at now + j * step, quiet while that is before `until`.
    const uint64_t n = std::min((until - now - 1) / w.step, g_quiet_polls);
    g_quiet_polls -= n;
    *w.clock = now + n * w.step;
}
}  // namespace detail

// `while (!kbhit() && !(inportb(port) & bits)) {}`, as the bench waits for
// the chip: the same polls in the same order, with the same virtual time,
// keys and value at its end, but a run of polls that nothing can tell apart
// takes one step (detail::pass_quiet_polls).
inline void wait_for_bits(uint16_t port, uint8_t bits) {
    for (;;) {
        detail::pass_quiet_polls(port, bits);
        if (kbhit()) return;
        if (inportb(port) & bits) return;
    }
}

}  // namespace platform

#endif
