#include "emu/scsi/bus_trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>

namespace emu {

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

constexpr char HEX[] = "0123456789ABCDEF";

void append_hex(std::string& s, uint8_t b) {
    s += HEX[b >> 4];
    s += HEX[b & 0x0F];
}

std::string hex_bytes(const uint8_t* b, size_t n) {
    std::string s;
    s.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        append_hex(s, b[i]);
    }
    return s;
}

// "%12.3f us  " of t / 1000.0, in integers: t is a whole number of
// nanoseconds, so the three decimals are exact.
size_t format_stamp(Nanos t, char* out) {
    char digits[24];
    size_t n = 0;
    Nanos us = t / 1000;
    const unsigned frac = static_cast<unsigned>(t % 1000);
    do {
        digits[n++] = static_cast<char>('0' + us % 10);
        us /= 10;
    } while (us);
    size_t k = 0;
    for (size_t pad = n + 4; pad < 12; ++pad) out[k++] = ' ';
    while (n) out[k++] = digits[--n];
    out[k++] = '.';
    out[k++] = static_cast<char>('0' + frac / 100);
    out[k++] = static_cast<char>('0' + frac / 10 % 10);
    out[k++] = static_cast<char>('0' + frac % 10);
    for (const char* u = " us  "; *u; ++u) out[k++] = *u;
    return k;
}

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

size_t cdb_length(uint8_t op) {
    switch (op >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 5: return 12;
    default: return 6;
    }
}

}  // namespace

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

std::string describe_messages(const uint8_t* b, size_t n) {
    std::string out;
    size_t i = 0;
    while (i < n) {
        if (!out.empty()) out += "; ";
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
            const size_t len = b[i + 1];
            const uint8_t code = b[i + 2];
            if (len == 0 || i + 2 + len > n) {
                out += format("EXTENDED MESSAGE code %02X length %zu (incomplete)", code, len);
                break;
            }
            if (code == 0x01 && len == 3) {
                const uint8_t p = b[i + 3], o = b[i + 4];
                out += format("SDTR period factor %u (%u ns) offset %u%s", p, p * 4u, o,
                              o ? "" : " (asynchronous)");
            } else if (code == 0x03 && len == 2) {
                out += format("WDTR width %u bits", 8u << (b[i + 3] & 3));
            } else {
                out += format("EXTENDED MESSAGE code %02X length %zu", code, len);
            }
            i += 2 + len;
        } else if (m >= 0x20 && m <= 0x2F) {
            if (i + 1 < n) out += format("TWO-BYTE MESSAGE %02X %02X", m, b[i + 1]);
            else out += format("TWO-BYTE MESSAGE %02X (incomplete)", m);
            i += 2;
        } else {
            const char* name = message_name(m);
            out += name ? std::string(name) : format("MESSAGE %02X (unknown)", m);
            ++i;
        }
    }
    return out;
}

