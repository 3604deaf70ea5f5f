#include "emu/scsi/bus_vcd.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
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
    : sink_(std::move(sink)), out_(out), cur_time_(start), last_change_(start), stamp_(start) {
    if (!out_) buffer_.reset(new char[BUFFER + BLOCK_ROOM]);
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
    append(stamp_.line());
    append("$dumpvars\n");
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
    // Pieces longer than the slack (the header's) go in a part at a time.
    while (!s.empty()) {
        const size_t n = std::min(s.size(), BUFFER + BLOCK_ROOM - buffered_);
        std::memcpy(buffer_.get() + buffered_, s.data(), n);
        buffered_ += n;
        s.remove_prefix(n);
        if (buffered_ >= BUFFER) flush_buffer();
    }
}

void BusVcd::flush_buffer() {
    if (out_) {
        out_->flush();
        return;
    }
    if (buffered_ && sink_) sink_(std::string_view(buffer_.get(), buffered_));
    buffered_ = 0;
}

namespace {

// A wire's line with the value 0, as a little-endian word ("0" id "\n");
// adding 1 makes it the line with the value 1.
constexpr auto LINE_OF_BIT = [] {
    std::array<uint32_t, 32> lines{};
    for (size_t bit = 0; bit < lines.size(); ++bit)
        lines[bit] = static_cast<uint32_t>('0') |
                     (static_cast<uint32_t>(static_cast<unsigned char>(ID_OF_BIT[bit])) << 8) |
                     (static_cast<uint32_t>('\n') << 16);
    return lines;
}();

// The lines of four data wires at once: for the wires that changed (the
// index's high four bits) and their new values (the low four), the text in
// bit order and its length.
struct NibbleLines {
    char text[15];
    uint8_t size;
};
constexpr std::array<NibbleLines, 256> nibble_lines(int first_bit) {
    std::array<NibbleLines, 256> table{};
    for (unsigned changed = 0; changed < 16; ++changed)
        for (unsigned value = 0; value < 16; ++value) {
            NibbleLines& e = table[changed << 4 | value];
            for (unsigned k = 0; k < 4; ++k) {
                if (!(changed & (1u << k))) continue;
                e.text[e.size++] = (value & (1u << k)) ? '1' : '0';
                e.text[e.size++] = ID_OF_BIT[static_cast<size_t>(first_bit) + k];
                e.text[e.size++] = '\n';
            }
        }
    return table;
}
constexpr auto LOW_NIBBLE_LINES = nibble_lines(16);   // DB0-3
constexpr auto HIGH_NIBBLE_LINES = nibble_lines(20);  // DB4-7
static_assert(sig::REQ == 1u << 7 && sig::ACK == 1u << 8, "REQ and ACK are lines 7 and 8");
static_assert(sig::DBP == 1u << 9 && CONTROL + sig::REQ + sig::ACK == 0x1FF, "the lines before DBP are 0-8");

// The block of instant t at p (at most BusVcd::BLOCK_ROOM bytes touched),
// the lines going from `before` to `now`: its timestamp, unless the last
// one written (`stamp`) is this instant's, and one line per wire that
// changed, in the dump's bit order (the control lines and the strobes, DBP,
// DB0-7).
[[gnu::always_inline]] inline char* encode_block(char* p, Nanos t, uint32_t now, uint32_t before, VcdStamp& stamp) {
    if (t != stamp.value()) {
        stamp.advance_to(t);
        p = stamp.put(p);
    }
    const uint32_t diff = now ^ before;
    for (uint32_t d = diff & 0x1FF; d; d &= d - 1) {
        const int bit = __builtin_ctz(d);
        const uint32_t line = LINE_OF_BIT[static_cast<size_t>(bit)] + ((now >> bit) & 1);
        std::memcpy(p, &line, sizeof line);
        p += 3;
    }
    if (diff & ~0x1FFu) {  // the parity and the data, without a branch per wire
        const uint32_t dbp = LINE_OF_BIT[9] + ((now >> 9) & 1);
        std::memcpy(p, &dbp, sizeof dbp);
        p += 3 * ((diff >> 9) & 1);
        const uint32_t changed = diff >> 16, value = now >> 16;
        const NibbleLines& low = LOW_NIBBLE_LINES[(changed & 0xF) << 4 | (value & changed & 0xF)];
        std::memcpy(p, low.text, 16);
        p += low.size;
        const NibbleLines& high = HIGH_NIBBLE_LINES[(changed & 0xF0) | ((value & changed) >> 4 & 0xF)];
        std::memcpy(p, high.text, 16);
        p += high.size;
    }
    return p;
}

}  // namespace

