#include "emu/scsi/bus_trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>

namespace emu {

namespace {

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

}  // namespace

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
        case Phase::Status: text += describe_status(b[0]); break;
        default: text += describe_messages(b, kept); break;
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
        emit(t, arbitration_winner_ >= 0
                    ? "ARBITRATION WON  ID " + std::string(1, static_cast<char>('0' + arbitration_winner_))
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
