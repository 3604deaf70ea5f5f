#include "emu/devices/disk/disk_commands.h"

#include <algorithm>
#include <cstring>

#include "emu/scsi/scsi_decode.h"
#include "emu/scsi/scsi_defs.h"

namespace emu {

namespace {

// The commands on which the link bit asks for a delay between data REQs.
bool delays_reqs_on_link(uint8_t opcode) {
    return opcode == scsi::READ_6 || opcode == scsi::WRITE_6 || opcode == scsi::READ_10 || opcode == scsi::WRITE_10;
}

void put_padded(uint8_t* dst, size_t width, const char* text) {
    const size_t len = std::min(width, std::strlen(text));
    std::memcpy(dst, text, len);
    std::memset(dst + len, ' ', width - len);
}

void put_be32(uint8_t* dst, uint32_t v) {
    dst[0] = static_cast<uint8_t>(v >> 24);
    dst[1] = static_cast<uint8_t>(v >> 16);
    dst[2] = static_cast<uint8_t>(v >> 8);
    dst[3] = static_cast<uint8_t>(v);
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

DirectAccessUnit::DirectAccessUnit(const DiskConfig& config, DiskMedium& medium)
    : config_(config), medium_(medium), block_(medium.block_size()) {
    reset();
}

size_t DirectAccessUnit::cdb_length(uint8_t opcode) {
    const size_t n = emu::cdb_length(opcode);
    return n ? n : 1;  // a reserved or vendor group: the opcode byte alone, then INVALID COMMAND OPERATION CODE
}

void DirectAccessUnit::reset() {
    active_ = false;
    block_fill_ = 0;
    sense_.fill(Sense{});
    attention_.fill(config_.faults.unit_attention);
}

CommandPlan DirectAccessUnit::check(uint8_t key, uint8_t asc, uint8_t ascq) {
    Sense& s = sense_[initiator_];
    s = Sense{};
    s.key = key;
    s.asc = asc;
    s.ascq = ascq;
    status_ = scsi::CHECK_CONDITION;
    plan_ = CommandPlan{};
    return plan_;
}

CommandPlan DirectAccessUnit::reply(size_t length) {
    plan_ = length ? CommandPlan{DataDirection::in, length, false} : CommandPlan{};
    return plan_;
}

CommandPlan DirectAccessUnit::start(uint8_t initiator, int lun, const uint8_t* cdb, size_t len) {
    active_ = true;
    initiator_ = initiator & 7;
    status_ = scsi::GOOD;
    medium_failed_ = false;
    media_offset_ = 0;
    block_fill_ = 0;
    plan_ = CommandPlan{};
    opcode_ = len > 0 ? cdb[0] : 0xFF;

    if (len == 0 || len < cdb_length(opcode_)) return check(scsi::ILLEGAL_REQUEST, scsi::ASC_INVALID_OPCODE, 0);
    if (lun < 0) lun = cdb_length(opcode_) > 1 ? cdb[1] >> 5 : 0;
    const bool lun_ok = lun == 0;

    // REQUEST SENSE reports what is pending; INQUIRY passes a unit attention
    // by; every other command clears the old sense first.
    if (opcode_ == scsi::REQUEST_SENSE) return request_sense(cdb, lun_ok);
    sense_[initiator_] = Sense{};
    if (opcode_ == scsi::INQUIRY) return inquiry(cdb, lun_ok);

    if (!lun_ok) return check(scsi::ILLEGAL_REQUEST, scsi::ASC_LUN_NOT_SUPPORTED, 0);
    if (attention_[initiator_]) {
        attention_[initiator_] = false;
        return check(scsi::UNIT_ATTENTION, scsi::ASC_POWER_ON_RESET, 0);
    }
    for (const ForcedCheck& f : config_.faults.forced_checks)
        if (f.opcode == opcode_) return check(f.key, f.asc, f.ascq);

    const size_t clen = cdb_length(opcode_);
    if (clen == 1) return check(scsi::ILLEGAL_REQUEST, scsi::ASC_INVALID_OPCODE, 0);
    if ((cdb[clen - 1] & scsi::CONTROL_LINK) && (config_.strict_link || !delays_reqs_on_link(opcode_)))
        return check(scsi::ILLEGAL_REQUEST, scsi::ASC_INVALID_FIELD, 0);
    const bool paced = cdb[clen - 1] & scsi::CONTROL_LINK;  // a read or write here (see above)

    switch (opcode_) {
    case scsi::TEST_UNIT_READY: return plan_;
    case scsi::READ_CAPACITY_10: return read_capacity(cdb);
    case scsi::READ_6:
    case scsi::WRITE_6: {
        const uint64_t lba = (uint64_t{cdb[1] & 0x1Fu} << 16) | (uint64_t{cdb[2]} << 8) | cdb[3];
        const uint64_t blocks = cdb[4] ? cdb[4] : 256;
        return media(opcode_ == scsi::WRITE_6, lba, blocks, paced);
    }
    case scsi::READ_10:
    case scsi::WRITE_10: {
        if (cdb[1] & 0x01) return check(scsi::ILLEGAL_REQUEST, scsi::ASC_INVALID_FIELD, 0);  // RelAdr
        const uint64_t lba = be32(cdb + 2);
        const uint64_t blocks = (uint64_t{cdb[7]} << 8) | cdb[8];
        return media(opcode_ == scsi::WRITE_10, lba, blocks, paced);
    }
    default: return check(scsi::ILLEGAL_REQUEST, scsi::ASC_INVALID_OPCODE, 0);
    }
}

CommandPlan DirectAccessUnit::inquiry(const uint8_t* cdb, bool lun_ok) {
    if ((cdb[1] & 0x01) || cdb[2] != 0) return check(scsi::ILLEGAL_REQUEST, scsi::ASC_INVALID_FIELD, 0);
    if (cdb[5] & scsi::CONTROL_LINK) return check(scsi::ILLEGAL_REQUEST, scsi::ASC_INVALID_FIELD, 0);
    uint8_t* d = reply_.data();
    std::memset(d, 0, INQUIRY_LENGTH);
    d[0] = lun_ok ? 0x00 : 0x7F;  // direct access, or no logical unit here
    d[1] = 0x00;                  // not removable
    d[2] = 0x02;                  // SCSI-2
    d[3] = 0x02;                  // response data format
    d[4] = INQUIRY_LENGTH - 5;
    d[7] = config_.faults.sdtr_reject_all ? 0x00 : 0x10;  // synchronous transfer
    put_padded(d + 8, 8, "XR71");
    put_padded(d + 16, 16, "EMULATED DISK");
    put_padded(d + 32, 4, "1.0");
    return reply(std::min<size_t>(INQUIRY_LENGTH, cdb[4]));
}

CommandPlan DirectAccessUnit::request_sense(const uint8_t* cdb, bool lun_ok) {
    if (cdb[5] & scsi::CONTROL_LINK) return check(scsi::ILLEGAL_REQUEST, scsi::ASC_INVALID_FIELD, 0);
    Sense s = sense_[initiator_];
    if (!lun_ok) {
        s = Sense{};
        s.key = scsi::ILLEGAL_REQUEST;
        s.asc = scsi::ASC_LUN_NOT_SUPPORTED;
    } else if (attention_[initiator_] && s.key == scsi::NO_SENSE) {
        attention_[initiator_] = false;
        s = Sense{};
        s.key = scsi::UNIT_ATTENTION;
        s.asc = scsi::ASC_POWER_ON_RESET;
    }
    sense_[initiator_] = Sense{};  // reported: cleared

    const size_t total = std::min<size_t>(config_.faults.sense_length, MAX_REPLY);
    uint8_t* d = reply_.data();
    std::memset(d, 0, MAX_REPLY);
    d[0] = 0x70 | (s.info_valid ? 0x80 : 0x00);
    d[2] = s.key & 0x0F;
    put_be32(d + 3, s.info);
    d[7] = static_cast<uint8_t>(total > 8 ? std::min<size_t>(total - 8, 255) : 0);
    d[12] = s.asc;
    d[13] = s.ascq;
    const size_t alloc = cdb[4] ? cdb[4] : 4;  // SCSI-2: 0 asks for 4 bytes
    return reply(std::min(total, alloc));
}

CommandPlan DirectAccessUnit::read_capacity(const uint8_t* cdb) {
    const bool pmi = cdb[8] & 0x01;
    if ((cdb[1] & 0x01) || (!pmi && be32(cdb + 2) != 0))
        return check(scsi::ILLEGAL_REQUEST, scsi::ASC_INVALID_FIELD, 0);
    uint8_t* d = reply_.data();
    put_be32(d, static_cast<uint32_t>(medium_.blocks() - 1));
    put_be32(d + 4, medium_.block_size());
    return reply(8);
}

CommandPlan DirectAccessUnit::media(bool write, uint64_t lba, uint64_t blocks, bool paced) {
    if (blocks == 0) return plan_;
    if (lba >= medium_.blocks() || blocks > medium_.blocks() - lba) {
        check(scsi::ILLEGAL_REQUEST, scsi::ASC_LBA_OUT_OF_RANGE, 0);
        Sense& s = sense_[initiator_];
        s.info_valid = true;
        s.info = static_cast<uint32_t>(std::max(lba, medium_.blocks()));
        return plan_;
    }
    if (config_.faults.skip_data) return plan_;
    media_offset_ = lba * medium_.block_size();
    plan_ = CommandPlan{write ? DataDirection::out : DataDirection::in, blocks * medium_.block_size(), true,
                        paced ? REQ_DELAY : 0};
    return plan_;
}

void DirectAccessUnit::read_data(uint64_t pos, uint8_t* out, size_t n) {
    if (plan_.direction != DataDirection::in || pos >= plan_.length) {
        std::memset(out, 0, n);
        return;
    }
    const size_t have = static_cast<size_t>(std::min<uint64_t>(n, plan_.length - pos));
    if (have < n) std::memset(out + have, 0, n - have);
    if (!plan_.media_access) {
        std::memcpy(out, reply_.data() + pos, have);
        return;
    }
    if (!medium_.read(media_offset_ + pos, out, have)) {
        std::memset(out, 0, have);
        if (!medium_failed_) {
            medium_failed_ = true;
            medium_check(scsi::ASC_UNRECOVERED_READ);
        }
    }
    const DiskFaults& f = config_.faults;
    if (f.corrupt_read && f.corrupt_offset >= pos && f.corrupt_offset - pos < have)
        out[f.corrupt_offset - pos] ^= f.corrupt_xor;
}

void DirectAccessUnit::write_data(uint64_t pos, const uint8_t* in, size_t n) {
    if (plan_.direction != DataDirection::out || !plan_.media_access || pos >= plan_.length) return;
    size_t have = static_cast<size_t>(std::min<uint64_t>(n, plan_.length - pos));
    const size_t bs = block_.size();
    while (have > 0) {
        const uint64_t start = pos - pos % bs;
        const size_t within = static_cast<size_t>(pos - start);
        if (block_fill_ == 0 && within == 0 && have >= bs) {
            // Whole blocks of the chunk go to the medium in one write.
            const size_t whole = have - have % bs;
            if (!medium_failed_ && !medium_.write(media_offset_ + start, in, whole)) {
                medium_failed_ = true;
                medium_check(scsi::ASC_WRITE_ERROR);
            }
            pos += whole;
            in += whole;
            have -= whole;
            continue;
        }
        if (block_fill_ == 0 || start != block_pos_ || within > block_fill_) {
            // A block begun afresh.  The data comes in order, so this is its
            // first byte; should the initiator go back to the middle of a
            // block, the bytes before keep what the medium holds.
            block_pos_ = start;
            if (within > 0 && !medium_.read(media_offset_ + start, block_.data(), bs))
                std::memset(block_.data(), 0, bs);
        }
        const size_t take = std::min(have, bs - within);
        std::memcpy(block_.data() + within, in, take);
        block_fill_ = within + take;
        pos += take;
        in += take;
        have -= take;
        if (block_fill_ == bs) commit_block();
    }
}

void DirectAccessUnit::commit_block() {
    block_fill_ = 0;
    // Nothing more is written after a block that failed (the rest of the
    // chunk in hand included): the sense names that block, and the blocks
    // from it on keep what they held.
    if (medium_failed_) return;
    if (!medium_.write(media_offset_ + block_pos_, block_.data(), block_.size())) {
        medium_failed_ = true;
        medium_check(scsi::ASC_WRITE_ERROR);
    }
}

void DirectAccessUnit::medium_check(uint8_t asc) {
    // The plan goes with it: the bus finishes the data phase, but nothing
    // more of it is read from or written to the medium.
    check(scsi::MEDIUM_ERROR, asc, 0);
    Sense& s = sense_[initiator_];
    s.info_valid = true;
    s.info = static_cast<uint32_t>(medium_.failed_block());  // its logical block address
}

void DirectAccessUnit::fail(uint8_t key, uint8_t asc, uint8_t ascq) {
    if (!active_) return;
    const CommandPlan keep = plan_;
    check(key, asc, ascq);
    plan_ = keep;
}

int DirectAccessUnit::finish() {
    active_ = false;
    block_fill_ = 0;  // a partial block is not written
    plan_ = CommandPlan{};
    return status_;
}

CommandPlan DirectAccessUnit::refuse(uint8_t initiator, uint8_t key, uint8_t asc, uint8_t ascq) {
    active_ = true;
    initiator_ = initiator & 7;
    medium_failed_ = false;
    return check(key, asc, ascq);
}

void DirectAccessUnit::drop() {
    active_ = false;
    block_fill_ = 0;
    plan_ = CommandPlan{};
}
}  // namespace emu
