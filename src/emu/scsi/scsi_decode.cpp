/*
 * Turns raw SCSI bytes into readable text: commands, messages, status and sense data. Small lookup
 * tables give names, and the describing functions combine those names with fields cut out of the
 * bytes. The append functions write onto a caller's string, so a trace line can be built up
 * without temporaries, and the string-returning forms for commands, messages and hex wrap them.
 * Lengths are checked before bytes are read, and input that is cut short is reported in the text.
 * The code keeps no mutable state between calls.
 */
#include "emu/scsi/scsi_decode.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace emu {

// Masks to the low four bits, so a caller may pass the whole sense byte with its flag bits still
// set, as describe_sense does.
const char* sense_key_name(uint8_t key) {
    switch (key & 0x0F) {
    case 0x0: return "NO SENSE";
    case 0x1: return "RECOVERED ERROR";
    case 0x2: return "NOT READY";
    case 0x3: return "MEDIUM ERROR";
    case 0x4: return "HARDWARE ERROR";
    case 0x5: return "ILLEGAL REQUEST";
    case 0x6: return "UNIT ATTENTION";
    case 0x7: return "DATA PROTECT";
    case 0x8: return "BLANK CHECK";
    case 0xB: return "ABORTED COMMAND";
    case 0xD: return "VOLUME OVERFLOW";
    case 0xE: return "MISCOMPARE";
    default: return "RESERVED";
    }
}

const char* opcode_name(uint8_t op) {
    switch (op) {
    case 0x00: return "TEST UNIT READY";
    case 0x03: return "REQUEST SENSE";
    case 0x08: return "READ(6)";
    case 0x0A: return "WRITE(6)";
    case 0x12: return "INQUIRY";
    case 0x25: return "READ CAPACITY(10)";
    case 0x28: return "READ(10)";
    case 0x2A: return "WRITE(10)";
    default: return nullptr;
    }
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    // The first vsnprintf uses up ap, so the second pass needs its own copy of the arguments.
    va_copy(again, ap);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string out;
    // n leaves out the terminator: 255 characters still fit in small, while 256 take the second
    // pass. An empty result or an encoding error (n negative) returns an empty string.
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        // One byte more than the text, because vsnprintf writes a terminator; the resize after it
        // drops that byte again.
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

namespace {
constexpr char HEX[] = "0123456789ABCDEF";
}  // namespace

void append_hex(std::string& s, uint8_t b) {
    s += HEX[b >> 4];
    s += HEX[b & 0x0F];
}

namespace {
// " XX" for each byte value, four bytes apiece.
struct HexTriples {
    // Four bytes, not three, so that a copy has a fixed power-of-two size; the fourth is padding
    // that the next copy overwrites.
    char text[256][4];
    constexpr HexTriples() : text{} {
        for (int v = 0; v < 256; ++v) {
            text[v][0] = ' ';
            text[v][1] = HEX[v >> 4];
            text[v][2] = HEX[v & 0x0F];
            text[v][3] = ' ';
        }
    }
};
constexpr HexTriples HEX_TRIPLES;
}  // namespace

// Works in chunks through a stack buffer. Each copy writes four bytes but advances three, so the
// buffer needs one spare byte for the last copy's padding.
void append_hex_bytes(std::string& s, const uint8_t* b, size_t n) {
    char buf[3 * 64 + 1];  // " XX" per byte, up to 64 bytes at a time
    size_t skip = 1;       // no space before the first byte
    while (n) {
        const size_t k = n < 64 ? n : 64;
        char* p = buf;
        for (size_t i = 0; i < k; ++i, p += 3) std::memcpy(p, HEX_TRIPLES.text[b[i]], 4);
        // For 08 00 the buffer holds " 08 00 " and p stands at 6; skipping 1 appends the five
        // characters "08 00". Later chunks keep their leading space as the separator from the
        // chunk before.
        s.append(buf + skip, static_cast<size_t>(p - buf) - skip);
        skip = 0;
        b += k;
        n -= k;
    }
}

// Writes no terminator; the returned end gives the length. For two bytes it returns out + 5 but
// has touched out[5] too, so the room must cover that extra space.
char* put_hex_bytes(char* out, const uint8_t* b, size_t n) {
    if (n == 0) return out;
    out[0] = HEX[b[0] >> 4];
    out[1] = HEX[b[0] & 0x0F];
    char* p = out + 2;
    // " XX " apiece: the last space is the next one's, or one past the end.
    for (size_t i = 1; i < n; ++i, p += 3) std::memcpy(p, HEX_TRIPLES.text[b[i]], 4);
    return p;
}

char* put_decimal(char* out, uint64_t v) {
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits. They are produced
    // lowest first, hence filled from the end.
    char digits[20];
    char* p = digits + sizeof digits;
    // Tests after the first digit, so that 0 gives "0" and not nothing.
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    const size_t k = static_cast<size_t>(digits + sizeof digits - p);
    std::memcpy(out, p, k);
    return out + k;
}

std::string hex_bytes(const uint8_t* b, size_t n) {
    std::string s;
    s.reserve(n * 3);
    append_hex_bytes(s, b, n);
    return s;
}

void append_decimal(std::string& s, uint64_t v) {
    char digits[20];
    s.append(digits, static_cast<size_t>(put_decimal(digits, v) - digits));
}

namespace {

void append_upper_hex(std::string& s, uint32_t v) {  // %X
    // Eight nibbles cover 32 bits. They come out lowest first and are appended in reverse, without
    // leading zeros.
    char digits[8];
    size_t n = 0;
    do {
        digits[n++] = HEX[v & 0x0F];
        v >>= 4;
    } while (v);
    while (n) s += digits[--n];
}

}  // namespace

// The top three bits choose the length: 0x12 is in group 0, 6 bytes; 0x28 is in group 1, 10 bytes.
size_t cdb_length(uint8_t opcode) {
    switch (group_code(opcode)) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 5: return 12;
    default: return 0;
    }
}

