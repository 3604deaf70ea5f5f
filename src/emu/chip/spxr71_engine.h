// spxr71_engine.h - the SPXR71's bus side: the command engine that drives a
// SCSI bus as initiator, and hands the target side (spxr71_target.h) its
// commands and bus events.
//
// The engine is a device on the bus at the chip's own ID (CONFIG1 bits 2-0,
// taken when a bus command starts; if another device already sits at that
// ID the chip is, for that command, as good as unplugged: its selections
// time out).  It reads the chip's registers as the host set them: DEST_ID,
// TIMEOUT/CLOCKCONV with the input clock (selection time-out), CONFIG1 bit 4
// (parity check), SYNC_PERIOD (input clocks between the strobes it sends,
// bits 4-0; 0-3 mean 32-35, below 4 the part does not run; it latches the
// strobes it receives as close as 4 clocks, whatever the register holds),
// SYNC_OFFSET (bits 3-0 the REQ/ACK offset, 0 asynchronous; bits 7-4 add that
// many input clocks to every REQ/ACK response) and CONFIG3 bit 0 (fast SCSI:
// without it the chip neither sends nor latches synchronous strobes closer
// than 200 ns).  Data of DMA commands moves through the 8237 link in bulk,
// FIFO first; the counter counts the bytes that cross the bus (received
// bytes for input: one a synchronous sender lost is not counted).
//
// What every command does on the bus (interrupt bits / sequence step):
//   0x41 0xC1  arbitrate, select DEST_ID without ATN, send the CDB (the FIFO's
//              bytes; DMA: counter bytes from the 8237) in COMMAND.
//   0x42 0xC2  the same with ATN: the first byte goes in MESSAGE OUT (ATN drops
//              before its ACK), the rest is the CDB.
//              Both end when the target asks for another phase, or for more
//              command bytes than the chip has: function complete + bus
//              service (0x18) with step 4 once all the bytes are sent, 3 when
//              COMMAND ended early, 2 when there was no COMMAND phase.  No BSY
//              within the time-out: the chip withdraws, disconnect (0x20), step 0.
//   0x43       select with ATN, send one FIFO byte in MESSAGE OUT, keep ATN,
//              stop when the target asks for the next byte: 0x18, step 1.
//   0x10 0x90  transfer information in the phase the target is in: output
//              phases send the FIFO (DMA: counter bytes, FIFO first), dropping
//              ATN before the last MESSAGE OUT byte; DATA IN / STATUS receive
//              into the FIFO (DMA: to memory) until the FIFO is full (non-DMA:
//              function complete 0x08) or the counter runs out; MESSAGE IN
//              receives one byte into the FIFO and keeps ACK: 0x08.  Otherwise
//              the command ends with bus service (0x10) when the target asks
//              for another phase, or for more than the chip has.  A DMA
//              transfer ended by the counter in mid-phase can be resumed by a
//              new 0x90 with a reloaded counter.
//   0x98       send zero pad bytes (input phases: take and drop the bytes)
//              until the target changes phase: bus service.  Counted.
//   0x11       receive the status byte(s) in STATUS and one byte in MESSAGE IN,
//              all into the FIFO, ACK kept on the message: 0x08.  Another phase
//              first: bus service.
//   0x12       release the ACK kept on a message byte: bus service at the
//              target's next REQ, disconnect (0x20) when it leaves the bus.
//   0x44       enable selection and reselection (completes at once, not
//              busy), for one of them: a target that reselects the chip is
//              answered; its bus ID byte (the data lines of the reselection)
//              and its IDENTIFY go to the FIFO, ACK kept: reselected +
//              function complete (0x0C).  An initiator that selects the chip
//              is answered by the target side.
//   0x45       disable selection and reselection.
//   0x03       (from the chip) stop, pulse RST on the bus.  A reset by another
//              device raises the bus reset interrupt (0x80) unless CONFIG1
//              bit 6 is set.
//   Target commands (0x20, 0x22, 0x23, 0x24, 0x27, 0x28, 0x2A, 0x40, with
//   0xA2 and 0xAA): the target side runs them (spxr71_target.h).  Initiator
//   commands while the chip is in use as a target: illegal command.
// A bus command that starts while no target is connected (all but the
// selections and 0x44): illegal command.  A target leaving the bus during a
// command (or between commands while connected): disconnect (0x20).
// A command written while one runs: an initiator command is refused by the
// chip (illegal command, gross error; the running one goes on); a target
// command without the DMA bit is held one deep behind a running target
// command (spxr71_target.h).  A counter loaded with 0 moves 65536 bytes.
// STATUS bits 2-0 always show the phase lines of the bus.  A bus command
// without the DMA bit clears count zero (the counter keeps its value): the
// bit tells of the DMA command that ran the counter out (as a target, also
// of a FIFO send, which counts by the FIFO).  So programmed-I/O chunks after
// a DMA selection show 0x80, not 0x90.  STATUS bit 3 (valid command group)
// goes off at every bus command: it tells of the selection just received.
#ifndef EMU_SPXR71_ENGINE_H
#define EMU_SPXR71_ENGINE_H

#include <cstdint>

#include "emu/core/scheduler.h"
#include "emu/scsi/scsi_bus.h"
#include "emu/scsi/selection_steps.h"
#include "emu/chip/spxr71.h"
#include "emu/chip/spxr71_target.h"

namespace emu {

class Spxr71Engine final : public BusCommandEngine, private TransferEndpoint {
public:
    Spxr71Engine(ChipCore& core, Dma8237& dma, Scheduler& scheduler, ScsiBus& bus);
    ~Spxr71Engine() override;
    Spxr71Engine(const Spxr71Engine&) = delete;
    Spxr71Engine& operator=(const Spxr71Engine&) = delete;