void BusVcd::write_block() {
    if (pending_ == written_) return;
    // Straight into the output's buffer; a writer whose buffer is smaller
    // than a block takes it as a piece.
    if (!out_) {
        char* const end = encode_block(buffer_.get() + buffered_, cur_time_, pending_, written_, stamp_);
        buffered_ = static_cast<size_t>(end - buffer_.get());
        if (buffered_ >= BUFFER) flush_buffer();
    } else if (char* const room = out_->room(BLOCK_ROOM)) {
        out_->commit(static_cast<size_t>(encode_block(room, cur_time_, pending_, written_, stamp_) - room));
    } else {
        char block[BLOCK_ROOM];
        const char* const end = encode_block(block, cur_time_, pending_, written_, stamp_);
        out_->write(std::string_view(block, static_cast<size_t>(end - block)));
    }
    written_ = pending_;
    last_change_ = cur_time_;
}

// A chunk's edges as set() and write_block() draw them, with the dump's
// state in locals and the blocks written straight into the writer's buffer:
// into the room it has, committed when that is full and when the chunk is
// drawn (so a signal's flush, which writes what is committed, still ends on
// a whole line).  load() takes the state, store() commits and gives it
// back (around anything that draws through the members).
struct BusVcd::Drawing {
    BusVcd& v;
    Nanos cur = 0, last = 0;
    Value pending = 0, written = 0;
    VcdStamp stamp;
    char* base = nullptr;   // the room taken in the writer's buffer (nullptr: none yet)
    char* p = nullptr;      // where the next block goes there
    char* limit = nullptr;  // past the last place a block may start there (nullptr: no room taken)

    explicit Drawing(BusVcd& vcd) : v(vcd) { load(); }
    void load() {
        cur = v.cur_time_;
        last = v.last_change_;
        pending = v.pending_;
        written = v.written_;
        stamp = v.stamp_;
        base = p = limit = nullptr;
    }
    void store() {
        commit();
        v.cur_time_ = cur;
        v.last_change_ = last;
        v.pending_ = pending;
        v.written_ = written;
        v.stamp_ = stamp;
    }
    void commit() {
        if (base) v.out_->commit(static_cast<size_t>(p - base));
        base = p = limit = nullptr;
    }
    void set(Nanos t, Value now) {
        if (t > cur) {
            block();
            cur = t;
        }
        pending = now;
    }
    // One byte's handshake: REQ rises at req_on and ACK at ack_on, REQ
    // falls at req_off and ACK at ack_off, and `byte` goes on the data lines
    // as REQ falls (the target sends) or as ACK does; the times strictly
    // rising, the first after the instant being assembled.
    void handshake(Nanos req_on, Nanos ack_on, Nanos req_off, Nanos ack_off, Value byte, bool target_sends) {
        constexpr Value DATA_LINES = sig::DBP | (0xFFu << DATA_SHIFT);
        // The instant before: the last ACK falling (and the byte, when the
        // initiator sends).
        if (target_sends) block_of_one<8>();
        else block_inline();
        cur = req_on;
        pending |= sig::REQ;
        block_of_one<7>();
        cur = ack_on;
        pending |= sig::ACK;
        block_of_one<8>();
        cur = req_off;
        pending &= ~static_cast<Value>(sig::REQ);
        if (target_sends) {
            pending = (pending & ~DATA_LINES) | byte;
            block_inline();
        } else {
            block_of_one<7>();
        }
        cur = ack_off;
        pending &= ~static_cast<Value>(sig::ACK);
        if (!target_sends) pending = (pending & ~DATA_LINES) | byte;
    }
    void block() { block_inline(); }
    // block() for an instant where only the line of `BIT` changed.
    template <int BIT>
    [[gnu::always_inline]] void block_of_one() {
        if ((pending ^ written) != (1u << BIT) || !(p < limit)) {
            block_inline();
            return;
        }
        if (cur != stamp.value()) {
            stamp.advance_to(cur);
            p = stamp.put(p);
        }
        const uint32_t line = LINE_OF_BIT[BIT] + ((pending >> BIT) & 1);
        std::memcpy(p, &line, sizeof line);
        p += 3;
        written = pending;
        last = cur;
    }
    [[gnu::always_inline]] void block_inline() {
        if (pending == written) return;
        if (!(p < limit)) {
            commit();
            if (!v.out_ || !(p = v.out_->room(BLOCK_ROOM))) {  // the members' way
                store();
                v.write_block();
                load();
                return;
            }
            base = p;
            limit = p + (v.out_->room_left() - BLOCK_ROOM) + 1;
        }
        p = encode_block(p, cur, pending, written, stamp);
        written = pending;
        last = cur;
    }
};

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
        // A REQ that drops without being withdrawn had its chunk: on a bus
        // shared with another process its result may come in after the REQ
        // dropped there, and even after the next phase began.  The edges
        // stay kept back for it, unless the connection ends first.
        constexpr Value CONNECTION = sig::BSY | sig::SEL | sig::RST;
        if (!req && ((bus ^ held_.front().bus) & CONNECTION)) {
            release_held();
            req_ = Req::Idle;
            apply_bus(t, bus);
            return;
        }
        held_.push_back({t, bus});
        if (held_.size() > MAX_HELD) {
            release_held();
            req_ = Req::Shown;
        }
        return;
    }
    if (req && req_ == Req::Idle && now.has(sig::BSY) && !now.has(sig::SEL)) {
        req_ = Req::Holding;
        ack_kept_ = false;
        held_.push_back({t, bus});
        return;
    }
    apply_bus(t, bus);
}

