// machine.h - the emulated PC/AT the bench runs on.
//
// RAM, the I/O map, virtual time and the devices on the ISA bus: the 8237 DMA
// controller (ports 0x00-0x0F, page registers 0x81-0x8F) and the SPXR71 at
// 0x100-0x10F, which sits on a SCSI bus.  Every port access costs one ISA I/O
// cycle of virtual time, during which due chip and bus activity runs.
//
// The chip's DREQ/DACK is channel 3.  Its SCSI connector is cabled to the
// machine's bus (Spxr71Engine); devices on the bus are added with
// add_device(), which keeps them for the machine's lifetime.
#ifndef EMU_MACHINE_H
#define EMU_MACHINE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "emu/pc/dma8237.h"
#include "emu/pc/io_map.h"
#include "emu/pc/memory.h"
#include "emu/pc/scheduler.h"
#include "emu/scsi/scsi_bus.h"
#include "emu/chip/spxr71.h"

namespace emu {

struct MachineConfig {
    bool chip_present = true;  // false: an empty socket, every chip port reads 0xFF
    ChipConfig chip;
};

class Machine {
public:
    static constexpr Nanos IO_CYCLE = 1000;  // one ISA I/O cycle
    static constexpr uint16_t CHIP_PORT = 0x100;

    // `backing` puts the machine's SCSI bus somewhere else than in this
    // process (a named bus in shared memory); nullptr: a bus of its own.
    explicit Machine(const MachineConfig& config = {}, std::unique_ptr<BusBacking> backing = nullptr);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The chip's ports are the ones the bench polls; they go to the chip
    // directly rather than through the I/O map (the same device either way).
    // The status register, which every busy wait polls, is read inline, and
    // an access during which nothing falls due takes no call at all.
    uint8_t in(uint16_t port) {
        if (!scheduler_.advance_quietly(IO_CYCLE)) [[unlikely]]
            return in_after_events(port);
        if (port == status_port_) [[likely]]
            return chip_direct_->status();
        return read_port(port);
    }
    void out(uint16_t port, uint8_t value) {
        if (!scheduler_.advance_quietly(IO_CYCLE)) [[unlikely]]
            return out_after_events(port, value);
        write_port(port, value);
    }

    // Port accesses other than reads of the chip's status register: while
    // this stays put and time goes on, the CPU is in a busy wait on the chip.
    uint64_t other_accesses() const { return other_accesses_; }

    Memory& memory() { return memory_; }
    IoMap& io() { return io_; }
    Scheduler& scheduler() { return scheduler_; }
    Nanos now() const { return scheduler_.now(); }
    Dma8237& dma() { return dma_; }
    Spxr71* chip() { return chip_.get(); }  // nullptr for an empty socket
    ScsiBus& bus() { return bus_; }
    // Keeps a device (already attached to bus()) until the machine goes.
    ScsiDevice* add_device(std::unique_ptr<ScsiDevice> device) {
        devices_.push_back(std::move(device));
        return devices_.back().get();
    }

private:
    Memory memory_;
    IoMap io_;
    Scheduler scheduler_;
    Dma8237 dma_;
    ScsiBus bus_;
    std::unique_ptr<Spxr71> chip_;
    Spxr71* chip_direct_ = nullptr;  // chip_, once it is mapped at CHIP_PORT
    // The chip's status register, once chip_direct_ is set; no port before.
    uint32_t status_port_ = 0x10000;
    uint32_t chip_base_ = 0x10000;  // CHIP_PORT once chip_direct_ is set
    uint64_t other_accesses_ = 0;
    bool chip_port(uint16_t port) const { return (port & 0xFFF0u) == chip_base_; }
    uint8_t read_port(uint16_t port) {
        if (chip_port(port)) [[likely]] {
            if ((port & 0x0F) == Spxr71::STATUS_REGISTER) return chip_direct_->status();
            ++other_accesses_;
            return chip_direct_->io_read(port);
        }
        ++other_accesses_;
        return io_.read(port);
    }
    void write_port(uint16_t port, uint8_t value) {
        ++other_accesses_;
        if (chip_port(port)) [[likely]]
            return chip_direct_->io_write(port, value);
        io_.write(port, value);
    }
    // The I/O cycle's time with the timers and pollers due in it, then the access.
    uint8_t in_after_events(uint16_t port);
    void out_after_events(uint16_t port, uint8_t value);
    std::vector<std::unique_ptr<ScsiDevice>> devices_;  // go before the bus they sit on
};

}  // namespace emu

#endif