    // BusCommandEngine
    void start(uint8_t command) override;
    bool busy() const override { return cmd_ != Cmd::None || target_side_.busy(); }
    bool hold(uint8_t command) override;
    void chip_reset() override;
    void bus_reset() override;
    // The chip joins the cable at its ID as soon as the host sets it (when
    // nothing runs): an ID another process holds is found and told then,
    // not at the first selection.
    void own_id_set() override;

    bool connected() const { return connected_; }
    bool target_connected() const { return target_side_.connected(); }
    int bus_id() const { return attached_ ? id_ : -1; }

private:
    enum class Cmd : uint8_t { None, Select, SelectStop, Transfer, Pad, Complete, Accept, Reselected };
    enum class SelStage : uint8_t { Arbitrating, Selecting, Connected };

    // The chip as the bus sees it (ScsiDevice and BusCommandEngine both
    // have a bus_reset(): one is RST seen, the other RST to send).
    struct Port final : ScsiDevice {
        explicit Port(Spxr71Engine& e) : engine(e) {}
        void bus_changed(const BusLines& now, const BusLines& before) override { engine.bus_changed(now, before); }
        void bus_reset() override { engine.reset_seen(); }
        void peer_gone(int id) override { engine.target_side_.peer_gone(id); }
        Spxr71Engine& engine;
    };
    // The chip on the cable while it holds no ID here: it sees every reset.
    struct Ear final : ScsiDevice {
        explicit Ear(Spxr71Engine& e) : engine(e) {}
        void bus_reset() override {
            if (!engine.attached_) engine.reset_seen();
        }
        Spxr71Engine& engine;
    };
    // Every edge on the bus.  Inline, the edges of a connection the chip
    // runs as initiator with no selection to watch for (most of them): a
    // disconnect, or the running command's next step.
    void bus_changed(const BusLines& now, const BusLines&) {
        core_.status.set_phase(shown_phase_bits(now.signals));
        if (now.has(sig::RST) || !attached_) return;
        if (target_side_.active()) return target_side_.bus_changed(now);
        if (cmd_ == Cmd::Select || cmd_ == Cmd::SelectStop || cmd_ == Cmd::Reselected ||
            (!connected_ && (target_side_.selection_enabled() || reselect_enabled_))) [[unlikely]]
            return selection_edge(now);
        if (connected_ && !now.has(sig::BSY)) return disconnected();
        service();
    }
    // bus_changed() for a selection or reselection, made or answered.
    void selection_edge(const BusLines& now);
    void reset_seen();

    // TransferEndpoint
    Offer offer(Phase phase) override;
    void send(Phase phase, uint8_t* dst, size_t n, size_t* bad_parity) override;
    void receive(Phase phase, const uint8_t* data, size_t n, size_t first_parity_error) override;
    void transferred(const TransferResult& result) override;

    void attach_at_own_id();
    void arbitration_won();
    void selection_timed_out();
    // What the running command does with the target's REQ: nothing unless
    // the chip is connected, runs a command, has no byte of its own
    // outstanding, and the bus has a REQ waiting with no transfer running.
    void service() {
        if (!connected_ || cmd_ == Cmd::None || acked_ || bus_.transfer_running() || bus_.ack_held() ||
            !bus_.request_pending())
            return;
        serve();
    }
    void serve();
    // acked_ = on.  While an acknowledge() is outstanding, an edge of REQ or
    // ACK alone changes nothing here (the phase shown stays, and service()
    // waits for the chunk's end): the bus spares those calls, the REQ that
    // drops at the end of every chunk among them.
    void acknowledging(bool on) {
        acked_ = on;
        if (on == narrowed_) return;
        narrowed_ = on;
        if (attached_)
            bus_.set_interest(id_,
                              on ? BusLines{static_cast<uint16_t>(~(sig::REQ | sig::ACK)), 0xFF} : ScsiBus::ALL_LINES);
    }
    void end(uint8_t int_bits, uint8_t seq = 0);
    void disconnected();
    void abandon();
    size_t output_available() const;
    size_t input_room() const;
    uint32_t dma_room(bool to_memory) const;
    void take(bool hold);
    void stop_everything();

    ChipCore& core_;
    Dma8237& dma_controller_;
    Scheduler& scheduler_;
    ScsiBus& bus_;
    Port port_{*this};
    Ear ear_{*this};
    Spxr71Target target_side_;
    ProtocolTimeout selection_timer_;
    SelectionSteps steps_;  // the timed edges of a selection or a reselection

    bool attached_ = false;
    int id_ = -1;
    int clash_told_ = -1;  // the ID whose clash was last told (once per ID)
    bool connected_ = false;
    int target_ = -1;
    bool reselect_enabled_ = false;
    bool resetting_ = false;  // our own RST pulse is going out

    Cmd cmd_ = Cmd::None;
    bool dma_ = false;
    bool atn_ = false;
    SelStage stage_ = SelStage::Arbitrating;
    Phase start_phase_ = Phase::DataOut;
    bool acked_ = false;         // an acknowledge() is outstanding
    bool narrowed_ = false;      // the bus spares our REQ and ACK edges (acknowledging)
    bool hold_ = false;          // the outstanding one keeps ACK on its byte
    bool message_sent_ = false;  // selection: the MESSAGE OUT byte went out
    bool command_seen_ = false;  // selection: the target entered COMMAND
    bool got_status_ = false;
    uint8_t resel_byte_ = 0;
};

}  // namespace emu

#endif