void BusVcd::withdrawn(Nanos t) {
    (void)t;
    if (finished_ || req_ != Req::Holding) return;
    release_held();  // as they came: the REQ drops next
    req_ = Req::Idle;
}

// The dump is off (every wire x, as VCD has it for a stretch not recorded)
// from just after what was drawn until t, and on again there with the lines
// as they were; what the cable is after the gap follows at that instant.
// (A $comment would say it in words, but decoders stop at one after the
// definitions.)
void BusVcd::gap(Nanos t, uint64_t missed) {
    (void)missed;
    if (finished_) return;
    if (req_ == Req::Holding) {
        release_held();
        req_ = Req::Shown;
    }
    write_block();
    const Nanos off = std::max(cur_time_, last_change_) + 1;
    const Nanos on = std::max(t, off + 1);
    auto stamp = [this](Nanos at) {
        char line[32] = "#";
        char* end = std::to_chars(line + 1, line + sizeof line - 1, at).ptr;
        *end++ = '\n';
        append(std::string_view(line, static_cast<size_t>(end - line)));
    };
    stamp(off);
    append("$dumpoff\n");
    for (int w = 0; w < WIRES; ++w) {
        const char line[3] = {'x', wire_id(w), '\n'};
        append(std::string_view(line, 3));
    }
    append("$end\n");
    stamp(on);
    append("$dumpon\n");
    for (int w = 0; w < WIRES; ++w) {
        const char line[3] = {(written_ & WIRE_BIT[w]) ? '1' : '0', wire_id(w), '\n'};
        append(std::string_view(line, 3));
    }
    append("$end\n");
    stamp_.advance_to(on);  // the last timestamp written
    cur_time_ = last_change_ = on;
}

