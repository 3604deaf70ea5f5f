// bus_trace.h - what a protocol analyzer on the cable shows.
//
// A BusTrace watches the bus as a BusObserver and writes one line per
// event, each starting with the virtual time in microseconds:
//
//        12.400 us  ARBITRATION  ID 7
//        15.000 us  ARBITRATION WON  ID 7
//        15.000 us  SELECTION WITH ATN  7 -> 0
//        17.250 us  MESSAGE OUT  80  IDENTIFY LUN 0, no disconnect
//        18.100 us  COMMAND  08 00 01 00 03 00  READ(6) LUN 0 LBA 256 blocks 3 control 00
//        19.000 us  DATA IN  1536 bytes  00 01 02 ... (the first 16 in hex)
//       402.000 us  STATUS  00  GOOD
//       402.400 us  MESSAGE IN  00  COMMAND COMPLETE
//       403.000 us  BUS FREE
//
// Events: arbitration (the IDs contending), the winner, selection with or
// without ATN (initiator -> target), reselection (target -> initiator), a
// selection that nobody answered, ATN raised or dropped while connected,
// each information phase, bus free and reset.
//
// An information phase line is written when the phase ends (the next phase,
// bus free, a reset, a new selection, or flush()), with every byte of it
// decoded: IDENTIFY (LUN, disconnect privilege), SDTR (period factor and ns,
// offset), the other messages by name; the CDB in hex and decoded (opcode
// name, LUN, LBA, length, control); status by name; DATA IN/OUT with its
// length and first 16 bytes, and for the data of a REQUEST SENSE the sense
// key and ASC/ASCQ.  Synchronous transfers, bytes sent with bad parity and
// bytes lost or mis-latched by the receiver are noted at the end of the line.
#ifndef EMU_BUS_TRACE_H
#define EMU_BUS_TRACE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/core/buffered_file_writer.h"
#include "emu/scsi/scsi_bus.h"
#include "emu/scsi/scsi_decode.h"

namespace emu {

class BusTrace final : public BusObserver {
public:
    using Sink = std::function<void(const std::string& line)>;

    // Every line (without its newline) goes to `sink`.
    explicit BusTrace(Sink sink);
    // Lines go to `file` (not closed here), each ending in "\n".
    explicit BusTrace(std::FILE* file);
    // Lines go through `out`'s buffer, each ending in "\n"; whoever owns
    // `out` decides when it is written out.
    explicit BusTrace(BufferedFileWriter& out);
    ~BusTrace() override;

    // Writes the phase in progress, if any.
    void flush();
    // A line of a device's own (a scripted host's verdict on a command), at
    // time t, after the phase in progress.
    void note(Nanos t, const std::string& text);

    // On a bus shared with other processes: the IDs of the devices of this
    // one (their bits).  The trace then records the exchanges those take
    // part in (an arbitration one of them contends in, a selection or
    // reselection of one of their IDs, and that connection up to its bus
    // free) and resets; what devices of other processes exchange among
    // themselves, of which this process sees only the lines it happened to
    // look at, is left out.  Unset: everything is recorded.
    void set_local_ids(std::function<uint8_t()> ids) { local_ids_ = std::move(ids); }

    void lines_changed(Nanos t, const BusLines& now, const BusLines& before) override;
    void chunk(const TransferResult& r, const uint8_t* data, size_t n, size_t bad_parity) override;
    // A line saying how many changes of the lines went by unrecorded.
    void gap(Nanos t, uint64_t missed) override;

    // Line formatting, for tests: "%12.3f us  " + text.
    static std::string stamp(Nanos t, const std::string& text);

private:
    static constexpr size_t KEPT = 64;      // bytes of a phase kept for decoding
    static constexpr size_t MAX_NOTES = 4;  // of a phase whose text is kept for reuse
    static constexpr size_t WAYS = 4;       // texts kept for each phase

    struct PhaseRecord {
        bool open = false;
        Phase phase = Phase::DataOut;
        Nanos start = 0;
        size_t total = 0;
        uint8_t bytes[KEPT];  // the first `kept`
        size_t kept = 0;
        bool synchronous = false;
        size_t bad_parity = SIZE_MAX;  // index in the phase
        size_t lost = 0, mislatched = 0;
        bool aborted = false;
    };

    // A phase's text as it was last made, for a later phase that shows the
    // same: its bytes, counts, marks and notes (the text depends on nothing
    // else).  The automatic test repeats a few phases thousands of times.
    struct Decoded {
        bool valid = false;
        uint64_t used = 0;  // when last used, by uses_
        uint64_t tag = 0;   // phase_tag()
        size_t total = 0, kept = 0;
        bool synchronous = false, aborted = false, sense = false;
        size_t bad_parity = SIZE_MAX, lost = 0, mislatched = 0;
        size_t note_count = 0;
        const char* notes[MAX_NOTES] = {};
        uint8_t bytes[KEPT];
        std::string text;
    };

    void emit(Nanos t, std::string_view text);
    size_t put_stamp(Nanos t, char* out);
    void open_phase(Nanos t, Phase p);
    void close_phase();
    void decode_phase(bool sense);         // the open phase's text into text_
    void decode_marks(bool synchronous);   // its marks, after the rest
    uint64_t phase_tag(bool sense) const;  // a few of what same_phase compares, in one word
    bool same_phase(const Decoded& d, uint64_t tag, bool sense) const;
    void keep_phase(Decoded& d, uint64_t tag, bool sense);
    // lines_changed but for the common edge; the lines by value, as stores
    // to the state do not make them read again
    void follow(Nanos t, BusLines now, BusLines before);
    void follow_edge(Nanos t, BusLines now, BusLines before);

    Sink sink_;
    BufferedFileWriter* out_ = nullptr;  // instead of the sink
    PhaseRecord rec_;
    std::vector<const char*> notes_;  // ATN changes during the open phase
    std::string text_;                // the line being made, kept for its room
    Decoded decoded_[8][WAYS];        // by phase (its MSG:C/D:I/O bits)
    uint64_t uses_ = 0;
    static constexpr size_t STAMP_KEPT = 32;  // the longest time stamp and more
    // The last stamp whose hundreds of microseconds are kept, and the time
    // they start at (at first one that no time stamped falls within).
    Nanos stamp_base_ = NEVER - 99'999;
    size_t stamp_size_ = 0;
    char stamp_[STAMP_KEPT] = {};
    std::string arbitration_text_;  // the ARBITRATION line of arbitration_for_
    int arbitration_for_ = -1;      // the contenders it names, or -1
    bool arbitrating_ = false;
    Nanos arbitration_start_ = 0;
    uint8_t contenders_ = 0;
    int arbitration_winner_ = -1;
    bool selecting_ = false;  // SEL without BSY seen, not yet answered
    bool connected_ = false;
    bool settled_ = false;  // connected, neither selecting nor arbitrating
    uint8_t last_opcode_ = 0xFF;
    bool have_opcode_ = false;
    std::function<uint8_t()> local_ids_;
    bool ours_ = true;                  // the connection under way is one of our devices' (or there is no filter)
    bool arbitration_pending_ = false;  // another process's, shown if it selects one of ours
    Nanos arbitration_won_at_ = 0;
    void emit_arbitration();
    bool mine(uint8_t ids) const { return !local_ids_ || (ids & local_ids_()) != 0; }
};

}  // namespace emu

#endif
