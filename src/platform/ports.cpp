#include "platform/ports.h"

namespace platform {

namespace detail {
PortBackend* g_ports = nullptr;
uint8_t empty_read() { return 0xFF; }
}  // namespace detail

PortBackend* install_ports(PortBackend* backend) {
    PortBackend* previous = detail::g_ports;
    detail::g_ports = backend;
    return previous;
}

PortBackend* installed_ports() { return detail::g_ports; }

}  // namespace platform
