// scsi_target.h - a SCSI target on the bus: the bus state machine that every
// target device shares, and the command set it serves commands with.
//
// ScsiTarget does what the bus asks of any target: it answers a selection,
// takes IDENTIFY and the other MESSAGE OUT bytes, answers SDTR, receives the
// CDB, runs the data phase of the command set's plan, disconnects and
// reselects, sends the status and COMMAND COMPLETE.  What a command means is
// the command set's business: the state machine hands it the CDB, plays back
// the plan it answers with (which data phase, how many bytes, whether the
// target may disconnect for it), moves the data from or to it and asks it for
// the status byte at the end.
//
// The interface between the two (CommandSet):
//   command_length(opcode)  bytes of the CDB that starts with `opcode`, asked
//                           as soon as the opcode is in (1 to 16);
//   start(...)              the CDB is in: begin the command, answer its plan;
//   refuse(...)             the CDB came with bad parity: begin a command that
//                           is not executed but ends in CHECK CONDITION with
//                           this sense;
//   read_data / write_data  bytes [pos, pos + n) of the plan's data phase, in
//                           order, as the handshakes ask for them;
//   fail(...)               the target saw a fault in the data phase (bad
//                           parity, INITIATOR DETECTED ERROR): the command
//                           ends in CHECK CONDITION with this sense;
//   finish()                the data phase is over: the status byte;
//   drop()                  the command ends without status (ABORT, bus free,
//                           the initiator never answers the reselection);
//   reset()                 power-on, bus reset or BUS DEVICE RESET;
//   busy()                  a command was started and is not finished or
//                           dropped;
//   reachable()             asked once per selection: false leaves the
//                           selection unanswered (it times out), as for a
//                           target that is not there (default: true);
//   lost()                  asked after start() and finish(): true when the
//                           command set could not carry out the command at
//                           all (the real unit behind it went away); the
//                           target then leaves the bus at once, as a target
//                           that dies does (default: false).
// Each call is made with the target connected to the command's initiator (or
// reconnected to it), and at most one command is open at a time: a command
// disconnected while it waits for reselection stays the open one, and a
// selection meanwhile is answered BUSY without reaching the command set.
//
// A command set whose answers come later (its commands are carried out
// elsewhere) answers start() or refuse() with a plan marked `pending`, or
// finish() with CommandSet::LATER, and gives the answer afterwards, never
// from within the call, with ScsiTarget::command_answered(plan) or
// ScsiTarget::status_answered(status).  Meanwhile the target waits: when it
// may disconnect (a known initiator, and the privilege or the `always`
// policy) it sends SAVE DATA POINTER and DISCONNECT, goes bus free and
// reselects once the answer is in and the reselection delay is over;
// otherwise (or when the initiator rejects the DISCONNECT) it holds the bus,
// keeping the phase lines of the last phase and asserting no REQ until the
// answer.  A plan answered after a disconnection moves its data without a
// second one.  An answer after drop() or reset() (ABORT, a reset, a failed
// reselection) is ignored.
#ifndef EMU_SCSI_TARGET_H
#define EMU_SCSI_TARGET_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "emu/core/scheduler.h"
#include "emu/scsi/scsi_bus.h"
#include "emu/scsi/selection_steps.h"

