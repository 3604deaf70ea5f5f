#include "emu/scsi/bus_trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstring>

namespace emu {

namespace {

// "%12.3f us  " of t / 1000.0, in integers: t is a whole number of
// nanoseconds, so the three decimals are exact.
size_t format_stamp(Nanos t, char* out) {
    char field[32];  // filled from the end
    char* p = field + sizeof field;
    for (const char* u = "  su "; *u; ++u) *--p = *u;
    unsigned frac = static_cast<unsigned>(t % 1000);
    for (int i = 0; i < 3; ++i, frac /= 10) *--p = static_cast<char>('0' + frac % 10);
    *--p = '.';
    Nanos us = t / 1000;
    do {
        *--p = static_cast<char>('0' + us % 10);
        us /= 10;
    } while (us);
    while (field + sizeof field - p < 17) *--p = ' ';
    const size_t k = static_cast<size_t>(field + sizeof field - p);
    std::memcpy(out, p, k);
    return k;
}

void append_decimal(std::string& s, size_t v) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) s += digits[--n];
}

}  // namespace

// ---------------------------------------------------------------- trace ---

BusTrace::BusTrace(Sink sink) : sink_(std::move(sink)) {}

BusTrace::BusTrace(std::FILE* file)
    : BusTrace([file](const std::string& line) {
          if (!file) return;
          std::fputs(line.c_str(), file);
          std::fputc('\n', file);
      }) {}

BusTrace::BusTrace(BufferedFileWriter& out) : out_(&out) {}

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

void BusTrace::emit(Nanos t, const char* text) {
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

void BusTrace::close_phase() {
    if (!rec_.open) return;
    rec_.open = false;
    const PhaseRecord& r = rec_;
    std::string& text = text_;
    text.assign(phase_name(r.phase));
    const uint8_t* b = r.bytes;
    const size_t kept = r.kept;
    if (r.total == 0) {
        text += "  no bytes";
    } else if (is_data_phase(r.phase)) {
        text += "  ";
        append_decimal(text, r.total);
        text += " bytes  ";
        append_hex_bytes(text, b, std::min<size_t>(kept, 16));
        if (r.total > 16) text += " ...";
        if (r.phase == Phase::DataIn && have_opcode_ && last_opcode_ == 0x03) {
            text += "  sense: ";
            text += describe_sense(b, kept);
        }
    } else {
        text += "  ";
        append_hex_bytes(text, b, kept);
        if (r.total > kept) {
            text += " ... (";
            append_decimal(text, r.total);
            text += " bytes)";
        }
        text += "  ";
        switch (r.phase) {
        case Phase::Command:
            append_cdb(text, b, kept);
            last_opcode_ = b[0];
            have_opcode_ = true;
            break;
        case Phase::Status: text += describe_status(b[0]); break;
        default: append_messages(text, b, kept); break;
        }
    }
    if (r.synchronous) text += "  [synchronous]";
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
        text_.assign("ARBITRATION  ID");
        const size_t named = text_.size();
        for (int id = BUS_IDS - 1; id >= 0; --id)
            if (contenders_ & id_bit(id)) {
                text_ += ' ';
                text_ += static_cast<char>('0' + id);
            }
        if (text_.size() - named > 2) text_.insert(named, 1, 's');
        emit(arbitration_start_, text_);
        for (int id = BUS_IDS - 1; id >= 0; --id)
            if (now.data & id_bit(id)) {
                arbitration_winner_ = id;
                break;
            }
        text_.assign("ARBITRATION WON  ID ");
        if (arbitration_winner_ >= 0) text_ += static_cast<char>('0' + arbitration_winner_);
        else text_ += "-1";
        emit(t, text_);
    }
    // Selection / reselection: SEL with BSY released.
    const bool sel_phase = now.has(sig::SEL) && !now.has(sig::BSY);
    const bool was_sel_phase = before.has(sig::SEL) && !before.has(sig::BSY);
    if (sel_phase && (!was_sel_phase || now.data != before.data) && !selecting_) {
        close_phase();
        selecting_ = true;
        const int other = arbitration_winner_ >= 0 ? other_id(now.data, arbitration_winner_) : -1;
        text_.assign(now.has(sig::IO)    ? "RESELECTION  "
                     : now.has(sig::ATN) ? "SELECTION WITH ATN  "
                                         : "SELECTION WITHOUT ATN  ");
        if (other >= 0) {
            text_ += static_cast<char>('0' + arbitration_winner_);
            text_ += " -> ";
            text_ += static_cast<char>('0' + other);
        } else {
            text_ += "IDs ";
            append_hex(text_, now.data);
        }
        emit(t, text_);
        return;
    }
    if (selecting_ && now.has(sig::BSY)) {
        selecting_ = false;
        connected_ = true;
    }
    if (connected_ && now.has(sig::ATN) != before.has(sig::ATN)) {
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

void BusTrace::chunk(const TransferResult& r, const uint8_t* data, size_t n, size_t bad_parity) {
    if (!rec_.open || rec_.phase != r.phase) open_phase(r.started, r.phase);
    const size_t take = std::min(KEPT - rec_.kept, n);
    std::copy(data, data + take, rec_.bytes + rec_.kept);
    rec_.kept += take;
    if (bad_parity != SIZE_MAX && rec_.bad_parity == SIZE_MAX) rec_.bad_parity = rec_.total + bad_parity;
    rec_.total += n;
    rec_.synchronous |= r.synchronous;
    rec_.lost += r.lost;
    rec_.mislatched += r.mislatched;
    rec_.aborted |= r.aborted;
}

}  // namespace emu
