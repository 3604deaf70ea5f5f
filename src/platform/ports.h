// ports.h - byte I/O ports, dispatched to the installed I/O space.
#ifndef PLATFORM_PORTS_H
#define PLATFORM_PORTS_H

#include <atomic>
#include <cstdint>

namespace platform {

// Sixteen ports whose accesses inportb/outportb serve inline, without a call
// into the backend, while the backend's clock says that nothing falls due
// during the access.  A backend publishes one for ports it decodes itself
// (a chip's registers); the platform knows nothing else of what is behind.
//
// An access of port base + i first moves *clock by `step`, when that stays
// below *quiet_until, or below *gated_until while the gate is shut: the
// word at *gate_word (another process may write it; read atomically,
// relaxed) equals the one at *gate_seen.  Otherwise the backend's in() or
// out() takes the whole access, its time included.  A backend with no gate
// leaves gated_until unset (publish_window() points it at a 0, and the
// gate at one word).  Then:
//  - a read of a port with `value` is that byte (a register with no side
//    effect on reading); of any other, read(context, port);
//  - a write of a port with `store` puts the byte there (a register that
//    only keeps what is written); of a port with `call`, call(its context,
//    value) (a register with a handler of its own: no decoding of the port
//    again); of any other, write(context, port, value);
//  - `touched`, where set, is set to 1 by every access taken inline (the
//    backend tells from it that accesses were made since it last looked,
//    with nothing carried from one access to the next).
// So an inline access must do exactly what the backend would.  `polled` is
// the one port a busy wait reads: a read of it is *polled_value, counted
// nowhere, and is decided before the other ports are looked at.
struct PortWindow {
    static constexpr uint32_t NO_PORTS = 0x10000;  // a base no port matches
    struct Read {
        const uint8_t* value = nullptr;
        uint64_t* touched = nullptr;
    };
    struct Write {
        uint8_t* store = nullptr;
        uint64_t* touched = nullptr;
        void (*call)(void* context, uint8_t value) = nullptr;
        void* context = nullptr;
    };
    uint32_t polled = NO_PORTS;
    const uint8_t* polled_value = nullptr;
    uint32_t base = NO_PORTS;  // a multiple of 16
    uint64_t* clock = nullptr;
    const uint64_t* quiet_until = nullptr;
    const uint64_t* gated_until = nullptr;
    uint32_t* const* gate_word = nullptr;
    const uint32_t* const* gate_seen = nullptr;
    uint64_t step = 0;
    Read reads[16];
    Write writes[16];
    void* context = nullptr;
    uint8_t (*read)(void* context, uint16_t port) = nullptr;
    void (*write)(void* context, uint16_t port, uint8_t value) = nullptr;
};

// What answers at the I/O ports: the emulated machine, a recording wrapper
// around it in tests, or (one day) real hardware.
class PortBackend {
public:
    // A backend that goes while installed leaves the empty bus installed.
    virtual ~PortBackend();
    virtual uint8_t in(uint16_t port) = 0;
    virtual void out(uint16_t port, uint8_t value) = 0;
    // The ports this backend lets the platform serve inline (none by default);
    // they are served inline from the installed backend's first access on.
    const PortWindow& window() const { return window_; }

protected:
    // Takes effect at once when this backend is installed.
    void publish_window(const PortWindow& window);

private:
    PortWindow window_;
};

// Installs the backend; nullptr makes every read give 0xFF and drops writes,
// as an empty bus does.  Returns the previous backend.
PortBackend* install_ports(PortBackend* backend);
PortBackend* installed_ports();

namespace detail {
extern PortBackend* g_ports;
extern PortWindow g_window;  // the installed backend's window, or none
uint8_t backend_in(uint16_t port);
void backend_out(uint16_t port, uint8_t value);

// *p, loaded by a plain move into a register rather than folded into the
// add that uses it: the clock goes from one access to the next
// through memory, and a CPU that hands a stored word on to a later plain
// load of it at once may not do that for a load folded into an add (twice
// the time per poll, measured).
inline uint64_t load_word(const uint64_t* p) {
    uint64_t v = *p;
#if defined(__GNUC__)
    asm("" : "+r"(v));
#endif
    return v;
}
// Every `touched` of the installed window is set: publish_window() points
// the ones left unset at this word, which nothing reads (so an inline access
// takes no branch for it).
extern uint64_t g_untouched;
// An advance to t that the window's gate lets pass: before its bound, and
// nothing for the backend to take in first.  Looked at only once the
// ungated bound is passed, so a backend with no gate pays nothing for it.
inline bool gated_quiet(const PortWindow& w, uint64_t t) {
    return t < *w.gated_until &&
           std::atomic_ref<uint32_t>(**w.gate_word).load(std::memory_order_relaxed) == **w.gate_seen;
}
}  // namespace detail

// Inline: the bench's busy waits read one port per poll.
inline uint8_t inportb(uint16_t port) {
    const PortWindow& w = detail::g_window;
    if (port == w.polled) [[likely]] {
        const uint64_t t = detail::load_word(w.clock) + w.step;
        if (t < *w.quiet_until || detail::gated_quiet(w, t)) [[likely]] {
            *w.clock = t;
            return *w.polled_value;
        }
    } else if ((port & 0xFFF0u) == w.base) [[likely]] {
        const uint64_t t = detail::load_word(w.clock) + w.step;
        if (t < *w.quiet_until || detail::gated_quiet(w, t)) [[likely]] {
            *w.clock = t;
            const PortWindow::Read& r = w.reads[port & 0x0F];
            *r.touched = 1;
            if (r.value) return *r.value;
            return w.read(w.context, port);
        }
    }
    return detail::backend_in(port);
}

inline void outportb(uint16_t port, uint8_t value) {
    const PortWindow& w = detail::g_window;
    if ((port & 0xFFF0u) == w.base) [[likely]] {
        const uint64_t t = detail::load_word(w.clock) + w.step;
        if (t < *w.quiet_until || detail::gated_quiet(w, t)) [[likely]] {
            *w.clock = t;
            const PortWindow::Write& r = w.writes[port & 0x0F];
            *r.touched = 1;
            if (r.store) {
                *r.store = value;
                return;
            }
            if (r.call) return r.call(r.context, value);
            return w.write(w.context, port, value);
        }
    }
    detail::backend_out(port, value);
}

}  // namespace platform

#endif
