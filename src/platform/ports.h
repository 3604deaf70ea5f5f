// ports.h - byte I/O ports, dispatched to the installed I/O space.
#ifndef PLATFORM_PORTS_H
#define PLATFORM_PORTS_H

#include <cstdint>

namespace platform {

// What answers at the I/O ports: the emulated machine, a recording wrapper
// around it in tests, or (one day) real hardware.
class PortBackend {
public:
    virtual ~PortBackend() = default;
    virtual uint8_t in(uint16_t port) = 0;
    virtual void out(uint16_t port, uint8_t value) = 0;
};

// Installs the backend; nullptr makes every read give 0xFF and drops writes,
// as an empty bus does.  Returns the previous backend.
PortBackend* install_ports(PortBackend* backend);
PortBackend* installed_ports();

namespace detail {
extern PortBackend* g_ports;
uint8_t empty_read();
}  // namespace detail

inline uint8_t inportb(uint16_t port) { return detail::g_ports ? detail::g_ports->in(port) : detail::empty_read(); }

inline void outportb(uint16_t port, uint8_t value) {
    if (detail::g_ports) detail::g_ports->out(port, value);
}

}  // namespace platform

#endif
