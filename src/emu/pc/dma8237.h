// dma8237.h - the first 8237 DMA controller of the PC/AT (8-bit channels 0-3)
// and its page registers.
//
// CPU side (ports 0x00-0x0F, page registers 0x81-0x8F):
//   0x00-0x07  base+current address / count of channel n at 2n / 2n+1, low
//              byte then high byte through the byte-pointer flip-flop; reads
//              give the current address / count the same way.
//   0x08       write: command register (bit 2 disables the controller);
//              read: status, bits 3-0 terminal count reached (cleared by the
//              read), bits 7-4 request pending (device DREQ or software).
//   0x09       request register (software request; shown in the status only,
//              it starts no transfer: no device answers a software request).
//   0x0A       single mask: bits 1-0 channel, bit 2 mask (1) or unmask (0).
//   0x0B       mode: bits 1-0 channel, 3-2 transfer, 4 auto-init,
//              5 address decrement, 7-6 demand/single/block/cascade.
//   0x0C       clear the byte-pointer flip-flop.
//   0x0D       write: master clear; read: temporary register (always 0, no
//              memory-to-memory transfers here).
//   0x0E       clear all mask bits.   0x0F  write all mask bits (bits 3-0).
//   Reads of the write-only ports 0x09-0x0C, 0x0E, 0x0F give 0xFF.
//   0x81-0x8F  page registers (address bits 23-16), readable; channel 0 uses
//              0x87, 1 0x83, 2 0x81, 3 0x82; the others are only stored.
//
// Device side: a device that asserts DREQ moves its bytes in bulk through
// to_device / from_device.  Each call moves as many bytes as the channel
// takes now (unmasked, controller enabled, not cascade, direction matching)
// up to terminal count, and leaves address, count, status and mask exactly as
// the same number of single-byte cycles would.  The address counts in 16 bits
// and wraps inside its 64 KiB page; count N moves N+1 bytes; at terminal count
// the channel reloads (auto-init) or masks itself.  A verify channel runs its
// cycles with no memory access: a device sending gets its bytes dropped, a
// device receiving gets the floating bus (0xFF).
//
// Power-up is as after a master clear: every channel masked.
#ifndef EMU_DMA8237_H
#define EMU_DMA8237_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "emu/pc/io_map.h"
#include "emu/pc/memory.h"
#include "emu/core/scheduler.h"

namespace emu {

class Dma8237 final : public IoDevice {
public:
    static constexpr int CHANNELS = 4;

    // Mode register fields.
    static constexpr uint8_t TRANSFER_VERIFY = 0;  // bits 3-2
    static constexpr uint8_t TRANSFER_WRITE = 1;   // device -> memory
    static constexpr uint8_t TRANSFER_READ = 2;    // memory -> device
    static constexpr uint8_t TRANSFER_ILLEGAL = 3;
    static constexpr uint8_t MODE_DEMAND = 0;  // bits 7-6
    static constexpr uint8_t MODE_SINGLE = 1;
    static constexpr uint8_t MODE_BLOCK = 2;
    static constexpr uint8_t MODE_CASCADE = 3;

    // Virtual time of one byte cycle.  Demand and block mode keep the bus and
    // run back-to-back cycles; single mode gives the bus back after each byte
    // and arbitrates again.  AT-like figures, on the quick side of a real
    // 8-bit channel.
    static constexpr Nanos DEMAND_BYTE_TIME = 250;
    static constexpr Nanos SINGLE_BYTE_TIME = 400;

    struct Channel {
        uint16_t base_address = 0;
        uint16_t current_address = 0;
        uint16_t base_count = 0;
        uint16_t current_count = 0;
        uint8_t mode = 0;
        bool masked = true;
        bool software_request = false;
        bool dreq = false;  // the device's request line

        uint8_t transfer() const { return (mode >> 2) & 3; }
        uint8_t service() const { return (mode >> 6) & 3; }
        bool auto_init() const { return mode & 0x10; }
        bool decrement() const { return mode & 0x20; }
    };

    explicit Dma8237(Memory& memory) : memory_(memory) {}

    uint8_t io_read(uint16_t port) override;
    void io_write(uint16_t port, uint8_t value) override;

    // ------------------------------------------------------------ device side
    void set_request(int ch, bool asserted);
    // 8237 read transfer: memory -> device.  Fills dst with up to max bytes.
    size_t to_device(int ch, uint8_t* dst, size_t max);
    // 8237 write transfer: device -> memory.  Takes up to max bytes of src.
    size_t from_device(int ch, const uint8_t* src, size_t max);
    // Virtual time one byte of this channel costs, by its mode.
    Nanos byte_time(int ch) const;
    // Bytes the channel still moves before terminal count (1-65536), whatever
    // its mask and direction.
    uint32_t bytes_to_terminal_count(int ch) const;

    // ------------------------------------------------------------ inspection
    const Channel& channel(int ch) const { return channels_[ch & 3]; }
    uint8_t page(int ch) const { return pages_[page_port(ch) & 0x0F]; }
    uint32_t physical_address(int ch) const {
        return (static_cast<uint32_t>(page(ch)) << 16) | channel(ch).current_address;
    }
    bool flip_flop() const { return flip_flop_; }
    uint8_t command() const { return command_; }

    static uint16_t page_port(int ch) {
        static constexpr uint16_t ports[CHANNELS] = {0x87, 0x83, 0x81, 0x82};
        return ports[ch & 3];
    }

private:
    // Whether the channel answers a device moving bytes in direction
    // `transfer` (TRANSFER_READ or TRANSFER_WRITE).
    bool serves(const Channel& c, uint8_t transfer) const;
    // Moves n bytes (at most to terminal count): to_dev ? memory->dst : src->memory;
    // neither for a verify channel.
    size_t run(int ch, uint8_t* dst, const uint8_t* src, size_t max);
    void master_clear();

    Memory& memory_;
    std::array<Channel, CHANNELS> channels_{};
    std::array<uint8_t, 16> pages_{};  // index: port - 0x80
    uint8_t command_ = 0;
    uint8_t terminal_counts_ = 0;  // status bits 3-0
    bool flip_flop_ = false;       // false: the next byte is the low byte
};

}  // namespace emu

#endif
