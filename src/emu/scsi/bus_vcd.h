// bus_vcd.h - the cable's signals as a value change dump, for a logic
// analyzer's viewer (GTKWave, PulseView) and its protocol decoders.
//
// A BusVcd watches the bus as a BusObserver, beside the trace, and writes
// one 1-bit wire per line: BSY SEL ATN RST CD IO MSG REQ ACK DB0-DB7 DBP,
// 1 meaning asserted (the level an analyzer shows after inverting the
// active-low cable), on a timescale of 1 ns of virtual time.  The header
// names the program and the date.
//
// The bus moves an information phase in chunks and tells its observers the
// bytes and the chunk's start and end, not each handshake; the dump shows a
// chunk as the cable carries it, one REQ/ACK handshake per byte, spread
// evenly over the chunk's time.  A byte is on DB7-0 (with its parity, or
// the wrong parity the sender put on it) from its REQ until the next byte,
// and ACK rises while it is there, so a decoder clocked on ACK reads every
// byte.  The last byte's ACK falls at the end of the chunk, or when the bus
// drops an ACK the initiator held (a MESSAGE IN byte, see ack_kept_).
//
// On a bus shared with other processes the other copies' edges come from
// the bus's edge log, at their times, however seldom this copy looks; when
// it looked too late for the log, the dump is off for the stretch it could
// not draw ($dumpoff, every wire x: a viewer hatches it, a decoder skips
// it), and on again with the cable as it is.
//
// Changes are written in time order as they happen.  The edges that the bus
// reports between a target's REQ and the end of its chunk are kept back
// (a handful, at most MAX_HELD) until the chunk's bytes are known, and then
// written merged with its handshakes.  All changes at one instant make one
// block of the dump (no zero-width glitches).  Output goes through a
// BufferedFileWriter, or through a buffer of BUFFER bytes to a sink; nothing
// else is kept, so a long run's file grows as it goes.  finish() (or the destructor) writes a final timestamp
// after the last change, so that a viewer shows the last edge and a
// decoder sees the last byte latched.
#ifndef EMU_BUS_VCD_H
#define EMU_BUS_VCD_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emu/core/buffered_file_writer.h"
#include "emu/scsi/scsi_bus.h"
#include "emu/scsi/vcd_stamp.h"

namespace emu {

class BusVcd final : public BusObserver {
public:
    // Receives the dump's text, a buffer at a time.
    using Sink = std::function<void(std::string_view text)>;

    static constexpr size_t BUFFER = 64 * 1024;
    static constexpr size_t MAX_HELD = 256;  // edges kept back during one chunk
    static constexpr Nanos TAIL = 1000;      // the final timestamp after the last change

    // `program` (e.g. "xr71 0.1.0") and `date` go into the header; the dump
    // starts at virtual time `start` (the bus as it is then: free).
    BusVcd(Sink sink, const std::string& program, std::time_t date, Nanos start = 0);
    // Writes through `out` (its buffer instead of this one's).
    BusVcd(BufferedFileWriter& out, const std::string& program, std::time_t date, Nanos start = 0);
    ~BusVcd() override;
    BusVcd(const BusVcd&) = delete;
    BusVcd& operator=(const BusVcd&) = delete;

    void lines_changed(Nanos t, const BusLines& now, const BusLines& before) override;
    void chunk(const TransferResult& r, const uint8_t* data, size_t n, size_t bad_parity) override;
    bool wants_strobes() const override { return true; }
    void withdrawn(Nanos t) override;
    // The stretch up to t was not drawn: $dumpoff after the last change
    // drawn, $dumpon at t.
    void gap(Nanos t, uint64_t missed) override;

    // Puts the changes of the latest instant into the output (not the edges
    // kept back for a chunk whose bytes are not known yet), so that a flush
    // of the file shows the cable up to now.
    void write_pending();

    // Writes what is kept back, the final timestamp and the buffer; nothing
    // more is written after it.
    void finish();

    // Wire order in the dump and the names, for tests.
    static constexpr int WIRES = 18;
    static const char* wire_name(int wire);

private:
    // The dump's view of the lines: sig:: bits 0-9, DB7-0 in bits 16-23.
    using Value = uint32_t;
    static constexpr Value DATA_SHIFT = 16;
    static Value value_of(const BusLines& l) {
        return static_cast<Value>(l.signals & 0x03FF) | (static_cast<Value>(l.data) << DATA_SHIFT);
    }
    struct Held {
        Nanos t;
        Value bus;
    };

    // The most one instant's block takes in the output, with the slack its
    // writing may overrun (whole words): its stamp, one line per wire.
    static constexpr size_t BLOCK_ROOM = VcdStamp::ROOM + 3 * WIRES + 4;

    void set(Nanos t, Value v) {  // the lines are `v` from time t on
        if (t > cur_time_) {
            write_block();
            cur_time_ = t;
        }
        pending_ = v;
    }
    void write_block();  // the changes of the instant cur_time_
    struct Drawing;
    void append(std::string_view s);
    void flush_buffer();
    void apply_bus(Nanos t, Value bus);
    void release_held();  // writes the kept-back edges as they came
    // Where a chunk of n bytes falls on the dump: from start to end, byte i's
    // handshake at base + strobes[i].
    struct ChunkSpan {
        Nanos start, end, base;
        const Strobe* strobes;
    };
    ChunkSpan place(const TransferResult& r, size_t n);

    BusVcd(Sink sink, BufferedFileWriter* out, const std::string& program, std::time_t date, Nanos start);

    Sink sink_;
    BufferedFileWriter* out_ = nullptr;  // instead of the sink
    std::unique_ptr<char[]> buffer_;     // BUFFER + BLOCK_ROOM bytes, with the sink
    size_t buffered_ = 0;
    bool finished_ = false;
    Nanos cur_time_ = 0;     // the instant being assembled
    Value pending_ = 0;      // the lines at cur_time_
    Value written_ = 0;      // the lines as the dump shows them before cur_time_
    Nanos last_change_ = 0;  // the time of the last block written
    // The target's REQ as the dump follows it: not asserted; asserted and
    // its edges kept back until the chunk; shown as the bus has it (too many
    // edges kept back); or the chunk written, the bus's REQ ignored until
    // it drops.
    enum class Req { Idle, Holding, Shown, Consumed };
    Req req_ = Req::Idle;
    std::vector<Held> held_;
    std::vector<Strobe> even_;  // a chunk's handshakes spread evenly, when the bus did not time them
    // After the last byte of a MESSAGE IN chunk ACK stays up: the initiator
    // may hold it (its process may say so only later, on a shared bus).  It
    // falls when the bus's ACK, once seen, falls, or else with the next REQ
    // or change of phase.
    bool ack_kept_ = false;
    bool bus_ack_seen_ = false;
    VcdStamp stamp_;  // the last timestamp written
};

}  // namespace emu

#endif
