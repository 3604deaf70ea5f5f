#include "platform/ports.h"

namespace platform {

namespace detail {
PortBackend* g_ports = nullptr;
PortWindow g_window;
uint64_t g_untouched = 0;
namespace {
// The gate of a window that has none: one word, equal to itself.
const uint64_t g_never_gated = 0;
uint32_t g_no_gate = 0;
uint32_t* const g_no_gate_word = &g_no_gate;
const uint32_t* const g_no_gate_seen = &g_no_gate;
}  // namespace
// The installed backend's window is taken at its first access, not at
// install: install_ports() never touches the backend it is given (a caller
// may put back one it kept, which is gone by then and never used again).
bool g_window_pending = false;

namespace {
void take_window() {
    g_window_pending = false;
    if (g_ports) g_window = g_ports->window();
}
}  // namespace

uint8_t backend_in(uint16_t port) {
    if (g_window_pending) take_window();
    return g_ports ? g_ports->in(port) : 0xFF;
}

void backend_out(uint16_t port, uint8_t value) {
    if (g_window_pending) take_window();
    if (g_ports) g_ports->out(port, value);
}
}  // namespace detail

PortBackend::~PortBackend() {
    if (detail::g_ports == this) install_ports(nullptr);
}

void PortBackend::publish_window(const PortWindow& window) {
    window_ = window;
    for (PortWindow::Read& r : window_.reads)
        if (!r.touched) r.touched = &detail::g_untouched;
    for (PortWindow::Write& w : window_.writes)
        if (!w.touched) w.touched = &detail::g_untouched;
    if (!window_.gated_until || !window_.gate_word || !window_.gate_seen) {
        window_.gated_until = &detail::g_never_gated;
        window_.gate_word = &detail::g_no_gate_word;
        window_.gate_seen = &detail::g_no_gate_seen;
    }
    if (detail::g_ports == this) detail::g_window = window_;
}

PortBackend* install_ports(PortBackend* backend) {
    PortBackend* previous = detail::g_ports;
    detail::g_ports = backend;
    detail::g_window = PortWindow{};
    detail::g_window_pending = backend != nullptr;
    return previous;
}

PortBackend* installed_ports() { return detail::g_ports; }

}  // namespace platform
