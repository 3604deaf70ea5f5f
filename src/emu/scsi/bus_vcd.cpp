/*
 * Writes the bus as a value change dump, one wire per signal and data bit. The constructor writes
 * the header; after that set() holds the state at cur_time_ in pending_, and write_block() writes
 * how it differs from written_ once time moves on. After a REQ, lines_changed() keeps edges back
 * in held_, because the bytes come later with chunk(), which draws a handshake for each byte and
 * merges the held edges into it. finish() writes what is left and the closing time, and later
 * calls are ignored.
 */
#include "emu/scsi/bus_vcd.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace emu {

namespace {

// Each wire's bit in BusVcd's view of the lines, in the dump's order.
constexpr uint32_t DATA0 = 1u << 16;
// The order must match WIRE_NAME, as one index serves both tables and wire_id(). The signals are
// 16 bits wide, so the data byte sits above them at bits 16 to 23.
constexpr uint32_t WIRE_BIT[BusVcd::WIRES] = {
    sig::BSY,   sig::SEL,   sig::ATN,   sig::RST,   sig::CD,    sig::IO,    sig::MSG,   sig::REQ,   sig::ACK,
    DATA0 << 0, DATA0 << 1, DATA0 << 2, DATA0 << 3, DATA0 << 4, DATA0 << 5, DATA0 << 6, DATA0 << 7, sig::DBP,
};
constexpr const char* WIRE_NAME[BusVcd::WIRES] = {
    "BSY", "SEL", "ATN", "RST", "CD",  "IO",  "MSG", "REQ", "ACK",
    "DB0", "DB1", "DB2", "DB3", "DB4", "DB5", "DB6", "DB7", "DBP",
};
// The control lines a target and an initiator drive outside the handshake.
constexpr uint32_t CONTROL = sig::BSY | sig::SEL | sig::ATN | sig::RST | sig::CD | sig::IO | sig::MSG;
constexpr uint32_t HANDSHAKE_AND_DATA = sig::REQ | sig::ACK | sig::DBP | (0xFFu << 16);

// Identifiers are single printable characters, from '!' for BSY to '2' for DBP.
constexpr char wire_id(int wire) { return static_cast<char>('!' + wire); }

// The identifier of the wire behind each bit of the view (0: none).
constexpr auto ID_OF_BIT = [] {
    std::array<char, 32> ids{};
    for (int w = 0; w < BusVcd::WIRES; ++w) ids[static_cast<size_t>(__builtin_ctz(WIRE_BIT[w]))] = wire_id(w);
    return ids;
}();

uint32_t byte_on_cable(uint8_t b, bool bad_parity) {
    // Works as an exclusive or: bad_parity turns the parity bit round.
    const bool dbp = odd_parity_bit(b) != bad_parity;
    return (static_cast<uint32_t>(b) << 16) | (dbp ? sig::DBP : 0u);
}

}  // namespace

const char* BusVcd::wire_name(int wire) { return wire >= 0 && wire < WIRES ? WIRE_NAME[wire] : ""; }

BusVcd::BusVcd(Sink sink, const std::string& program, std::time_t date, Nanos start)
    : BusVcd(std::move(sink), nullptr, program, date, start) {}

BusVcd::BusVcd(BufferedFileWriter& out, const std::string& program, std::time_t date, Nanos start)
    : BusVcd(nullptr, &out, program, date, start) {}