namespace emu {

// ------------------------------------------------------------------ settings

enum class DisconnectPolicy : uint8_t {
    honour,  // disconnect when IDENTIFY grants the privilege (bit 6)
    always,  // disconnect on every read and write, privilege or not
    never,   // never disconnect
};

// Where the target stops answering: it enters the phase (or, for `reselect`,
// disconnects) and then never asserts REQ (never reselects).  Only a bus
// reset ends it.
enum class TargetHang : uint8_t { none, command, data, status, message, reselect };

// Information phases in which the target can send a byte with bad parity.
enum class ParityPhase : uint8_t { none, data_in, status, message_in };

// How a target fails to answer an SDTR request in MESSAGE IN.
enum class SdtrNoAnswer : uint8_t {
    none,
    command,       // it goes on (to COMMAND) as if no SDTR had come: asynchronous
    reject_early,  // MESSAGE REJECT after the third byte, ATN still asserted
    again,         // REQ again in MESSAGE OUT after the last byte: the message once more
};

// The knobs that make the target misbehave on the bus on purpose.
struct TargetFaults {
    // Bad parity on byte `parity_index` (from 0) of the phase, counted over
    // one command (every command).
    ParityPhase parity_phase = ParityPhase::none;
    uint32_t parity_index = 0;
    // Unexpected phases.
    int16_t message_before_data = -1;    // this message byte in MESSAGE IN before the data, or -1
    bool extra_status_byte = false;      // two status bytes, then the message
    bool no_command_after_sdtr = false;  // after answering SDTR, disconnect instead of COMMAND
    // After the IDENTIFY of a selection, COMMAND although ATN is still
    // asserted: the messages that follow it are not taken.
    bool command_after_identify = false;
    int16_t message_before_status = -1;  // this message byte in MESSAGE IN before the status, or -1
    SdtrNoAnswer sdtr_no_answer = SdtrNoAnswer::none;
    TargetHang hang = TargetHang::none;
    // SDTR: reject (MESSAGE REJECT) every request, or the synchronous ones
    // (offset above 0) asking for a period factor below `sdtr_reject_below`
    // (0: none).
    bool sdtr_reject_all = false;
    uint8_t sdtr_reject_below = 0;
    // SDTR: answer with these values (-1: by the rules).
    int16_t sdtr_answer_offset = -1;
    int16_t sdtr_answer_period = -1;
};

// The target's own synchronous limits.
struct SdtrLimits {
    uint8_t min_period_factor = 25;  // 100 ns: fast SCSI
    uint8_t max_offset = 15;
};

struct TargetConfig {
    uint8_t id = 0;
    SdtrLimits sdtr;
    DisconnectPolicy disconnect = DisconnectPolicy::honour;
    Nanos reselect_delay = 500'000;  // from bus free to arbitration for reselection
    TargetFaults faults;
};

// ----------------------------------------------------------------- SDTR

struct SdtrAgreement {
    bool reject = false;  // answer MESSAGE REJECT: asynchronous
    uint8_t period_factor = 0;
    uint8_t offset = 0;  // 0: asynchronous
};

// The target's answer to an SDTR request: the slower period and the smaller
// offset of the request and the target's limits (the request itself when it
// fits), unless a knob says otherwise.
SdtrAgreement answer_sdtr(const SdtrLimits& limits, const TargetFaults& faults, uint8_t period_factor, uint8_t offset);

// ---------------------------------------------------------- command set

enum class DataDirection : uint8_t { none, in, out };

// What a command needs once its CDB is in.
struct CommandPlan {
    DataDirection direction = DataDirection::none;
    uint64_t length = 0;        // bytes of the data phase
    bool media_access = false;  // a read or write: the target may disconnect for it
    Nanos req_pace = 0;         // asynchronous data: one REQ at a time this far apart (0: no pacing)
    bool pending = false;       // not known yet: ScsiTarget::command_answered() gives it later
};

// The commands a target serves (see the top of this file).
class CommandSet {
public:
    static constexpr int LATER = -1;  // finish(): the status comes with ScsiTarget::status_answered()

    virtual ~CommandSet() = default;

    virtual size_t command_length(uint8_t opcode) const = 0;
    // `initiator` is 0-7 (7 when the selection did not name it); `lun` the
    // IDENTIFY's logical unit, or -1 without IDENTIFY; `cdb` holds `len`
    // bytes: command_length(cdb[0]), at most 16.
    virtual CommandPlan start(uint8_t initiator, int lun, const uint8_t* cdb, size_t len) = 0;
    virtual CommandPlan refuse(uint8_t initiator, uint8_t key, uint8_t asc, uint8_t ascq) = 0;
    // Outside the plan's length nothing is read (zeros) or written.
    virtual void read_data(uint64_t pos, uint8_t* out, size_t n) = 0;
    virtual void write_data(uint64_t pos, const uint8_t* in, size_t n) = 0;
    virtual void fail(uint8_t key, uint8_t asc, uint8_t ascq) = 0;
    virtual int finish() = 0;  // the status byte (0-255), or LATER
    virtual void drop() = 0;
    virtual void reset() = 0;
    virtual bool busy() const = 0;
    virtual bool reachable() { return true; }
    virtual bool lost() const { return false; }
};

// ----------------------------------------------------------- the target

// The target on the bus.  One connection at a time; one command may be
// disconnected while it waits for reselection (a selection meanwhile gets
// status BUSY).  The target:
//   - answers a selection of its ID by asserting BSY at once; the initiator
//     is the other ID bit of the selection (with no other bit the initiator
//     is unknown and the target never disconnects); more than two ID bits
//     are not answered;
//   - goes to MESSAGE OUT whenever ATN is asserted at a phase boundary (also
//     after each MESSAGE IN byte: the initiator's way to reject it), taking
//     the message bytes one at a time while ATN stays asserted;
//   - supports IDENTIFY, SDTR, ABORT (bus free, the command is dropped), BUS
//     DEVICE RESET (bus free, as a bus reset), MESSAGE REJECT (of its SDTR
//     answer: asynchronous; of SAVE DATA POINTER/DISCONNECT: it stays
//     connected), NO OPERATION, INITIATOR DETECTED ERROR (the data phase ends,
//     CHECK CONDITION 0B/48/00) and MESSAGE PARITY ERROR (its last message is
//     sent again); any other message gets MESSAGE REJECT;
//   - with the disconnect privilege (and a known initiator), sends SAVE DATA
//     POINTER and DISCONNECT after the CDB of a read or write, goes bus free,
//     waits the reselection delay, arbitrates, reselects (250 ms time-out,
//     retried up to RESELECT_TRIES times, then the command is dropped), sends
//     IDENTIFY and moves the data;
//   - checks the parity of what it receives: a bad CDB byte ends the command
//     with CHECK CONDITION 0B/47/00 (not executed), a bad data-out byte the
//     same after the bytes before it were written; message bytes with bad
//     parity are dropped;
//   - moves data synchronously after an agreement with that initiator (its
//     answer's period and offset), asynchronously otherwise; a bus reset or
//     BUS DEVICE RESET ends every agreement and every connection.
class ScsiTarget : public ScsiDevice, private TransferEndpoint {
public:
    static constexpr Nanos RESPONSE = 100;  // asynchronous handshake response
    static constexpr Nanos RESELECT_TIMEOUT = timing::SELECTION_TIMEOUT;
    static constexpr int RESELECT_TRIES = 8;

