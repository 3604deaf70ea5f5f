// iscsi_pdu.h - iSCSI protocol data units (RFC 7143) as the portal reads and
// writes them.
//
//   Pdu          one PDU: the 48-byte basic header segment, the additional
//                header segments and the data segment, with accessors for
//                the header's fields.
//   PduReader    cuts a byte stream into PDUs.  It checks what framing can
//                check (the digests when they are on, the data segment
//                against the length the receiver declared) and holds at most
//                one PDU: the memory it takes is bounded by the header, the
//                AHS limit and the data segment limit, whatever arrives.
//   crc32c()     the CRC of the digests (Castagnoli polynomial, reflected).
//   TextKeys     the key=value pairs of a login or text data segment.
#ifndef EMU_ISCSI_PDU_H
#define EMU_ISCSI_PDU_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace emu {

namespace iscsi {

// Opcodes, initiator to target.
constexpr uint8_t NOP_OUT = 0x00;
constexpr uint8_t SCSI_COMMAND = 0x01;
constexpr uint8_t TASK_MANAGEMENT = 0x02;
constexpr uint8_t LOGIN_REQUEST = 0x03;
constexpr uint8_t TEXT_REQUEST = 0x04;
constexpr uint8_t DATA_OUT = 0x05;
constexpr uint8_t LOGOUT_REQUEST = 0x06;
constexpr uint8_t SNACK = 0x10;
// Target to initiator.
constexpr uint8_t NOP_IN = 0x20;
constexpr uint8_t SCSI_RESPONSE = 0x21;
constexpr uint8_t TASK_RESPONSE = 0x22;
constexpr uint8_t LOGIN_RESPONSE = 0x23;
constexpr uint8_t TEXT_RESPONSE = 0x24;
constexpr uint8_t DATA_IN = 0x25;
constexpr uint8_t LOGOUT_RESPONSE = 0x26;
constexpr uint8_t R2T = 0x31;
constexpr uint8_t ASYNC_MESSAGE = 0x32;
constexpr uint8_t REJECT = 0x3F;

constexpr uint8_t IMMEDIATE = 0x40;  // byte 0
constexpr uint8_t FINAL = 0x80;      // byte 1

// Reject reasons.
constexpr uint8_t REJECT_DATA_DIGEST = 0x02;
constexpr uint8_t REJECT_PROTOCOL_ERROR = 0x04;
constexpr uint8_t REJECT_NOT_SUPPORTED = 0x05;
constexpr uint8_t REJECT_INVALID_FIELD = 0x09;

constexpr uint32_t RESERVED_TAG = 0xFFFFFFFF;
constexpr size_t BHS = 48;

}  // namespace iscsi

// CRC32C of `n` bytes, continuing from `crc` (0 for a new one).
uint32_t crc32c(const uint8_t* data, size_t n, uint32_t crc = 0);

struct Pdu {
    std::array<uint8_t, iscsi::BHS> bhs{};
    std::vector<uint8_t> ahs;
    std::vector<uint8_t> data;

    uint8_t opcode() const { return bhs[0] & 0x3F; }
    bool immediate() const { return (bhs[0] & iscsi::IMMEDIATE) != 0; }
    bool final() const { return (bhs[1] & iscsi::FINAL) != 0; }
    uint32_t u32(size_t at) const {
        return static_cast<uint32_t>(bhs[at]) << 24 | static_cast<uint32_t>(bhs[at + 1]) << 16 |
               static_cast<uint32_t>(bhs[at + 2]) << 8 | bhs[at + 3];
    }
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(bhs[at] << 8 | bhs[at + 1]); }
    void set_u32(size_t at, uint32_t v) {
        bhs[at] = static_cast<uint8_t>(v >> 24);
        bhs[at + 1] = static_cast<uint8_t>(v >> 16);
        bhs[at + 2] = static_cast<uint8_t>(v >> 8);
        bhs[at + 3] = static_cast<uint8_t>(v);
    }
    void set_u16(size_t at, uint16_t v) {
        bhs[at] = static_cast<uint8_t>(v >> 8);
        bhs[at + 1] = static_cast<uint8_t>(v);
    }
    uint32_t task_tag() const { return u32(16); }
    uint64_t lun_field() const { return static_cast<uint64_t>(u32(8)) << 32 | u32(12); }
    void set_lun_field(uint64_t v) {
        set_u32(8, static_cast<uint32_t>(v >> 32));
        set_u32(12, static_cast<uint32_t>(v));
    }
    // The LUN of the common single-level form (peripheral device addressing).
    int lun() const { return (bhs[8] & 0xC0) == 0 ? bhs[9] : -1; }

    // A target PDU with its opcode and the final bit.
    static Pdu make(uint8_t opcode, bool final = true);
    // The PDU on the wire: header (and its digest), data padded to four
    // bytes (and its digest).
    void serialize(std::vector<uint8_t>& out, bool header_digest, bool data_digest) const;
};

// The LUN field of a single-level LUN.
uint64_t lun_field_of(int lun);

class PduReader {
public:
    enum class Status : uint8_t {
        need_more,  // nothing complete yet
        ready,      // take() has a PDU
        error,      // the stream is unusable; error() says why
    };
    static constexpr size_t MAX_AHS = 1024;

    // The limits in force for the next PDU.
    void set_digests(bool header, bool data) {
        header_digest_ = header;
        data_digest_ = data;
    }
    void set_max_data(size_t bytes) { max_data_ = bytes; }
    size_t max_data() const { return max_data_; }

    // Takes up to `n` bytes; *used says how many (the rest belong to a
    // later PDU and must be given again after take()).
    Status feed(const uint8_t* bytes, size_t n, size_t* used);
    Pdu take();
    const std::string& error() const { return error_; }
    // Bytes of a PDU that has begun and not ended.
    bool partial() const { return stage_ != Stage::header || got_ != 0; }
    // The header of the PDU being read (valid once its 48 bytes are in).
    const Pdu& current() const { return pdu_; }

private:
    enum class Stage : uint8_t { header, header_digest, ahs, data, data_digest, done };
    void after_header();
    void after_ahs();
    Status fail(std::string why);

    bool header_digest_ = false;
    bool data_digest_ = false;
    size_t max_data_ = 8192;
    Stage stage_ = Stage::header;
    size_t got_ = 0;     // bytes of the current stage so far
    size_t padded_ = 0;  // the data segment with its padding
    std::array<uint8_t, 4> digest_{};
    Pdu pdu_;
    std::string error_;
};

// key=value pairs, each ended by a NUL, in order.
class TextKeys {
public:
    static constexpr size_t MAX_KEYS = 128;
    // False when the segment is not a list of key=value pairs.
    bool parse(const uint8_t* data, size_t n);
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
    const std::string* find(std::string_view key) const;
    void add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
    std::vector<uint8_t> encode() const;

private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace emu

#endif