// Inline: chunk() calls it once for every chunk the dump draws.
inline BusVcd::ChunkSpan BusVcd::place(const TransferResult& r, size_t n) {
    Nanos start = std::max(r.started, cur_time_);
    if (!held_.empty()) start = std::max(start, held_.front().t);
    Nanos end = std::max(r.ended, start);
    // A result that came in after the phase had moved on (from another
    // process) belongs before that move.
    for (const Held& h : held_)
        if ((h.bus ^ held_.front().bus) & (sig::CD | sig::IO | sig::MSG)) {
            const Nanos earliest = std::max(cur_time_, held_.front().t);
            end = h.t > earliest ? h.t - 1 : earliest;
            const Nanos took = r.ended - r.started;
            start = std::max(earliest, std::min(start, end > took ? end - took : 0));
            break;
        }
    // Each handshake's edges, absolute: as the bus model timed them, or
    // (when it did not say, or they do not fit) spread evenly over the chunk.
    const Strobe* strobes = r.strobes;
    Nanos base = start;
    if (strobes && r.ended - r.started <= end - start) {
        // Where the model put them; later only when something was drawn
        // after the chunk began (it cannot be undrawn).
        base = std::max(std::min(r.started, end - (r.ended - r.started)), start);  // no wrap: the span fits
    } else {
        strobes = nullptr;
    }
    if (!strobes) {
        even_.resize(n);
        Nanos period = (end - start) / static_cast<Nanos>(n);
        if (period < 4) period = 4;
        const Nanos quarter = period / 4;
        for (size_t i = 0; i < n; ++i) {
            const Nanos t = static_cast<Nanos>(i) * period;
            even_[i] = Strobe{t, t + 2 * quarter, t + quarter, t + 3 * quarter};
        }
        strobes = even_.data();
    }
    return ChunkSpan{start, end, base, strobes};
}