    // Attaches itself to `bus` at config.id (masked to 0-7); serves the
    // commands with `commands`, which must outlive it.
    ScsiTarget(ScsiBus& bus, const TargetConfig& config, CommandSet& commands);
    ~ScsiTarget() override;
    ScsiTarget(const ScsiTarget&) = delete;
    ScsiTarget& operator=(const ScsiTarget&) = delete;

    int id() const { return config_.id; }
    // The agreement with initiator `id` (offset 0: asynchronous).
    SdtrAgreement agreement(int initiator) const { return agreement_[initiator & 7]; }
    bool connected() const { return state_ == State::connected; }
    bool disconnected_command() const { return waiting_reselection_; }

    // The answers of a command set that answered `pending` or LATER (see the
    // top of this file).
    void command_answered(const CommandPlan& plan);
    void status_answered(uint8_t status);
    // Instead of an answer: the command set cannot carry out the command
    // (the unit behind it went away).  The target leaves the bus at once, as
    // one that dies does; a command waiting for reselection reselects first,
    // so that its initiator is not left waiting.
    void command_lost();

    void bus_changed(const BusLines& now, const BusLines& before) override;
    void bus_reset() override;

private:
    enum class State : uint8_t {
        idle,         // not on the bus (possibly holding a disconnected command)
        selected,     // BSY answered, waiting for SEL to drop
        connected,    // driving an information phase
        arbitrating,  // for reselection
        reselecting,  // SEL and I/O with both IDs, waiting for the initiator's BSY
    };
    // What happens when the last queued MESSAGE IN byte is acknowledged.
    enum class AfterMessage : uint8_t { nothing, disconnect, complete, sdtr, bus_free };
    // Things a MESSAGE OUT byte asks for once its handshake is over.
    enum class OutAction : uint8_t { nothing, abort, device_reset };

    // One command from selection to COMMAND COMPLETE.  A disconnected
    // command is parked while the target is off the bus.
    struct Process {
        int initiator = -1;  // -1: unknown
        int lun = -1;        // from IDENTIFY, -1 without
        bool privilege = false;
        bool busy_reply = false;  // selected while a command is parked: answer BUSY
        std::array<uint8_t, 16> cdb{};
        size_t cdb_len = 0;  // 0 until the opcode is in
        size_t cdb_pos = 0;
        bool cdb_parity = false;
        bool command_started = false;
        bool fault_message_due = false;
        bool status_message_sent = false;  // the fault's message before the status
        bool disconnect_due = false;
        DataDirection data_dir = DataDirection::none;
        uint64_t data_len = 0;
        uint64_t data_pos = 0;
        Nanos req_pace = 0;
        std::array<uint8_t, 2> status{};
        size_t status_len = 0;
        size_t status_pos = 0;
        bool status_ready = false;
        bool complete_queued = false;
        uint32_t message_in_sent = 0;
        bool awaiting_plan = false;          // the command set answered `pending`
        bool awaiting_status = false;        // the command set answered LATER
        bool dies = false;                   // lost while disconnected: reselect, then leave the bus
        bool wait_disconnect_tried = false;  // since this connection began
    };

