// disk_config.h - the disk's machine settings, among them the knobs that make
// it misbehave on purpose (DiskFaults); scsi_disk_settings.h parses them.
#ifndef EMU_DISK_CONFIG_H
#define EMU_DISK_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

#include "emu/scsi/scsi_target.h"

namespace emu {

using DiskHang = TargetHang;

// CHECK CONDITION with this sense for every command with this opcode.
struct ForcedCheck {
    uint8_t opcode = 0;
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};

// The bus knobs of every target, and those of the disk's command set.
struct DiskFaults : TargetFaults {
    // UNIT ATTENTION, POWER ON OR RESET (06/29/00) once for each initiator
    // after power-on, a bus reset or a BUS DEVICE RESET.
    bool unit_attention = false;
    std::vector<ForcedCheck> forced_checks;
    // Bytes of sense data the disk has to send (the allocation length still
    // limits them).  18 is the full fixed format; below 8 the reply ends
    // before the additional-length byte; above 18 zero bytes follow.
    uint16_t sense_length = 18;
    bool skip_data = false;  // STATUS (GOOD) straight after the CDB of a read or write
    // Read data: byte `corrupt_offset` of every read's data XOR `corrupt_xor`.
    bool corrupt_read = false;
    uint64_t corrupt_offset = 0;
    uint8_t corrupt_xor = 0;
};

struct DiskConfig {
    static constexpr uint64_t DEFAULT_CAPACITY = 0x200000;  // blocks: 1 GiB of 512
    static constexpr uint64_t MAX_CAPACITY = 0x100000000;   // READ CAPACITY's 32-bit last LBA
    static constexpr uint32_t MAX_BLOCK_SIZE = 65536;
    static constexpr Nanos MIN_RESELECT_DELAY = 200'000;  // the disconnection delay

    bool present = true;  // false (--no-disk): the machine attaches no disk at all
    uint8_t id = 0;
    uint32_t block_size = 512;
    uint64_t capacity = 0;   // blocks; 0: DEFAULT_CAPACITY, or the image's size
    std::string image_path;  // empty: sparse memory
    SdtrLimits sdtr;
    DisconnectPolicy disconnect = DisconnectPolicy::honour;
    Nanos reselect_delay = 500'000;  // from bus free to arbitration for reselection
    bool strict_link = false;        // the link bit is refused on every command (see scsi_disk.h)
    DiskFaults faults;

    // What the bus state machine takes of these.
    TargetConfig target() const { return TargetConfig{id, sdtr, disconnect, reselect_delay, faults}; }
};

}  // namespace emu

#endif