const char* message_name(uint8_t code) {
    switch (code) {
    case 0x00: return "COMMAND COMPLETE";
    case 0x02: return "SAVE DATA POINTER";
    case 0x03: return "RESTORE POINTERS";
    case 0x04: return "DISCONNECT";
    case 0x05: return "INITIATOR DETECTED ERROR";
    case 0x06: return "ABORT";
    case 0x07: return "MESSAGE REJECT";
    case 0x08: return "NO OPERATION";
    case 0x09: return "MESSAGE PARITY ERROR";
    case 0x0A: return "LINKED COMMAND COMPLETE";
    case 0x0B: return "LINKED COMMAND COMPLETE (WITH FLAG)";
    case 0x0C: return "BUS DEVICE RESET";
    default: return nullptr;
    }
}

std::string message_label(uint8_t b) {
    if (b & 0x80) return format("IDENTIFY %02X", b);
    const char* name = message_name(b);
    return name ? format("%s (%02X)", name, b) : format("message %02X", b);
}

std::string describe_messages(const uint8_t* b, size_t n) {
    std::string out;
    append_messages(out, b, n);
    return out;
}

// Walks the bytes as a run of messages, each branch moving i past the whole message so the next
// starts at the right byte. An incomplete extended message ends the walk, since its end is
// unknown.
void append_messages(std::string& out, const uint8_t* b, size_t n) {
    size_t i = 0;
    while (i < n) {
        if (i) out += "; ";
        const uint8_t m = b[i];
        if (m & 0x80) {
            out += "IDENTIFY LUN ";
            out += static_cast<char>('0' + (m & 7));
            out += (m & 0x40) ? ", disconnect allowed" : ", no disconnect";
            ++i;
        } else if (m == 0x01) {
            if (i + 2 >= n) {
                out += "EXTENDED MESSAGE (incomplete)";
                break;
            }
            // The length counts the code byte and its arguments but not the first two bytes, so
            // the message takes 2 + len: 01 03 01 19 08 has length 3 and takes 5.
            const size_t len = b[i + 1];
            const uint8_t code = b[i + 2];
            if (len == 0 || i + 2 + len > n) {
                out += format("EXTENDED MESSAGE code %02X length %zu (incomplete)", code, len);
                break;
            }
            // The exact length also guarantees that the argument bytes read here lie within n.
            if (code == 0x01 && len == 3) {
                const uint8_t p = b[i + 3], o = b[i + 4];
                out += "SDTR period factor ";
                append_decimal(out, p);
                out += " (";
                // The factor counts in units of 4 ns: 25 gives 100 ns.
                append_decimal(out, p * 4u);
                out += " ns) offset ";
                append_decimal(out, o);
                if (!o) out += " (asynchronous)";
            } else if (code == 0x03 && len == 2) {
                // The exponent is a power of two over 8 bits: 0 gives 8, 1 gives 16, 2 gives 32.
                out += format("WDTR width %u bits", 8u << (b[i + 3] & 3));
            } else {
                out += format("EXTENDED MESSAGE code %02X length %zu", code, len);
            }
            i += 2 + len;
        } else if (m >= 0x20 && m <= 0x2F) {
            if (i + 1 < n) out += format("TWO-BYTE MESSAGE %02X %02X", m, b[i + 1]);
            else out += format("TWO-BYTE MESSAGE %02X (incomplete)", m);
            // If the second byte is absent this steps past n, which ends the loop.
            i += 2;
        } else {
            const char* name = message_name(m);
            if (name) out += name;
            else out += format("MESSAGE %02X (unknown)", m);
            ++i;
        }
    }
}

