// recording_ports.h - a port backend that records every access, in order.
#ifndef SUPPORT_RECORDING_PORTS_H
#define SUPPORT_RECORDING_PORTS_H

#include <cstdint>
#include <vector>

#include "platform/ports.h"

namespace support {

// Records every port access, in order, with its value, and passes it on.
class RecordingPorts final : public platform::PortBackend {
public:
    struct Access {
        bool write;
        uint16_t port;
        uint8_t value;
        friend bool operator==(const Access&, const Access&) = default;
    };

    explicit RecordingPorts(platform::PortBackend* inner) : inner_(inner) {}
    uint8_t in(uint16_t port) override {
        uint8_t v = inner_ ? inner_->in(port) : 0xFF;
        if (recording_) log_.push_back({false, port, v});
        return v;
    }
    void out(uint16_t port, uint8_t value) override {
        if (recording_) log_.push_back({true, port, value});
        if (inner_) inner_->out(port, value);
    }
    const std::vector<Access>& log() const { return log_; }
    void clear() { log_.clear(); }
    void set_recording(bool on) { recording_ = on; }

private:
    platform::PortBackend* inner_;
    std::vector<Access> log_;
    bool recording_ = true;
};

}  // namespace support

#endif