BusVcd::BusVcd(Sink sink, BufferedFileWriter* out, const std::string& program, std::time_t date, Nanos start)
    : sink_(std::move(sink)), out_(out), cur_time_(start), last_change_(start), stamped_(start) {
    // append() empties the buffer once it reaches BUFFER, so the spare 256 takes the overshoot of
    // a block, at most 24 + 3 * 18 = 78 characters.
    if (!out_) buffer_.reserve(BUFFER + 256);
    char when[64] = "";
    std::tm tm{};
    if (gmtime_r(&date, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    append("$date\n\t");
    append(when);
    append("\n$end\n$version\n\t");
    append(program);
    append("\n$end\n$comment\n\tthe SCSI cable, 1 = asserted\n$end\n$timescale 1 ns $end\n$scope module scsi $end\n");
    for (int w = 0; w < WIRES; ++w) {
        append("$var wire 1 ");
        const char id[3] = {wire_id(w), ' ', '\0'};
        append(id);
        append(WIRE_NAME[w]);
        append(" $end\n");
    }
    append("$upscope $end\n$enddefinitions $end\n");
    // stamped_ also begins at start, so changes at that very time do not repeat this stamp.
    char stamp[32] = "#";
    *std::to_chars(stamp + 1, stamp + sizeof stamp - 2, start).ptr = '\0';
    append(stamp);
    append("\n$dumpvars\n");
    for (int w = 0; w < WIRES; ++w) {
        const char line[3] = {'0', wire_id(w), '\n'};
        append(std::string_view(line, 3));
    }
    append("$end\n");
}

BusVcd::~BusVcd() { finish(); }

void BusVcd::append(std::string_view s) {
    if (out_) {
        out_->write(s);
        return;
    }
    buffer_.append(s);
    if (buffer_.size() >= BUFFER) flush_buffer();
}

void BusVcd::flush_buffer() {
    if (out_) {
        out_->flush();
        return;
    }
    // Without a sink the text is dropped.
    if (!buffer_.empty() && sink_) sink_(buffer_);
    buffer_.clear();
}

void BusVcd::set(Nanos t, Value v) {
    // Nothing is written until time moves on, so a wire that goes up and down within one
    // nanosecond leaves no trace. A t before cur_time_ counts as cur_time_, which keeps the dump's
    // times from running backwards.
    if (t > cur_time_) {
        write_block();
        cur_time_ = t;
    }
    pending_ = v;
}

void BusVcd::write_block() {
    const Value diff = pending_ ^ written_;
    if (!diff) return;
    // "#time\n" and at most one line of three characters per wire.
    char block[24 + 3 * WIRES];
    char* p = block;
    if (cur_time_ != stamped_) {
        *p++ = '#';
        p = std::to_chars(p, block + 24, cur_time_).ptr;
        *p++ = '\n';
        stamped_ = cur_time_;
    }
    // Each turn takes the lowest changed bit and d &= d - 1 clears it, so unchanged wires cost
    // nothing.
    for (Value d = diff; d; d &= d - 1) {
        const int bit = __builtin_ctz(d);
        p[0] = ((pending_ >> bit) & 1) ? '1' : '0';
        p[1] = ID_OF_BIT[bit];
        p[2] = '\n';
        p += 3;
    }
    append(std::string_view(block, static_cast<size_t>(p - block)));
    written_ = pending_;
    last_change_ = cur_time_;
}

void BusVcd::apply_bus(Nanos t, Value bus) {
    if (!(bus & sig::REQ)) req_ = Req::Idle;
    // chunk() has already drawn this REQ with its handshake, so it is masked until the bus drops
    // it.
    if (req_ == Req::Consumed) bus &= ~static_cast<Value>(sig::REQ);
    // After a MESSAGE IN chunk the last ACK stays up, though the bus may not show it yet. It ends
    // when the bus has shown an ACK and dropped it, or when a phase or connection line changes.
    if (ack_kept_) {
        constexpr Value PHASE_AND_CONNECTION = sig::BSY | sig::SEL | sig::RST | sig::CD | sig::IO | sig::MSG;
        if (bus & sig::ACK) bus_ack_seen_ = true;
        else if (bus_ack_seen_ || ((bus ^ pending_) & PHASE_AND_CONNECTION)) ack_kept_ = false;
        if (ack_kept_) bus |= sig::ACK;
    }
    set(t, bus);
}

void BusVcd::release_held() {
    // Swapped out and back so that the vector keeps its allocation.
    std::vector<Held> held;
    held.swap(held_);
    for (const Held& h : held) set(h.t, h.bus);
    held_.swap(held);
    held_.clear();
}

void BusVcd::lines_changed(Nanos t, const BusLines& now, const BusLines& before) {
    (void)before;
    if (finished_) return;
    const Value bus = value_of(now);
    const bool req = now.has(sig::REQ);
    if (req_ == Req::Holding) {
        if (!req) {  // withdrawn without a chunk
            release_held();
            req_ = Req::Idle;
            apply_bus(t, bus);
            return;
        }
        held_.push_back({t, bus});
        // Bounds what is held when no chunk comes; from then on this REQ is shown as the bus has
        // it.
        if (held_.size() > MAX_HELD) {
            release_held();
            req_ = Req::Shown;
        }
        return;
    }
    // The data for this REQ is not known until chunk(), so the edge waits. A REQ already consumed
    // or shown does not start another wait.
    if (req && req_ == Req::Idle && now.has(sig::BSY) && !now.has(sig::SEL)) {
        req_ = Req::Holding;
        ack_kept_ = false;
        held_.push_back({t, bus});
        return;
    }
    apply_bus(t, bus);
}

void BusVcd::chunk(const TransferResult& r, const uint8_t* data, size_t n, size_t bad_parity) {
    if (finished_) return;
    // With no bytes to draw, the held edges are shown as they came.
    if (n == 0 || !data) {
        release_held();
        req_ = Req::Consumed;
        return;
    }
    // The start is moved up to the time already reached and to the held REQ, as set() cannot go
    // back.
    Nanos start = std::max(r.started, cur_time_);
    if (!held_.empty()) start = std::max(start, held_.front().t);
    const Nanos end = std::max(r.ended, start);
    Nanos period = (end - start) / static_cast<Nanos>(n);
    // Four edges per byte need at least 1 ns each. Four bytes in 1600 ns give a period of 400: REQ
    // and data at 0, ACK at 100, REQ off at 200, ACK off at 300. With the minimum in force the
    // edges can run past end.
    if (period < 4) period = 4;
    const Nanos quarter = period / 4;

    // The edges kept back since the REQ: the first (REQ itself) brings the
    // first byte onto the data lines; the others change only the control
    // lines (the handshake and the data are this chunk's).
    size_t next_held = 0;
    auto release_until = [&](Nanos t) {
        for (; next_held < held_.size() && held_[next_held].t <= t; ++next_held) {
            const Held& h = held_[next_held];
            Value v = (pending_ & HANDSHAKE_AND_DATA) | (h.bus & CONTROL);
            if (next_held == 0) v = (v & CONTROL) | sig::REQ | byte_on_cable(data[0], bad_parity == 0);
            set(h.t, v);
        }
    };
    auto edge = [&](Nanos t, Value keep, Value add) {
        // Comes first so that pending_, read next, already has the control lines of the held edges
        // up to t.
        release_until(t);
        set(t, (pending_ & keep) | add);
    };
    constexpr Value ALL = ~Value{0};
    for (size_t i = 0; i < n; ++i) {
        const Nanos t = start + static_cast<Nanos>(i) * period;
        edge(t, ~HANDSHAKE_AND_DATA, byte_on_cable(data[i], i == bad_parity) | sig::REQ);
        edge(t + quarter, ALL, sig::ACK);
        edge(t + 2 * quarter, ~static_cast<Value>(sig::REQ), 0);
        // The last ACK is left up; a later bus state drops it, or ack_kept_ holds it for MESSAGE
        // IN.
        if (i + 1 < n) edge(t + 3 * quarter, ~static_cast<Value>(sig::ACK), 0);
    }
    // Held edges later than the last one drawn still have to be shown.
    release_until(std::numeric_limits<Nanos>::max());
    held_.clear();
    req_ = Req::Consumed;
    ack_kept_ = r.phase == Phase::MessageIn;
    bus_ack_seen_ = false;
}

void BusVcd::finish() {
    if (finished_) return;
    if (req_ == Req::Holding) release_held();
    // The last state is still pending, as no later set() has pushed it out. The closing stamp lies
    // TAIL beyond it, so the final values have some width in a viewer.
    write_block();
    const Nanos final_time = std::max(last_change_, cur_time_) + TAIL;
    char line[32];
    line[0] = '#';
    char* end = std::to_chars(line + 1, line + sizeof line - 1, final_time).ptr;
    *end++ = '\n';
    append(std::string_view(line, static_cast<size_t>(end - line)));
    flush_buffer();
    finished_ = true;
}

}  // namespace emu