std::string describe_cdb(const uint8_t* c, size_t n) {
    std::string out;
    append_cdb(out, c, n);
    return out;
}

void append_cdb(std::string& out, const uint8_t* c, size_t n) {
    if (n == 0) {
        out += "empty CDB";
        return;
    }
    const uint8_t op = c[0];
    const char* name = opcode_name(op);
    if (name) out += name;
    else out += format("opcode %02X (group %d)", op, group_code(op));
    const size_t standard = cdb_length(op);
    const size_t need = standard ? standard : 6;  // reserved and vendor groups: shown as 6 bytes
    // Must come before the field reads below: they index up to c[8] for the 10-byte commands and
    // rely on need bytes being there.
    if (n < need) {
        out += format(" (short CDB: %zu of %zu bytes)", n, need);
        return;
    }
    out += " LUN ";
    // The LUN is the top three bits of byte 1: 0x20 gives LUN 1.
    out += static_cast<char>('0' + (c[1] >> 5));
    const auto lba_blocks = [&out](uint32_t lba, uint32_t blocks) {
        out += " LBA ";
        append_decimal(out, lba);
        out += " (0x";
        append_upper_hex(out, lba);
        out += ") blocks ";
        append_decimal(out, blocks);
    };
    switch (op) {
    case 0x08:
    // The address has 21 bits, its top five sharing byte 1 with the LUN. A count of 0 means 256
    // blocks: 08 01 00 00 00 shows LBA 65536, blocks 256.
    case 0x0A: lba_blocks((static_cast<uint32_t>(c[1] & 0x1F) << 16) | (c[2] << 8) | c[3], c[4] ? c[4] : 256); break;
    case 0x03:
    case 0x12:
        out += " allocation length ";
        append_decimal(out, c[4]);
        break;
    case 0x28:
    case 0x2A:
        // Here a count of 0 is shown as 0, unlike the 6-byte forms. The cast keeps the top byte's
        // shift out of the sign bit.
        lba_blocks((static_cast<uint32_t>(c[2]) << 24) | (c[3] << 16) | (c[4] << 8) | c[5], (c[7] << 8) | c[8]);
        break;
    default: break;
    }
    out += " control ";
    append_hex(out, c[need - 1]);
    if (n > need) out += format(" (+%zu bytes)", n - need);
}

std::string describe_status(uint8_t s) {
    switch (s) {
    case 0x00: return "GOOD";
    case 0x02: return "CHECK CONDITION";
    case 0x04: return "CONDITION MET";
    case 0x08: return "BUSY";
    case 0x10: return "INTERMEDIATE";
    case 0x14: return "INTERMEDIATE-CONDITION MET";
    case 0x18: return "RESERVATION CONFLICT";
    case 0x22: return "COMMAND TERMINATED";
    case 0x28: return "QUEUE FULL";
    default: return format("status %02X (reserved)", s);
    }
}

// The key needs byte 2, and the additional codes need bytes 12 and 13, so shorter data shows the
// key alone.
std::string describe_sense(const uint8_t* s, size_t n) {
    if (n < 3) return "sense too short";
    std::string out = format("key %X %s", s[2] & 0x0F, sense_key_name(s[2]));
    if (n >= 14) out += format(", ASC/ASCQ %02X/%02X", s[12], s[13]);
    return out;
}

}  // namespace emu