void BusVcd::chunk(const TransferResult& r, const uint8_t* data, size_t n, size_t bad_parity) {
    if (finished_) return;
    if (n == 0 || !data) {
        release_held();
        req_ = Req::Consumed;
        return;
    }
    const ChunkSpan span = place(r, n);
    const Nanos base = span.base;
    const Strobe* const strobes = span.strobes;
    const bool target_sends = to_initiator(r.phase);
    // A chunk squeezed by what was drawn before it takes what it needs.
    const Nanos end = std::max({span.end, base + strobes[n - 1].ack_off, base + strobes[n - 1].req_off});
    auto at = [&](Nanos rel) { return base + rel; };
    // The first REQ is the one the bus raised (kept back since), when it did.
    const Nanos first_req = held_.empty() ? at(strobes[0].req_on) : std::min(held_.front().t, at(strobes[0].req_on));

    // The edges kept back since the REQ change only the control lines: the
    // handshake and the data are this chunk's.
    size_t next_held = 0;
    Drawing d(*this);
    auto release_until = [&](Nanos t) {
        for (; next_held < held_.size() && held_[next_held].t <= t; ++next_held) {
            const Held& h = held_[next_held];
            d.set(h.t, (d.pending & HANDSHAKE_AND_DATA) | (h.bus & CONTROL));
        }
    };
    auto edge = [&](Nanos t, Value clear, Value add) {
        release_until(t);
        d.set(std::max(t, d.cur), (d.pending & ~clear) | add);
    };
    constexpr Value DATA_LINES = sig::DBP | (0xFFu << 16);
    // The data lines settle before the strobe that latches them: the
    // target's byte before its REQ, the initiator's before its ACK.
    Nanos data0 = first_req;
    Nanos req0 = first_req;
    if (target_sends) {
        // Before the REQ, and after the phase it belongs to: a REQ that came
        // with its phase (edges of another process seen together) moves on
        // by a deskew delay instead.
        const bool with_phase = !held_.empty() && ((held_.front().bus ^ pending_) & CONTROL) != 0;
        if (first_req > cur_time_ && !with_phase) {
            data0 = first_req > cur_time_ + timing::DESKEW ? first_req - timing::DESKEW : cur_time_;
        } else {
            data0 = std::max(first_req, cur_time_);
            req0 = data0 + timing::DESKEW;
        }
    } else {
        // The initiator answers the REQ with the byte, and then its ACK.
        const Nanos ack0 = at(strobes[0].ack_on);
        if (ack0 > req0 + 1) data0 = ack0 > req0 + 1 + timing::DESKEW ? ack0 - timing::DESKEW : req0 + 1;
    }
    // An ACK kept up after the last message byte (its release not seen
    // here) falls before the next REQ.
    if (pending_ & sig::ACK) edge(std::min(data0, req0), sig::ACK, 0);
    // Three streams of edges, each in time order: REQ (on, off), ACK (on,
    // off) and the next byte's data; drawn merged, earliest first.
    const bool hold_last = r.phase == Phase::MessageIn;
    size_t qi = 0, ai = 0, di = 0;  // next REQ edge (2 per byte), ACK edge, byte
    const size_t edges = 2 * n;
    const size_t ack_edges = hold_last ? edges - 1 : edges;
    auto req_time = [&](size_t e) {
        const Strobe& st = strobes[e / 2];
        if (e == 0) return req0;
        return std::max(e % 2 ? at(st.req_off) : at(st.req_on), req0);
    };
    auto ack_time = [&](size_t e) {
        const Strobe& st = strobes[e / 2];
        return std::max(e % 2 ? at(st.ack_off) : at(st.ack_on), req0);
    };
    auto data_time = [&](size_t i) {
        if (i == 0) return data0;
        const Strobe& prev = strobes[i - 1];
        return std::max(target_sends ? at(prev.req_off) : at(prev.ack_off), req0);
    };
    constexpr Nanos NONE = std::numeric_limits<Nanos>::max();
    // The next edge of each stream, moved on only when it is drawn.
    Nanos tq = qi < edges ? req_time(qi) : NONE;
    Nanos ta = ai < ack_edges ? ack_time(ai) : NONE;
    Nanos td = di < n ? data_time(di) : NONE;
    while (tq != NONE || ta != NONE || td != NONE) {
        // A byte's handshake in the middle of the chunk (REQ, ACK and the
        // next byte come as the previous one's ACK fell), whose edges follow
        // each other strictly before the next REQ: drawn in the order the
        // merge below picks them, without its choices.
        if (qi == ai && qi == 2 * (di - 1) && qi >= 2 && di < n && next_held == held_.size()) {
            // req_time(qi + 1), ack_time(ai + 1), req_time(qi + 2), data_time(di + 1).
            const Strobe& now = strobes[di - 1];
            const Strobe& next = strobes[di];
            const Nanos req_off = std::max(at(now.req_off), req0), ack_off = std::max(at(now.ack_off), req0);
            const Nanos next_req = std::max(at(next.req_on), req0);
            const Nanos next_data =
                di + 1 < n ? std::max(target_sends ? at(next.req_off) : at(next.ack_off), req0) : NONE;
            if (d.cur < tq && tq < ta && ta < req_off && req_off < ack_off && ack_off < next_req &&
                ack_off < next_data) {
                // The next byte comes as REQ falls (td is req_off) when the
                // target sends, or else as ACK falls (td is ack_off).
                d.handshake(tq, ta, req_off, ack_off, byte_on_cable(data[di], di == bad_parity), target_sends);
                qi += 2;
                ai += 2;
                ++di;
                tq = next_req;
                ta = std::max(at(next.ack_on), req0);  // ack_time(ai)
                td = next_data;
                continue;
            }
        }
        if (td <= tq && td <= ta) {
            edge(td, DATA_LINES, byte_on_cable(data[di], di == bad_parity));
            ++di;
            td = di < n ? data_time(di) : NONE;
        } else if (tq <= ta) {
            if (qi % 2) edge(tq, sig::REQ, 0);
            else edge(tq, 0, sig::REQ);
            ++qi;
            tq = qi < edges ? req_time(qi) : NONE;
        } else {
            if (ai % 2) edge(ta, sig::ACK, 0);
            else edge(ta, 0, sig::ACK);
            ++ai;
            ta = ai < ack_edges ? ack_time(ai) : NONE;
        }
    }
    // The sender lets go of the data lines once the last byte is taken.
    edge(hold_last ? end : at(strobes[n - 1].ack_off), DATA_LINES, 0);
    release_until(std::numeric_limits<Nanos>::max());
    d.store();
    held_.clear();
    req_ = Req::Consumed;
    ack_kept_ = hold_last;
    bus_ack_seen_ = false;
}

void BusVcd::write_pending() {
    if (!finished_) write_block();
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
