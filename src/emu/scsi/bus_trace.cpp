#include "emu/scsi/bus_trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

namespace emu {

namespace {

// The longest time stamp: 20 digits of microseconds, the point, three
// decimals and "  us  " (BusTrace::STAMP_KEPT, the same).
constexpr size_t STAMP_MAX = 32;

// The pairs 00 to 99 end to end: the pair for v starts at 2 * v, so 37 is at offset 74, and one
// copy gives two digits.
constexpr char PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// "%12.3f us  " of t / 1000.0, in integers: t is a whole number of
// nanoseconds, so the three decimals are exact.
size_t format_stamp(Nanos t, char* out) {
    Nanos us = t / 1000;
    const unsigned frac = static_cast<unsigned>(t % 1000);
    // For t = 12,400, us is 12 and frac is 400. The blanks go in first and the digits over them
    // from the right: six blanks, 12, .400 and the unit make 17 characters, with no terminator.
    if (us < 100'000'000) [[likely]] {  // eight digits or fewer: the field's 12 columns
        std::memcpy(out, "        ", 8);
        char* p = out + 8;
        uint32_t u = static_cast<uint32_t>(us);
        while (u >= 100) {
            p -= 2;
            std::memcpy(p, PAIRS + 2 * (u % 100), 2);
            u /= 100;
        }
        // A lone digit is written by itself, as a pair from the table would show a leading zero.
        // This also writes the 0 when us is 0.
        if (u >= 10) {
            std::memcpy(p - 2, PAIRS + 2 * u, 2);
        } else {
            p[-1] = static_cast<char>('0' + u);
        }
        out[8] = '.';
        out[9] = static_cast<char>('0' + frac / 100);
        std::memcpy(out + 10, PAIRS + 2 * (frac % 100), 2);
        std::memcpy(out + 12, " us  ", 5);
        return 17;
    }
    // Nine digits or more overrun the 12 columns, as they would in printf, so nothing is padded
    // and the length varies. The digits come out lowest first, hence the filling from the end and
    // the unit spelled backwards.
    char field[STAMP_MAX];  // filled from the end
    char* p = field + sizeof field;
    for (const char* u = "  su "; *u; ++u) *--p = *u;
    unsigned f = frac;
    for (int i = 0; i < 3; ++i, f /= 10) *--p = static_cast<char>('0' + f % 10);
    *--p = '.';
    do {
        *--p = static_cast<char>('0' + us % 10);
        us /= 10;
    } while (us);
    const size_t k = static_cast<size_t>(field + sizeof field - p);
    std::memcpy(out, p, k);
    return k;
}

}  // namespace

// ---------------------------------------------------------------- trace ---

BusTrace::BusTrace(Sink sink) : sink_(std::move(sink)) {}

// With a null file the sink is still set: each line is made and then dropped.
BusTrace::BusTrace(std::FILE* file)
    : BusTrace([file](const std::string& line) {
          if (!file) return;
          std::fputs(line.c_str(), file);
          std::fputc('\n', file);
      }) {}

BusTrace::BusTrace(BufferedFileWriter& out) : out_(&out) {}

// The last phase is still written from here, so out_, or whatever the sink writes to, has to
// outlive the trace.
BusTrace::~BusTrace() { flush(); }

std::string BusTrace::stamp(Nanos t, const std::string& text) {
    char buf[STAMP_MAX];
    std::string line(buf, format_stamp(t, buf));
    return line + text;
}

// Most lines fall within 100 us of the one before: the stamp is the last
// one's (kept whole, its columns above the last two digits of microseconds
// and the unit) with those two digits and the three decimals put in.
inline size_t BusTrace::put_stamp(Nanos t, char* out) {
    const Nanos r = t - stamp_base_;
    if (r < 100'000) [[likely]] {
        const uint32_t ns = static_cast<uint32_t>(r);
        const uint32_t us = ns / 1000, frac = ns - us * 1000;
        const uint32_t hi = frac / 100;
        std::memcpy(out, stamp_, STAMP_KEPT);  // the room asked for holds a stamp of STAMP_MAX
        char* p = out + stamp_size_ - 11;      // "dd.ddd us  "
        std::memcpy(p, PAIRS + 2 * us, 2);
        p[3] = static_cast<char>('0' + hi);
        std::memcpy(p + 4, PAIRS + 2 * (frac - hi * 100), 2);
        return stamp_size_;
    }
    const size_t k = format_stamp(t, out);
    if (t >= 100'000) {  // the last two digits of microseconds are both digits
        stamp_base_ = t - t % 100'000;
        stamp_size_ = k;
        std::memcpy(stamp_, out, k);
    }
    return k;
}

// A line is made in the writer's buffer in one piece.
void BusTrace::emit(Nanos t, std::string_view text) {
    if (out_) {
        // Asking for STAMP_MAX rather than the stamp's real length lets put_stamp() copy its whole
        // kept array; the text then follows at the real length. The bytes do not count until
        // commit(), so a flush from a signal handler finds the whole line or nothing of it.
        if (char* p = out_->room(STAMP_MAX + text.size() + 1)) [[likely]] {
            size_t k = put_stamp(t, p);
            std::memcpy(p + k, text.data(), text.size());
            k += text.size();
            p[k++] = '\n';
            out_->commit(k);
            return;
        }
        // Sent in three pieces, so a signal's flush between them can leave part of a line in the
        // file.
        char buf[STAMP_MAX];  // longer than the whole buffer
        out_->write(std::string_view(buf, format_stamp(t, buf)));
        out_->write(text);
        out_->put('\n');
    } else if (sink_) {
        sink_(stamp(t, std::string(text)));
    }
}

// Leaves out_ unflushed, so the line may still sit in the writer's buffer. If the same phase goes
// on afterwards, its next REQ edge or chunk opens a new record and it gets a second line.
void BusTrace::flush() { close_phase(); }

void BusTrace::note(Nanos t, const std::string& text) {
    close_phase();
    emit(t, text);
}

void BusTrace::gap(Nanos t, uint64_t missed) {
    note(t, "gap: " + std::to_string(missed) + " changes of the lines by other copies went by unrecorded");
}

[[gnu::noinline]] void BusTrace::open_phase(Nanos t, Phase p) {
    if (!ours_) return;  // another process's exchange
    close_phase();
    rec_.open = true;
    rec_.phase = p;
    rec_.start = t;
    rec_.total = 0;
    rec_.kept = 0;
    rec_.synchronous = false;
    rec_.bad_parity = SIZE_MAX;
    rec_.lost = rec_.mislatched = 0;
    rec_.aborted = false;
}

// The fields may overlap in the word: kept = 64 sets bit 7, which is also the synchronous bit. A
// different tag proves a different phase, but an equal one proves nothing, so same_phase() goes on
// to compare everything.
uint64_t BusTrace::phase_tag(bool sense) const {
    const PhaseRecord& r = rec_;
    const uint64_t ends = r.kept ? (uint64_t{r.bytes[0]} << 8 | r.bytes[r.kept - 1]) : 0;
    return (r.total << 24) ^ (ends << 8) ^ (uint64_t{r.kept} << 1) ^ (sense ? 1 : 0) ^ (uint64_t{r.synchronous} << 7) ^
           (uint64_t{notes_.size()} << 40);
}

bool BusTrace::same_phase(const Decoded& d, uint64_t tag, bool sense) const {
    const PhaseRecord& r = rec_;
    return d.tag == tag && d.valid && d.total == r.total && d.kept == r.kept && d.sense == sense &&
           d.synchronous == r.synchronous && d.aborted == r.aborted && d.bad_parity == r.bad_parity &&
           d.lost == r.lost && d.mislatched == r.mislatched && d.note_count == notes_.size() &&
           std::equal(notes_.begin(), notes_.end(), d.notes) && std::memcmp(d.bytes, r.bytes, r.kept) == 0;
}

// Needs text_ freshly decoded from rec_, and no more than MAX_NOTES notes, as d.notes has no room
// for more.
void BusTrace::keep_phase(Decoded& d, uint64_t tag, bool sense) {
    const PhaseRecord& r = rec_;
    d.valid = true;
    d.tag = tag;
    d.total = r.total;
    d.kept = r.kept;
    d.sense = sense;
    d.synchronous = r.synchronous;
    d.aborted = r.aborted;
    d.bad_parity = r.bad_parity;
    d.lost = r.lost;
    d.mislatched = r.mislatched;
    d.note_count = notes_.size();
    std::copy(notes_.begin(), notes_.end(), d.notes);
    std::memcpy(d.bytes, r.bytes, r.kept);
    d.text = text_;
}

void BusTrace::close_phase() {
    if (!rec_.open) return;
    rec_.open = false;
    const PhaseRecord& r = rec_;
    // Data read after opcode 0x03, REQUEST SENSE, is decoded as sense data. The flag is part of
    // what is compared, because the same bytes after another opcode give another text.
    const bool sense = r.phase == Phase::DataIn && have_opcode_ && last_opcode_ == 0x03;
    // The opcode is remembered for the data phase that follows. A command phase without bytes has
    // no bytes[0] to read and leaves the earlier opcode in force.
    if (r.total != 0 && r.phase == Phase::Command) {
        last_opcode_ = r.bytes[0];
        have_opcode_ = true;
    }
    const std::string* text = &text_;
    // A phase with more notes than a Decoded can hold is decoded anew and not kept.
    if (notes_.size() <= MAX_NOTES) {
        const size_t phase = static_cast<size_t>(r.phase) & 7;
        Decoded* ways = decoded_[phase];
        Decoded* found = nullptr;
        const uint64_t tag = phase_tag(sense);
        for (size_t w = 0; w < WAYS && !found; ++w)
            if (same_phase(ways[w], tag, sense)) found = &ways[w];
        if (!found) {  // made anew, in place of the text least recently used
            decode_phase(sense);
            // Ways not used yet have used == 0 and go first. With used at 5, 9, 7 and 8, the first
            // way is replaced.
            found = ways;
            for (size_t w = 1; w < WAYS; ++w)
                if (ways[w].used < found->used) found = &ways[w];
            keep_phase(*found, tag, sense);
        }
        found->used = ++uses_;
        text = &found->text;
    } else {
        decode_phase(sense);
    }
    // Cleared after the comparison and the decoding, which both read the notes, so that they do
    // not show up on the next phase. The stamp is the phase's start, although the line is written
    // at its end.
    notes_.clear();
    emit(r.start, *text);
}

void BusTrace::decode_phase(bool sense) {
    const PhaseRecord& r = rec_;
    std::string& text = text_;
    const uint8_t* b = r.bytes;
    const size_t kept = r.kept;
    if (r.total != 0 && is_data_phase(r.phase) && !sense) {
        // The text most often made anew (data differs from phase to phase),
        // in one piece.
        char line[128];
        // The longest line fits in 128: 10 for the name, 20 for the digits, 8, 47 for sixteen
        // spaced hex bytes, 4 and 15 make 104.
        const std::string_view name = r.phase == Phase::DataIn ? "DATA IN  " : "DATA OUT  ";
        std::memcpy(line, name.data(), name.size());
        char* p = put_decimal(line + name.size(), r.total);
        std::memcpy(p, " bytes  ", 8);
        p = put_hex_bytes(p + 8, b, std::min<size_t>(kept, 16));
        if (r.total > 16) {
            std::memcpy(p, " ...", 4);
            p += 4;
        }
        if (r.synchronous) {
            std::memcpy(p, "  [synchronous]", 15);
            p += 15;
        }
        text.assign(line, static_cast<size_t>(p - line));
        // Passes false because the synchronous mark is already in the line.
        if (r.bad_parity != SIZE_MAX || r.lost || r.mislatched || r.aborted || !notes_.empty()) [[unlikely]]
            decode_marks(false);
        return;
    }
    // Phases without bytes, sense data, and command, status and message phases come this way.
    text.assign(phase_name(r.phase));
    if (r.total == 0) {
        text += "  no bytes";
    } else if (is_data_phase(r.phase)) {
        text += "  ";
        append_decimal(text, r.total);
        text += " bytes  ";
        append_hex_bytes(text, b, std::min<size_t>(kept, 16));
        if (r.total > 16) text += " ...";
        if (sense) {
            text += "  sense: ";
            text += describe_sense(b, kept);
        }
    } else {
        text += "  ";
        append_hex_bytes(text, b, kept);
        // A phase of 70 bytes shows the 64 kept and then the full count; the decoding below sees
        // just those 64.
        if (r.total > kept) {
            text += " ... (";
            append_decimal(text, r.total);
            text += " bytes)";
        }
        text += "  ";
        // b[0] is valid here: total is not 0, and chunk() keeps the first bytes it counts.
        switch (r.phase) {
        case Phase::Command: append_cdb(text, b, kept); break;
        case Phase::Status: text += describe_status(b[0]); break;
        default: append_messages(text, b, kept); break;
        }
    }
    decode_marks(r.synchronous);
}

// The marks at the end of a phase's text (the first, synchronous, if asked).
void BusTrace::decode_marks(bool synchronous) {
    const PhaseRecord& r = rec_;
    std::string& text = text_;
    if (synchronous) text += "  [synchronous]";
    // SIZE_MAX means no bad byte, as 0 is a valid index.
    if (r.bad_parity != SIZE_MAX) {
        text += "  [bad parity at byte ";
        append_decimal(text, r.bad_parity);
        text += ']';
    }
    if (r.lost) {
        text += "  [";
        append_decimal(text, r.lost);
        text += " lost by the receiver]";
    }
    if (r.mislatched) {
        text += "  [";
        append_decimal(text, r.mislatched);
        text += " mis-latched]";
    }
    if (r.aborted) text += "  [cut short]";
    for (const char* note : notes_) {
        text += "  [";
        text += note;
        text += ']';
    }
}

// Most edges are REQ and ACK (and the data and phase lines) moving while a
// target is connected: BSY stays, SEL, RST and ATN do not move.  Of those
// only a REQ that starts a new phase shows.
void BusTrace::lines_changed(Nanos t, const BusLines& now, const BusLines& before) {
    const uint16_t n = now.signals, b = before.signals;
    constexpr uint16_t FIXED = sig::RST | sig::BSY | sig::SEL | sig::ATN;
    if (settled_ && ((n ^ b) & FIXED) == 0 && (n & (sig::BSY | sig::SEL | sig::RST)) == sig::BSY) [[likely]] {
        if ((n & sig::REQ) && !(b & sig::REQ)) {
            const uint8_t bits = phase_bits(n);
            if (bits != 4 && bits != 5) {
                const Phase p = static_cast<Phase>(bits);
                if (!rec_.open || rec_.phase != p) [[unlikely]]
                    open_phase(t, p);
            }
        }
        return;
    }
    follow(t, now, before);
}

void BusTrace::emit_arbitration() {
    arbitration_pending_ = false;
    emit(arbitration_start_, arbitration_text_);
    char won[] = "ARBITRATION WON  ID -1";
    constexpr size_t digit = sizeof "ARBITRATION WON  ID " - 1;
    if (arbitration_winner_ >= 0) {
        won[digit] = static_cast<char>('0' + arbitration_winner_);
        emit(arbitration_won_at_, std::string_view(won, digit + 1));
    } else {
        emit(arbitration_won_at_, std::string_view(won, sizeof won - 1));
    }
}

[[gnu::noinline]] void BusTrace::follow(Nanos t, const BusLines now, const BusLines before) {
    follow_edge(t, now, before);
    // follow_edge() returns from several places, so settled_ is worked out here, after whichever
    // branch ran. A stale true would send later edges down the short path and lose their lines.
    settled_ = connected_ && !selecting_ && !arbitrating_;
}

inline void BusTrace::follow_edge(Nanos t, const BusLines now, const BusLines before) {
    if (now.has(sig::RST) && !before.has(sig::RST)) {
        close_phase();
        emit(t, "RESET");
        arbitrating_ = selecting_ = connected_ = false;
        arbitration_winner_ = -1;
        ours_ = !local_ids_;
        return;
    }
    if (now.has(sig::RST)) return;

    if (is_bus_free(now) && !is_bus_free(before)) {
        close_phase();
        if (ours_) {
            if (selecting_) emit(t, "SELECTION NOT ANSWERED");
            emit(t, "BUS FREE");
        }
        arbitrating_ = selecting_ = connected_ = false;
        arbitration_winner_ = -1;
        ours_ = !local_ids_;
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
        if (arbitration_for_ != contenders_) {
            std::string& text = arbitration_text_;
            text.assign("ARBITRATION  ID");
            const size_t named = text.size();
            for (int id = BUS_IDS - 1; id >= 0; --id)
                if (contenders_ & id_bit(id)) {
                    text += ' ';
                    text += static_cast<char>('0' + id);
                }
            if (text.size() - named > 2) text.insert(named, 1, 's');
            arbitration_for_ = contenders_;
        }
        for (int id = BUS_IDS - 1; id >= 0; --id)
            if (now.data & id_bit(id)) {
                arbitration_winner_ = id;
                break;
            }
        arbitration_won_at_ = t;
        // Another process's arbitration shows when it selects one of ours.
        ours_ = mine(contenders_);
        arbitration_pending_ = !ours_;
        if (ours_) emit_arbitration();
    }
    // Selection / reselection: SEL with BSY released.
    const bool sel_phase = now.has(sig::SEL) && !now.has(sig::BSY);
    const bool was_sel_phase = before.has(sig::SEL) && !before.has(sig::BSY);
    if (sel_phase && (!was_sel_phase || now.data != before.data) && !selecting_) {
        close_phase();
        selecting_ = true;
        ours_ = mine(now.data);
        if (!ours_) return;
        if (arbitration_pending_) emit_arbitration();
        const int other = arbitration_winner_ >= 0 ? other_id(now.data, arbitration_winner_) : -1;
        const std::string_view kind = now.has(sig::IO)    ? "RESELECTION  "
                                      : now.has(sig::ATN) ? "SELECTION WITH ATN  "
                                                          : "SELECTION WITHOUT ATN  ";
        char line[48];
        std::memcpy(line, kind.data(), kind.size());
        char* p = line + kind.size();
        if (other >= 0) {
            *p++ = static_cast<char>('0' + arbitration_winner_);
            std::memcpy(p, " -> ", 4);
            p += 4;
            *p++ = static_cast<char>('0' + other);
        } else {
            static constexpr char HEX[] = "0123456789ABCDEF";
            std::memcpy(p, "IDs ", 4);
            p += 4;
            *p++ = HEX[now.data >> 4];
            *p++ = HEX[now.data & 0x0F];
        }
        emit(t, std::string_view(line, static_cast<size_t>(p - line)));
        return;
    }
    if (selecting_ && now.has(sig::BSY)) {
        selecting_ = false;
        connected_ = true;
    }
    if (connected_ && ours_ && now.has(sig::ATN) != before.has(sig::ATN)) {
        const char* note = now.has(sig::ATN) ? "ATN raised" : "ATN dropped";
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

// The result's fields are read before the record is written (it might be
// the same memory, as far as the compiler knows).
void BusTrace::chunk(const TransferResult& r, const uint8_t* data, size_t n, size_t bad_parity) {
    const Phase phase = r.phase;
    const bool synchronous = r.synchronous, aborted = r.aborted;
    const size_t lost = r.lost, mislatched = r.mislatched;
    if (!rec_.open || rec_.phase != phase) [[unlikely]]
        open_phase(r.started, phase);
    PhaseRecord& rec = rec_;
    // An aborted chunk may come with no bytes and no buffer at all.
    if (rec.kept < KEPT && n != 0) {
        const size_t take = std::min(KEPT - rec.kept, n);
        std::memcpy(rec.bytes + rec.kept, data, take);
        rec.kept += take;
    }
    if (bad_parity != SIZE_MAX && rec.bad_parity == SIZE_MAX) [[unlikely]]
        rec.bad_parity = rec.total + bad_parity;
    rec.total += n;
    rec.synchronous |= synchronous;
    rec.aborted |= aborted;
    if ((lost | mislatched) != 0) [[unlikely]] {
        rec.lost += lost;
        rec.mislatched += mislatched;
    }
}

}  // namespace emu