    // TransferEndpoint
    Offer offer(Phase phase) override;
    void send(Phase phase, uint8_t* dst, size_t n, size_t* bad_parity) override;
    void receive(Phase phase, const uint8_t* data, size_t n, size_t first_parity_error) override;
    void transferred(const TransferResult& result) override;

    void selected(int initiator);
    void connect();
    void proceed();
    void enter(Phase phase);
    void phase_settled();
    void request();
    void queue_message(const uint8_t* bytes, size_t n, AfterMessage after);
    void message_in_done();
    void message_byte(uint8_t b);
    void message_complete();
    void message_out_done();
    void command_received();
    void bus_free();
    void device_reset();
    void disconnect_now();
    void reject_message();
    void answer_sdtr_request(uint8_t period_factor, uint8_t offset);
    void apply_reject();
    void reselect_due();
    void reselect_won();
    void reselect_answered();
    void reselect_timed_out();
    void clear_connection();
    bool may_disconnect(const Process& p) const;
    void take_plan(Process& p, const CommandPlan& plan, bool may_disconnect_for_data);
    void set_status(Process& p, uint8_t status);
    void wait_for_answer();
    Process* waiting_process();
    void answered(Process& p);
    void die();
    bool hangs(TargetHang where) const { return config_.faults.hang == where; }
    uint8_t unit_initiator() const { return static_cast<uint8_t>(process_.initiator < 0 ? 7 : process_.initiator); }

    ScsiBus& bus_;
    TargetConfig config_;
    CommandSet& commands_;
    std::array<SdtrAgreement, BUS_IDS> agreement_{};

    // Connected, bus_changed() acts on a rising ATN alone: the bus spares
    // the calls for every other edge (ScsiBus::set_interest).
    void set_state(State s) {
        if ((s == State::connected) != (state_ == State::connected) && bus_.device(config_.id) == this)
            bus_.set_interest(config_.id, s == State::connected ? BusLines{sig::ATN, 0} : ScsiBus::ALL_LINES);
        state_ = s;
    }
    State state_ = State::idle;
    Phase phase_ = Phase::Command;
    // The selection in progress was put to reachable(), with this answer.
    bool selection_asked_ = false;
    bool selection_answered_ = false;
    bool hung_ = false;
    Timer settle_timer_;
    Timer reselect_timer_;
    ProtocolTimeout reselect_timeout_;
    SelectionSteps steps_;  // the timed edges of a selection or a reselection
    int reselect_tries_ = 0;

    Process process_;
    Process parked_;
    bool waiting_reselection_ = false;
    bool reselect_on_answer_ = false;  // the reselection delay ran out while a parked command waits
    bool holding_ = false;             // connected, waiting for the command set with no REQ

    // The connection: MESSAGE IN queue; the last message sent, for MESSAGE
    // PARITY ERROR; the message being received in MESSAGE OUT.
    std::array<uint8_t, 16> msg_in_{};
    size_t msg_in_len_ = 0;
    size_t msg_in_pos_ = 0;
    uint16_t msg_in_starts_ = 0;  // bit k: a message starts at msg_in_[k]
    AfterMessage after_msg_ = AfterMessage::nothing;
    std::array<uint8_t, 16> last_msg_{};
    size_t last_msg_len_ = 0;
    AfterMessage last_after_ = AfterMessage::nothing;
    SdtrAgreement pending_sdtr_;
    std::array<uint8_t, 16> msg_out_{};
    size_t msg_out_len_ = 0;   // bytes of the current message so far
    size_t msg_out_need_ = 0;  // bytes it has in all (0 until known)
    bool msg_out_parity_ = false;
    OutAction out_action_ = OutAction::nothing;
    uint8_t rejected_ = 0xFF;  // the message the initiator may be rejecting
    bool data_parity_ = false;
    // Faults of the connection: the next phase is entered and requested
    // whatever ATN says (once); the IDENTIFY of the selection is in; a
    // MESSAGE REJECT is due before the next message byte; the rest of the
    // message being received is not acted on; an SDTR request is to be
    // asked for again, and has been.
    bool atn_ignored_ = false;
    bool identify_in_ = false;
    bool reject_now_ = false;
    bool msg_out_dropped_ = false;
    bool ask_again_ = false;
    bool asked_again_ = false;
};

}  // namespace emu

#endif
