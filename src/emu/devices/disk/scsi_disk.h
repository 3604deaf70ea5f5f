// scsi_disk.h - the emulated SCSI-2 direct-access device (a disk).
//
// The disk is built from small parts, each with one job:
//
//   DiskMedium        the blocks (disk_medium.h).
//   DirectAccessUnit  the command set of logical unit 0 (disk_commands.h).
//   ScsiTarget        the target's bus state machine: selection, message
//                     out/in, SDTR, command, data, status, disconnect and
//                     reselection (scsi_target.h).
//   ScsiDisk          the three put together at one ID.
//
// DiskConfig holds the disk's machine settings, among them the knobs that
// make it misbehave on purpose (DiskFaults); scsi_disk_settings.h parses them.
//
// Choices made where SCSI-2 leaves room:
//   - Control byte: bits 7-6 (vendor) and 5-2 (reserved) are ignored, and so
//     is the flag bit (bit 1) while the link bit is 0, since the flag has a
//     meaning only in a linked command.  A Read(6) with control byte 0x9A or
//     0xAA is an ordinary read.  The disk does not implement linked commands
//     (its INQUIRY data says so).  On a READ or WRITE the link bit is taken,
//     as a vendor use of the control byte, as a request for a delay between
//     the REQs of the data phase (REQ_DELAY), and the command completes
//     normally; the bench's "Delay Between Reqs" entry sends control byte
//     0x01 for this.  On any other command, or with strict_link set, the link
//     bit ends the command in CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD
//     IN CDB (24/00) before any data phase, as SCSI-2 says for a target
//     without linked commands.
//   - A transfer length of 0 in READ(10)/WRITE(10) moves nothing and is GOOD;
//     in READ(6)/WRITE(6) it means 256 blocks.
//   - Sense data and unit attention are kept per initiator ID.  Any command
//     but REQUEST SENSE clears the initiator's sense data when it starts.
//   - A logical unit other than 0 (from IDENTIFY, or from CDB byte 1 bits 7-5
//     when no IDENTIFY came): INQUIRY answers peripheral qualifier 3 (0x7F),
//     REQUEST SENSE reports LOGICAL UNIT NOT SUPPORTED, every other command
//     ends in CHECK CONDITION with that sense (05/25/00).
//   - An opcode of a reserved or vendor group (3, 4, 6, 7) has no known CDB
//     length: the disk takes the opcode byte alone and ends the command with
//     INVALID COMMAND OPERATION CODE.
//   - A read or write the medium fails ends in CHECK CONDITION, MEDIUM
//     ERROR (UNRECOVERED READ ERROR 11/00 or WRITE ERROR 0C/00) with VALID
//     set and the first block that failed in the information field.  The
//     data phase runs to its end, but nothing more of it is moved: a write
//     leaves the blocks before the named one new and it and those after it
//     old (see DiskMedium::write).
#ifndef EMU_SCSI_DISK_H
#define EMU_SCSI_DISK_H

#include <memory>
#include <string>

#include "emu/devices/disk/disk_commands.h"
#include "emu/devices/disk/disk_config.h"
#include "emu/devices/disk/disk_medium.h"
#include "emu/scsi/scsi_target.h"
#include "emu/scsi/scsi_bus.h"
#include "emu/scsi/scsi_defs.h"

namespace emu {

namespace detail {
// The disk's parts, built before the target that serves them.
struct DiskParts {
    DiskParts(const DiskConfig& config, std::unique_ptr<DiskMedium> medium);
    DiskConfig disk_config;
    std::unique_ptr<DiskMedium> disk_medium;
    DirectAccessUnit disk_unit;
};
}  // namespace detail

// The disk on the bus: the target's state machine (see scsi_target.h for
// what it does on the bus) serving the disk's command set.
class ScsiDisk final : private detail::DiskParts, public ScsiTarget {
public:
    static constexpr Nanos REQ_DELAY = DirectAccessUnit::REQ_DELAY;

    // Attaches itself to `bus` at config.id.  Without a medium: sparse
    // memory of the configured size.
    ScsiDisk(ScsiBus& bus, const DiskConfig& config, std::unique_ptr<DiskMedium> medium);

    // The disk with the medium its settings ask for; nullptr and a message
    // on failure (e.g. an image file that cannot be opened).
    static std::unique_ptr<ScsiDisk> create(ScsiBus& bus, const DiskConfig& config, std::string* error);

    const DiskConfig& config() const { return disk_config; }
    DiskMedium& medium() { return *disk_medium; }
    DirectAccessUnit& unit() { return disk_unit; }
};

}  // namespace emu

#endif