std::string describe_cdb(const uint8_t* c, size_t n) {
    if (n == 0) return "empty CDB";
    const uint8_t op = c[0];
    const char* name = opcode_name(op);
    std::string out = name ? name : format("opcode %02X (group %d)", op, op >> 5);
    const size_t need = cdb_length(op);
    if (n < need) return out + format(" (short CDB: %zu of %zu bytes)", n, need);
    out += format(" LUN %d", c[1] >> 5);
    switch (op) {
    case 0x08:
    case 0x0A: {
        const uint32_t lba = (static_cast<uint32_t>(c[1] & 0x1F) << 16) | (c[2] << 8) | c[3];
        out += format(" LBA %" PRIu32 " (0x%" PRIX32 ") blocks %d", lba, lba, c[4] ? c[4] : 256);
        break;
    }
    case 0x03:
    case 0x12:
        out += format(" allocation length %d", c[4]);
        break;
    case 0x28:
    case 0x2A: {
        const uint32_t lba = (static_cast<uint32_t>(c[2]) << 24) | (c[3] << 16) | (c[4] << 8) | c[5];
        out += format(" LBA %" PRIu32 " (0x%" PRIX32 ") blocks %d", lba, lba, (c[7] << 8) | c[8]);
        break;
    }
    default: break;
    }
    out += format(" control %02X", c[need - 1]);
    if (n > need) out += format(" (+%zu bytes)", n - need);
    return out;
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

std::string describe_sense(const uint8_t* s, size_t n) {
    if (n < 3) return "sense too short";
    std::string out = format("key %X %s", s[2] & 0x0F, sense_key_name(s[2]));
    if (n >= 14) out += format(", ASC/ASCQ %02X/%02X", s[12], s[13]);
    return out;
}

// ---------------------------------------------------------------- trace ---

BusTrace::BusTrace(Sink sink) : sink_(std::move(sink)) { rec_.bytes.reserve(KEPT); }

BusTrace::BusTrace(std::FILE* file)
    : BusTrace([file](const std::string& line) {
          if (!file) return;
          std::fputs(line.c_str(), file);
          std::fputc('\n', file);
      }) {}

BusTrace::BusTrace(BufferedFileWriter& out) : out_(&out) { rec_.bytes.reserve(KEPT); }

BusTrace::~BusTrace() { flush(); }

std::string BusTrace::stamp(Nanos t, const std::string& text) {
    char buf[40];
    std::string line(buf, format_stamp(t, buf));
    return line + text;
}

void BusTrace::emit(Nanos t, const std::string& text) {
    if (out_) {
        char buf[40];
        out_->write(std::string_view(buf, format_stamp(t, buf)));
        out_->write(text);
        out_->put('\n');
    } else if (sink_) {
        sink_(stamp(t, text));
    }
}

void BusTrace::flush() { close_phase(); }

void BusTrace::note(Nanos t, const std::string& text) {
    close_phase();
    emit(t, text);
}

void BusTrace::open_phase(Nanos t, Phase p) {
    close_phase();
    rec_ = PhaseRecord{};
    rec_.open = true;
    rec_.phase = p;
    rec_.start = t;
}

void BusTrace::close_phase() {
    if (!rec_.open) return;
    PhaseRecord r = std::move(rec_);
    rec_ = PhaseRecord{};
    std::string text = phase_name(r.phase);
    const uint8_t* b = r.bytes.data();
    const size_t kept = r.bytes.size();
    if (r.total == 0) {
        text += "  no bytes";
    } else if (is_data_phase(r.phase)) {
        text += "  " + std::to_string(r.total) + " bytes  " + hex_bytes(b, std::min<size_t>(kept, 16));
        if (r.total > 16) text += " ...";
        if (r.phase == Phase::DataIn && have_opcode_ && last_opcode_ == 0x03)
            text += "  sense: " + describe_sense(b, kept);
    } else {
        text += "  " + hex_bytes(b, kept);
        if (r.total > kept) text += format(" ... (%zu bytes)", r.total);
        text += "  ";
        switch (r.phase) {
        case Phase::Command:
            text += describe_cdb(b, kept);
            last_opcode_ = b[0];
            have_opcode_ = true;
            break;
        case Phase::Status:
            text += describe_status(b[0]);
            break;
        default:
            text += describe_messages(b, kept);
            break;
        }
    }
    if (r.synchronous) text += "  [synchronous]";
    if (r.bad_parity != SIZE_MAX) text += format("  [bad parity at byte %zu]", r.bad_parity);
    if (r.lost) text += format("  [%zu lost by the receiver]", r.lost);
    if (r.mislatched) text += format("  [%zu mis-latched]", r.mislatched);
    if (r.aborted) text += "  [cut short]";
    for (const std::string& note : notes_) text += "  [" + note + "]";
    notes_.clear();
    emit(r.start, text);
}

void BusTrace::lines_changed(Nanos t, const BusLines& now, const BusLines& before) {
    if (now.has(sig::RST) && !before.has(sig::RST)) {
        close_phase();
        emit(t, "RESET");
        arbitrating_ = selecting_ = connected_ = false;
        arbitration_winner_ = -1;
        return;
    }
    if (now.has(sig::RST)) return;

    if (is_bus_free(now) && !is_bus_free(before)) {
        close_phase();
        if (selecting_) emit(t, "SELECTION NOT ANSWERED");
        emit(t, "BUS FREE");
        arbitrating_ = selecting_ = connected_ = false;
        arbitration_winner_ = -1;
        return;
    }
    // Arbitration: BSY out of bus free, the contenders' ID bits, then SEL.
    if (is_bus_free(before) && now.has(sig::BSY) && !now.has(sig::SEL)) {
        arbitrating_ = true;
        arbitration_start_ = t;
        contenders_ = now.data;
    } else if (arbitrating_ && !now.has(sig::SEL)) {
        contenders_ |= now.data;
    }
    if (arbitrating_ && now.has(sig::SEL | sig::BSY) && !before.has(sig::SEL)) {
        arbitrating_ = false;
        std::string ids;
        for (int id = BUS_IDS - 1; id >= 0; --id)
            if (contenders_ & id_bit(id)) {
                ids += ' ';
                ids += static_cast<char>('0' + id);
            }
        emit(arbitration_start_, "ARBITRATION  ID" + std::string(ids.size() > 2 ? "s" : "") + ids);
        for (int id = BUS_IDS - 1; id >= 0; --id)
            if (now.data & id_bit(id)) {
                arbitration_winner_ = id;
                break;
            }
        emit(t, arbitration_winner_ >= 0 ? "ARBITRATION WON  ID " + std::string(1, static_cast<char>('0' + arbitration_winner_))
                                         : std::string("ARBITRATION WON  ID -1"));
    }
    // Selection / reselection: SEL with BSY released.
    const bool sel_phase = now.has(sig::SEL) && !now.has(sig::BSY);
    const bool was_sel_phase = before.has(sig::SEL) && !before.has(sig::BSY);
    if (sel_phase && (!was_sel_phase || now.data != before.data) && !selecting_) {
        close_phase();
        selecting_ = true;
        const int other = arbitration_winner_ >= 0 ? other_id(now.data, arbitration_winner_) : -1;
        std::string who;
        if (other >= 0) {
            who = {static_cast<char>('0' + arbitration_winner_), ' ', '-', '>', ' ', static_cast<char>('0' + other)};
        } else {
            who = "IDs ";
            append_hex(who, now.data);
        }
        if (now.has(sig::IO)) emit(t, "RESELECTION  " + who);
        else emit(t, std::string(now.has(sig::ATN) ? "SELECTION WITH ATN  " : "SELECTION WITHOUT ATN  ") + who);
        return;
    }
    if (selecting_ && now.has(sig::BSY)) {
        selecting_ = false;
        connected_ = true;
    }
    if (connected_ && now.has(sig::ATN) != before.has(sig::ATN)) {
        std::string note = now.has(sig::ATN) ? "ATN raised" : "ATN dropped";
        if (rec_.open) notes_.push_back(note);
        else emit(t, note);
    }
    // An information phase starts with REQ in it.
    if (now.has(sig::REQ | sig::BSY) && !before.has(sig::REQ)) {
        const uint8_t bits = phase_bits(now.signals);
        if (bits != 4 && bits != 5) {
            const Phase p = static_cast<Phase>(bits);
            connected_ = true;
            if (!rec_.open || rec_.phase != p) open_phase(t, p);
        }
    }
}

void BusTrace::chunk(const TransferResult& r, const uint8_t* data, size_t n, size_t bad_parity) {
    if (!rec_.open || rec_.phase != r.phase) open_phase(r.started, r.phase);
    const size_t room = KEPT - std::min(KEPT, rec_.bytes.size());
    rec_.bytes.insert(rec_.bytes.end(), data, data + std::min(room, n));
    if (bad_parity != SIZE_MAX && rec_.bad_parity == SIZE_MAX) rec_.bad_parity = rec_.total + bad_parity;
    rec_.total += n;
    rec_.synchronous |= r.synchronous;
    rec_.lost += r.lost;
    rec_.mislatched += r.mislatched;
    rec_.aborted |= r.aborted;
}

}  // namespace emu
