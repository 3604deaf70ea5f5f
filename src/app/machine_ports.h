// machine_ports.h - the emulated machine as the bench's I/O space and memory.
#ifndef APP_MACHINE_PORTS_H
#define APP_MACHINE_PORTS_H

#include <cstdint>

#include "emu/pc/machine.h"
#include "platform/farptr.h"
#include "platform/ports.h"

namespace app {

class MachinePorts final : public platform::PortBackend {
public:
    explicit MachinePorts(emu::Machine& machine) : machine_(machine) {}
    uint8_t in(uint16_t port) override { return machine_.in(port); }
    void out(uint16_t port, uint8_t value) override { machine_.out(port, value); }

private:
    emu::Machine& machine_;
};

// Installs a machine as ports and memory for as long as it lives.
class MachineInstallation {
public:
    explicit MachineInstallation(emu::Machine& machine) : ports_(machine) {
        previous_ports_ = platform::install_ports(&ports_);
        previous_memory_ = platform::installed_memory();
        platform::install_memory(machine.memory().data());
    }
    ~MachineInstallation() {
        platform::install_ports(previous_ports_);
        platform::install_memory(previous_memory_);
    }
    MachineInstallation(const MachineInstallation&) = delete;
    MachineInstallation& operator=(const MachineInstallation&) = delete;
    MachinePorts& ports() { return ports_; }

private:
    MachinePorts ports_;
    platform::PortBackend* previous_ports_;
    uint8_t* previous_memory_;
};

}  // namespace app

#endif
