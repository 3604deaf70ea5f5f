// spxr71_target.h - the SPXR71 answering as a SCSI target: selection of its
// own ID, the target commands, reselection of an initiator.
//
// The chip engine (spxr71_engine.h) owns the bus ID and hands this side the
// bus events while it is in use as a target.  This side drives BSY, the
// phase lines and REQ; the initiator drives ATN and ACK.
//
// Selection (armed by 0x44, once: the host writes 0x44 again for the next
// one; 0x45 disarms it).  Another device selects our ID: we answer with BSY
// and, once SEL drops, take into the FIFO
//   1. the bus ID byte: the data lines of the selection (both ID bits);
//   2. with ATN: one MESSAGE OUT byte (the IDENTIFY).  When ATN is still up
//      after it (the initiator has more to say, e.g. an SDTR), we stop in
//      MESSAGE OUT without REQ: selected with ATN + bus service (0x12),
//      step 2.  0x28 then takes the rest byte by byte;
//   3. the CDB in COMMAND: the opcode, then the rest of its group's length:
//      group 0 six bytes, 1 ten, 5 twelve; the vendor groups 6 and 7 six.
//      Groups 2, 3 and 4 are reserved: only the opcode is taken and the
//      chip stays in COMMAND.
// Then: selected (0x01, or 0x02 with ATN) + function complete, step 4 with
// the whole CDB and STATUS bit 3 (valid command group) set, step 3 with bit
// 3 clear for a reserved group.  Bit 3 holds until the next bus command.
// A selection is answered only while the chip is idle on the bus or still
// arbitrating for a selection of its own (which it then gives up).
//
// Target commands (only while connected as a target; otherwise illegal
// command at once).  The DMA bit counts for 0xA2 and 0xAA only:
//   0x20        send the FIFO's bytes in MESSAGE IN: function complete.
//   0x22 0xA2   DATA IN: the FIFO's bytes / counter bytes by DMA (FIFO first):
//               function complete.
//   0x2A 0xAA   DATA OUT: into the FIFO until it is full / counter bytes to
//               memory by DMA: function complete.
//   0x23        0x20, then disconnect: disconnect + function complete (0x28),
//               step 2.
//   0x24        the FIFO's first byte in STATUS, the next in MESSAGE IN, then
//               disconnect: 0x28, step 2 (the bytes sent, 0-2, when it
//               stops on ATN).  A FIFO short of two bytes sends what it has.
//   0x27        disconnect at once: bus free, no interrupt.
//   0x28        one byte of MESSAGE OUT into the FIFO: function complete, with
//               bus service while the initiator still asserts ATN (it has more).
//   0x40        (not connected) arbitrate, reselect the initiator in DEST_ID
//               with SEL, I/O and both ID bits, send the FIFO's first byte
//               (its IDENTIFY) in MESSAGE IN: function complete.  No BSY
//               within the selection time-out (also when another device sits
//               at our ID, or DEST_ID is our own): disconnect (0x20).  With
//               selection enabled (0x44), a selection of our ID before the
//               arbitration is won ends the reselection: the selection is
//               answered as always; a reselection that is answered uses
//               the 0x44 up, as a selection does.  Written while a
//               selection is being answered or its interrupt is unread,
//               0x40 does nothing.
// A FIFO send moves the bytes the FIFO holds when it starts (bytes pushed
// meanwhile wait for the next command), and ends with count zero set: its
// count is the FIFO's, and it ran out (the counter keeps its value).  A DMA
// command counts its bytes in the counter and sets count zero at 0.
// The initiator's ATN: after every STATUS or MESSAGE IN byte, a send stops
// there (bytes not sent stay in the FIFO) with function complete + bus
// service (0x18), and stays connected; a data command adds bus service when
// ATN is up at its end.  Received bytes with bad parity set the parity error
// bit when CONFIG1 bit 4 is set.  Data phases run synchronously when
// SYNC_OFFSET bits 3-0 are not 0 (REQ period from SYNC_PERIOD, as on the
// initiator side).
//
// A command written while one of these runs (0x20, 0x22, 0x23, 0x24, 0x28,
// 0x2A): a target command without the DMA bit, other than 0x40, is held (one
// deep) and starts when the running one ends with plain function complete
// and still connected; otherwise it is dropped (the interrupt tells why).
// Any other command, or a second one while one is held, is refused as on
// the initiator side (illegal command, gross error; the running one goes
// on).  While a selection or a reselection runs no command is taken either.
// So the bench's three back-to-back 0x22s of one byte each go out as three
// bytes: each has ended before the next is written (a byte takes well under
// one port cycle), and were one still running the next would wait for it.
//
// RST seen on the bus drops everything (the engine raises the reset
// interrupt); chip reset does the same and releases the bus.
#ifndef EMU_SPXR71_TARGET_H
#define EMU_SPXR71_TARGET_H

#include <cstddef>
#include <cstdint>

#include "emu/pc/dma8237.h"
#include "emu/core/scheduler.h"
#include "emu/scsi/scsi_bus.h"
#include "emu/scsi/selection_steps.h"
#include "emu/chip/spxr71.h"

