// machine_ports.h - the emulated machine as the bench's I/O space and memory.
#ifndef APP_MACHINE_PORTS_H
#define APP_MACHINE_PORTS_H

#include <cstdint>

#include "emu/machine.h"
#include "platform/farptr.h"
#include "platform/ports.h"

namespace app {

// The chip's ports are also the platform's inline window: a poll of the
// status register, and a plain register's read or write, take no call.
class MachinePorts final : public platform::PortBackend {
public:
    explicit MachinePorts(emu::Machine& machine) : machine_(machine) {
        emu::Machine::ChipPorts chip;
        if (!machine.chip_ports(chip)) return;
        platform::PortWindow w;
        w.polled = chip.base + emu::Spxr71::STATUS_REGISTER;
        w.polled_value = chip.reads[emu::Spxr71::STATUS_REGISTER];
        w.base = chip.base;
        w.clock = chip.clock;
        w.quiet_until = chip.quiet_until;
        w.gated_until = chip.gated_until;
        w.gate_word = chip.gate_word;
        w.gate_seen = chip.gate_seen;
        w.step = chip.cycle;
        for (unsigned reg = 0; reg < 16; ++reg) {
            w.reads[reg] = {chip.reads[reg], chip.read_touched[reg]};
            w.writes[reg] = {chip.writes[reg], chip.write_touched[reg], chip.write_calls[reg],
                             chip.write_calls[reg] ? chip.write_context : nullptr};
        }
        w.context = &machine;
        w.read = [](void* m, uint16_t port) { return static_cast<emu::Machine*>(m)->in_after_cycle(port); };
        w.write = [](void* m, uint16_t port, uint8_t value) {
            static_cast<emu::Machine*>(m)->out_after_cycle(port, value);
        };
        publish_window(w);
    }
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
