// machine_ports.h - the emulated machine as the bench's I/O space and memory.
#ifndef PLATFORM_MACHINE_PORTS_H
#define PLATFORM_MACHINE_PORTS_H

#include <cstdint>
#include <vector>

#include "emu/machine.h"
#include "platform/farptr.h"
#include "platform/ports.h"

namespace platform {

class MachinePorts final : public PortBackend {
public:
    explicit MachinePorts(emu::Machine& machine) : machine_(machine) {}
    uint8_t in(uint16_t port) override { return machine_.in(port); }
    void out(uint16_t port, uint8_t value) override { machine_.out(port, value); }

private:
    emu::Machine& machine_;
};

// Records every port access, in order, with its value, and passes it on.
class RecordingPorts final : public PortBackend {
public:
    struct Access {
        bool write;
        uint16_t port;
        uint8_t value;
        friend bool operator==(const Access&, const Access&) = default;
    };

    explicit RecordingPorts(PortBackend* inner) : inner_(inner) {}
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
    PortBackend* inner_;
    std::vector<Access> log_;
    bool recording_ = true;
};

// Installs a machine as ports and memory for as long as it lives.
class MachineInstallation {
public:
    explicit MachineInstallation(emu::Machine& machine) : ports_(machine) {
        previous_ports_ = install_ports(&ports_);
        previous_memory_ = installed_memory();
        install_memory(machine.memory().data());
    }
    ~MachineInstallation() {
        install_ports(previous_ports_);
        install_memory(previous_memory_);
    }
    MachinePorts& ports() { return ports_; }

private:
    MachinePorts ports_;
    PortBackend* previous_ports_;
    uint8_t* previous_memory_;
};

}  // namespace platform

#endif