namespace emu {

// What both sides of the chip work out from its registers.
namespace chip_bus {
// `clocks` input clocks in ns.
Nanos clock_ns(const ChipCore& core, uint32_t clocks);
// Handshake response, and in a data phase the synchronous period and offset
// of SYNC_PERIOD / SYNC_OFFSET / CONFIG3, into `o`.
void timing(const ChipCore& core, Phase phase, Offer& o);
// Bytes the chip's DMA channel can move now in that direction (0 when it is
// masked, disabled or set the other way).
uint32_t dma_room(const ChipCore& core, const Dma8237& dma, bool to_memory);
}  // namespace chip_bus

class Spxr71Target final : private TransferEndpoint {
public:
    Spxr71Target(ChipCore& core, Dma8237& dma, Scheduler& scheduler, ScsiBus& bus);
    ~Spxr71Target() override;
    Spxr71Target(const Spxr71Target&) = delete;
    Spxr71Target& operator=(const Spxr71Target&) = delete;

    // The chip's bus ID (-1: not on the bus).  A change drops everything.
    void set_id(int id);
    // 0x44 arms the answer to one selection; 0x45 disarms it.
    void enable_selection(bool on) { enabled_ = on; }
    bool selection_enabled() const { return enabled_; }

    void start(uint8_t command);
    // A command written while busy(): true when it is held.
    bool hold(uint8_t command);
    bool busy() const;
    // A selection of our ID is being answered, or its interrupt is unread.
    bool selection_under_way() const;
    // Holding BSY as a target (after a selection or our reselection).
    bool connected() const { return stage_ == Stage::Connected; }
    // The bus events are this side's (answering, connected, reselecting).
    bool active() const { return stage_ != Stage::Idle; }
    int initiator() const { return initiator_; }

    // A selection of our ID that we may answer now.
    bool wants_selection(const BusLines& now) const;
    void answer_selection(const BusLines& now);
    void bus_changed(const BusLines& now);
    void reset_seen();
    // The device at `id` (another process's) is gone: when it is our
    // initiator, the connection ends with the disconnect interrupt in
    // whatever phase it was, and BSY goes.
    void peer_gone(int id);
    // Chip reset, or our own bus reset: stop, release the bus.
    void stop();

private:
    enum class Stage : uint8_t { Idle, Answering, Connected, Arbitrating, Reselecting };
    enum class Op : uint8_t { None, Selected, Send, Receive, Reselect };
    // One phase of a send: `count` bytes (FIFO ones, or by DMA).
    struct Segment {
        Phase phase = Phase::DataIn;
        size_t count = 0;
    };

    // TransferEndpoint
    Offer offer(Phase phase) override;
    void send(Phase phase, uint8_t* dst, size_t n, size_t* bad_parity) override;
    void receive(Phase phase, const uint8_t* data, size_t n, size_t first_parity_error) override;
    void transferred(const TransferResult& result) override;

    void enter(Phase phase);   // drive the phase lines; REQ after a bus settle delay
    void requested();          // the settle delay is over
    void ask();                // REQ for the current step, when bytes can move
    size_t available() const;  // bytes the current step can move now
    void selected_step(const TransferResult& r);
    void send_step(const TransferResult& r);
    void receive_step(const TransferResult& r);
    void start_segment();
    void send_done();
    void arbitration_won();
    void reselection_answered();
    void reselection_timed_out();
    void disconnect();
    void end(uint8_t int_bits, uint8_t seq);
    void clear();
    bool atn() const { return bus_.lines().has(sig::ATN); }

    ChipCore& core_;
    Dma8237& dma_controller_;
    ScsiBus& bus_;
    Timer settle_timer_;
    ProtocolTimeout selection_timer_;
    SelectionSteps steps_;  // the timed edges of a selection or a reselection

    int id_ = -1;
    bool enabled_ = false;
    Stage stage_ = Stage::Idle;
    int initiator_ = -1;
    uint8_t id_byte_ = 0;  // the data lines of the selection
    bool selected_atn_ = false;

    Op op_ = Op::None;
    uint8_t command_ = 0;  // the running command (op without the DMA bit)
    bool dma_ = false;
    bool settling_ = false;  // new phase lines: REQ waits for the settle delay
    Phase phase_ = Phase::DataOut;
    size_t left_ = 0;  // bytes the current step still moves
    // Selected: 0 message out, 1 opcode, 2 rest of the CDB.
    uint8_t sel_step_ = 0;
    uint8_t opcode_ = 0;
    size_t cdb_length_ = 0;
    // Send: up to two phases, then perhaps the disconnect.
    Segment segments_[2];
    uint8_t segment_count_ = 0, segment_ = 0;
    uint8_t sent_ = 0;  // 0x24: bytes that went
    bool then_disconnect_ = false;
    bool fifo_send_ = false;
    // The one-deep command stack.
    bool held_ = false;
    uint8_t held_command_ = 0;
};

}  // namespace emu

#endif
