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
#include "emu/core/scheduler.h"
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

    // Moves on from one look to the next when the CPU accessed a port other
    // than the chip's status register in between (by one, however many it
    // accessed): while this stays put and time goes on, the CPU is in a busy
    // wait on the chip.
    uint64_t other_accesses() {
        if (touched_) {
            touched_ = 0;
            ++other_accesses_;
        }
        return other_accesses_;
    }

    // The chip's ports for a caller that serves their accesses itself, as
    // in() and out() would: it moves *clock by `cycle` when that stays below
    // *quiet_until, or below *gated_until while the word at *gate_word (read
    // atomically, relaxed) equals the one at *gate_seen (else it calls in()
    // or out(), and the clock stays); then it reads a register that has a `reads` byte from
    // that byte and stores a write to one that has a `writes` byte there,
    // hands a write of one that has a `write_calls` function to it (with
    // write_context), setting the access's `touched` word to 1 where it has one;
    // any other access of a chip port it hands to in_after_cycle() or
    // out_after_cycle().
    // False, and none, for an empty socket.
    struct ChipPorts {
        uint16_t base = 0;
        Nanos* clock = nullptr;
        const Nanos* quiet_until = nullptr;
        const Nanos* gated_until = nullptr;
        uint32_t* const* gate_word = nullptr;
        const uint32_t* const* gate_seen = nullptr;
        Nanos cycle = IO_CYCLE;
        const uint8_t* reads[16] = {};
        uint64_t* read_touched[16] = {};
        uint8_t* writes[16] = {};
        uint64_t* write_touched[16] = {};
        void (*write_calls[16])(void* context, uint8_t value) = {};
        void* write_context = nullptr;
    };
    bool chip_ports(ChipPorts& ports);
    // in() and out() once the access's I/O cycle has passed with nothing due.
    uint8_t in_after_cycle(uint16_t port) { return read_port(port); }
    void out_after_cycle(uint16_t port, uint8_t value) { write_port(port, value); }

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
    // 1 once a port other than STATUS was accessed since other_accesses()
    // last looked: a plain store, which carries nothing from one access to
    // the next (an increment made every access wait for the last one's;
    // the platform's inline path stores it the same way).
    uint64_t touched_ = 0;
    bool chip_port(uint16_t port) const { return (port & 0xFFF0u) == chip_base_; }
    void count_other_access() { touched_ = 1; }
    uint8_t read_port(uint16_t port) {
        if (chip_port(port)) [[likely]] {
            if ((port & 0x0F) == Spxr71::STATUS_REGISTER) return chip_direct_->status();
            count_other_access();
            return chip_direct_->io_read(port);
        }
        count_other_access();
        return io_.read(port);
    }
    void write_port(uint16_t port, uint8_t value) {
        count_other_access();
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
