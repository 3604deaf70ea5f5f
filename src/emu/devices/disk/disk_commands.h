// disk_commands.h - the disk's command set (logical unit 0 of a direct-access
// device): decodes a CDB, serves its data from or to the medium, decides the
// status and keeps the sense data of every initiator.  The choices it makes
// where SCSI-2 leaves room are listed in scsi_disk.h.
#ifndef EMU_DISK_COMMANDS_H
#define EMU_DISK_COMMANDS_H

#include <array>
#include <vector>
#include <cstddef>
#include <cstdint>

#include "emu/devices/disk/disk_config.h"
#include "emu/devices/disk/disk_medium.h"
#include "emu/scsi/scsi_target.h"
#include "emu/scsi/scsi_defs.h"

namespace emu {

struct Sense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    bool info_valid = false;
    uint32_t info = 0;
};

class DirectAccessUnit final : public CommandSet {
public:
    static constexpr size_t INQUIRY_LENGTH = 36;
    static constexpr size_t FIXED_SENSE_LENGTH = 18;
    static constexpr size_t MAX_REPLY = 264;
    static constexpr Nanos REQ_DELAY = 1000;  // between data REQs when the link bit asks for it

    DirectAccessUnit(const DiskConfig& config, DiskMedium& medium);

    // CDB bytes for an opcode: 6, 10 or 12; 1 for the reserved and vendor groups.
    static size_t cdb_length(uint8_t opcode);
    size_t command_length(uint8_t opcode) const override { return cdb_length(opcode); }

    // Starts the command in `cdb` (cdb_length(cdb[0]) bytes) for `initiator`
    // (0-7).  `lun` is the IDENTIFY's logical unit, or -1 without IDENTIFY.
    CommandPlan start(uint8_t initiator, int lun, const uint8_t* cdb, size_t len) override;
    // Bytes [pos, pos + n) of the current data phase.  Outside the plan's
    // length nothing is read (zeros) or written.
    void read_data(uint64_t pos, uint8_t* out, size_t n) override;
    void write_data(uint64_t pos, const uint8_t* in, size_t n) override;
    // Ends the current command: its status byte.
    int finish() override;
    // Ends the current command in CHECK CONDITION with this sense (a parity
    // error or INITIATOR DETECTED ERROR seen by the target); finish() then
    // returns CHECK CONDITION.
    void fail(uint8_t key, uint8_t asc, uint8_t ascq) override;
    // Starts a command that is not executed but ends in CHECK CONDITION with
    // this sense (its CDB arrived with bad parity).
    CommandPlan refuse(uint8_t initiator, uint8_t key, uint8_t asc, uint8_t ascq) override;
    // Drops the current command without status (ABORT, a reset, bus free).
    void drop() override;
    // Power-on, bus reset or BUS DEVICE RESET: sense is cleared and, with the
    // unit-attention knob, every initiator has a unit attention pending.
    void reset() override;

    bool busy() const override { return active_; }
    const Sense& sense(uint8_t initiator) const { return sense_[initiator & 7]; }
    bool unit_attention_pending(uint8_t initiator) const { return attention_[initiator & 7]; }

private:
    CommandPlan check(uint8_t key, uint8_t asc, uint8_t ascq);
    // MEDIUM ERROR with this ASC, VALID set and the block the medium
    // failed at in the information field.
    void medium_check(uint8_t asc);
    CommandPlan reply(size_t length);
    CommandPlan inquiry(const uint8_t* cdb, bool lun_ok);
    CommandPlan request_sense(const uint8_t* cdb, bool lun_ok);
    CommandPlan read_capacity(const uint8_t* cdb);
    // A read or write; `paced` when the link bit asks for REQ_DELAY.
    CommandPlan media(bool write, uint64_t lba, uint64_t blocks, bool paced);

    const DiskConfig& config_;
    DiskMedium& medium_;
    std::array<Sense, 8> sense_{};
    std::array<bool, 8> attention_{};

    bool active_ = false;
    uint8_t initiator_ = 0;
    uint8_t opcode_ = 0;
    CommandPlan plan_;
    uint8_t status_ = scsi::GOOD;
    uint64_t media_offset_ = 0;  // byte address of the first block of a read or write
    bool medium_failed_ = false;
    std::array<uint8_t, MAX_REPLY> reply_{};
    // A write's data is gathered a block at a time and each block goes to the
    // medium once, whole: a block still partial when the command ends (an
    // abort, a reset, a disconnect that never returns, a data phase cut
    // short) is never written, as a real disk commits only whole blocks.
    void commit_block();
    std::vector<uint8_t> block_;
    uint64_t block_pos_ = 0;  // where in the data phase block_ starts
    size_t block_fill_ = 0;   // bytes of block_ received (0: none pending)
};

}  // namespace emu

#endif
