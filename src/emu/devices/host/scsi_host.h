// scsi_host.h - a scripted initiator on the SCSI bus.
//
// ScsiHost sits at its own bus ID and runs a command list (scsi_host_script.h)
// against one target in virtual time: for each command it arbitrates,
// selects the target (with ATN and IDENTIFY, or without both), sends the
// CDB, serves whatever phases the target asks for and judges what came back.
// It is the other end of the bench's target mode, and it runs just as well
// against the emulated disk.
//
// What it does on the cable:
//   - MESSAGE OUT: IDENTIFY (LUN, disconnect privilege), then an SDTR when
//     the command negotiates; ATN is dropped while the REQ of a message's
//     last byte is up.  Asked for a byte with nothing to say, it sends NO
//     OPERATION.
//   - MESSAGE IN, one byte at a time with ACK held: COMMAND COMPLETE (bus
//     free expected), SAVE DATA POINTER, RESTORE POINTERS, DISCONNECT (bus
//     free, then it waits for the target's reselection, answers it with BSY
//     and takes IDENTIFY; pointers are restored as SCSI-2 implies), MESSAGE
//     REJECT (of its SDTR: asynchronous), the SDTR answer.  Any other message
//     it answers with MESSAGE REJECT through ATN, a message with bad parity
//     with MESSAGE PARITY ERROR, and both count against the command.
//   - SDTR: the answer must not be faster or further ahead than the request
//     (otherwise it is rejected, the command fails and the transfer stays
//     asynchronous); an accepted answer with an offset holds for the
//     target's data phases, in this connection and later ones, until a bus
//     reset or a rejection: the host's endpoint then runs with the agreed
//     period and offset.
//   - Data: written data comes from the command's pattern, read data is
//     compared with the pattern it expects as it arrives; nothing is kept
//     but INQUIRY and REQUEST SENSE replies (at most 255 bytes).  Bytes the
//     target moves beyond the command's length, in a data phase it should
//     not have, or in COMMAND after the CDB, are padded or dropped and
//     counted, up to SURPLUS_LIMIT; then the host stops answering REQ and
//     the phase time-out ends the command.
//
// Every wait ends: the bus-free wait before arbitration and every wait for
// the target while connected end after the phase time-out, a selection
// after the selection time-out (250 ms), a disconnection after the
// reselection time-out, and the whole command after the command time-out.
// On a time-out the command fails with its reason and the host releases
// every signal it drives (it never resets the bus).  A bus reset ends the
// current command as failed and ends the synchronous agreement.
//
// Each command ends in a HostResult, handed to the result sink (the program
// writes it into the bus trace) and kept; summary() is the text for the end.
#ifndef EMU_SCSI_HOST_H
#define EMU_SCSI_HOST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/core/scheduler.h"
#include "emu/scsi/scsi_bus.h"
#include "emu/scsi/selection_steps.h"
#include "emu/devices/host/scsi_host_script.h"

namespace emu {

struct HostSdtrOutcome {
    bool asked = false;
    bool answered = false;                  // an SDTR came back
    bool rejected = false;                  // MESSAGE REJECT came back
    uint8_t period_factor = 0, offset = 0;  // the answer's values
};

struct HostResult {
    size_t number = 0;      // the statement's place in the script, from 1
    std::string command;    // its text
    bool selected = false;  // the target answered the selection
    bool selection_timeout = false;
    bool status_valid = false;
    uint8_t status = 0;
    uint64_t data_bytes = 0;  // data-phase handshakes, both directions
    HostSdtrOutcome sdtr;
    Nanos started = 0, ended = 0;
    bool passed = false;
    std::string reason;  // why it failed; empty when it passed
};

// "host 6: 3 read6 blocks=3: GOOD, 1536 bytes: pass" (one line, no newline).
std::string format_host_result(int host_id, const HostResult& result);

class ScsiHost final : public ScsiDevice, private TransferEndpoint {
public:
    static constexpr Nanos RESPONSE = 50;              // asynchronous handshake response
    static constexpr uint64_t SURPLUS_LIMIT = 65536;   // bytes past what a command moves
    static constexpr size_t MESSAGE_LIMIT = 512;       // message and status bytes per command
    static constexpr int RECONNECT_LIMIT = 16;         // disconnections per command
    static constexpr size_t REASON_LIMIT = 6;          // failure reasons kept per command
    static constexpr uint64_t COMMAND_PAD_LIMIT = 16;  // extra COMMAND bytes for a target's over-long request

    using ResultSink = std::function<void(const HostResult&)>;

    // Attaches itself to `bus` at config.id and starts the script
    // config.start_delay from now.
    ScsiHost(ScsiBus& bus, HostConfig config);
    // Attaches itself without a script: commands come one at a time from
    // run() (a host adapter whose commands come from elsewhere).
    struct Driven {};
    ScsiHost(ScsiBus& bus, HostConfig config, Driven);
    ~ScsiHost() override;
    ScsiHost(const ScsiHost&) = delete;
    ScsiHost& operator=(const ScsiHost&) = delete;

    void set_result_sink(ResultSink sink) { sink_ = std::move(sink); }
    // Called once when the last statement is done.
    void set_finished(std::function<void()> done) { done_ = std::move(done); }

    const HostConfig& config() const { return config_; }
    const std::vector<HostResult>& results() const { return results_; }
    bool finished() const { return state_ == State::done; }

    // Runs one command (HostOp::raw, or any other) now; `done` gets its
    // result once it has ended, however it ends.  False, and nothing runs,
    // while another command of the host is under way.
    using CommandDone = std::function<void(const HostResult&)>;
    bool run(const HostCommand& command, CommandDone done);
    bool running() const { return state_ != State::idle && state_ != State::done; }
    // The synchronous agreement in force (offset 0: asynchronous).
    uint8_t agreed_period() const { return agreed_period_; }
    uint8_t agreed_offset() const { return agreed_offset_; }

    // "host 6 -> target 7: 4 commands, 3 passed, 1 failed" and a line per
    // command; lines end in "\n".
    std::string summary() const;

    void bus_changed(const BusLines& now, const BusLines& before) override;
    void bus_reset() override;

private:
    // Both public constructors: the parts, and the host on the bus at its ID.
    ScsiHost(ScsiBus& bus, HostConfig config, bool driven);
    static const char* op_name(HostOp op);
    enum class State : uint8_t {
        idle,          // between statements (a timer is armed)
        arbitrating,   // waiting for the bus and winning it
        selecting,     // SEL with both IDs, waiting for BSY
        connected,     // serving the target's phases
        disconnected,  // waiting for the target's reselection
        reselected,    // BSY answered, waiting for SEL to drop
        done,
    };
    enum class MessageKind : uint8_t { none, identify, sdtr, reject, parity_error, nop };
    enum class DataRole : uint8_t { none, in, out };

    // One command from its start to its result.
    struct Run {
        const HostCommand* cmd = nullptr;
        HostSettings set;
        HostResult result;
        std::vector<std::string> reasons;
        size_t more_reasons = 0;
        bool privilege = false;

        std::array<uint8_t, 16> cdb{};
        int target = 7;
        size_t cdb_len = 0, cdb_pos = 0;
        uint64_t command_pad = 0;

        // MESSAGE OUT queue and what each queued message is.
        std::array<uint8_t, 16> mo{};
        size_t mo_len = 0, mo_pos = 0;
        std::array<MessageKind, 16> mo_kind{};  // the kind of the message each byte belongs to
        MessageKind last_sent = MessageKind::none;
        size_t message_bytes = 0;  // message and status bytes of the command

        // The MESSAGE IN being received.
        std::array<uint8_t, 8> mi{};
        size_t mi_count = 0, mi_need = 0;
        bool answer_pending = false;  // a MESSAGE REJECT / PARITY ERROR to go out through ATN
        bool expect_identify = false;
        bool complete = false;
        bool disconnect = false;
        int disconnects = 0;
        bool sdtr_sent = false;

        // Data.
        DataRole role = DataRole::none;
        uint64_t length = 0;
        bool compare = false;
        DataPattern expected;
        bool keep_reply = false;
        std::array<uint8_t, 256> reply{};
        uint64_t pos = 0, saved = 0, reached = 0;
        uint64_t surplus = 0;
        uint64_t mismatches = 0, first_mismatch = 0;
        uint8_t mismatch_expected = 0, mismatch_got = 0;
        bool wrong_phase_noted = false;
        bool data_parity_noted = false;
        bool cut_off = false;  // the host stopped answering REQ: a limit was reached

        std::array<uint8_t, 4> status{};
        size_t status_count = 0;

        bool have_phase = false;
        Phase phase = Phase::Command;
    };

    // TransferEndpoint
    Offer offer(Phase phase) override;
    Offer offer_for(Phase phase, bool messages_left);
    void send(Phase phase, uint8_t* dst, size_t n, size_t* bad_parity) override;
    void receive(Phase phase, const uint8_t* data, size_t n, size_t first_parity_error) override;
    void transferred(const TransferResult& result) override;

    void schedule_next(bool after_command);
    void step_due();
    void begin(const HostCommand& cmd);
    void arbitrate();
    void won();
    void answered_selection();
    void answer_reselection(const BusLines& now);
    void reconnected();
    void connected_bus_free();
    void wait_expired();
    void command_expired();
    void end();
    void evaluate();
    void fail(std::string reason);

    void queue_message(const uint8_t* bytes, size_t n, MessageKind kind);
    void drop_atn_for_last_byte();
    void message_byte(uint8_t b);
    void message_complete();
    void answer_with(uint8_t message, MessageKind kind);
    void sdtr_answer(uint8_t period, uint8_t offset);
    void data_in(const uint8_t* data, size_t n, size_t first_parity_error);
    void note_phase(Phase p);

    ScsiBus& bus_;
    HostConfig config_;
    int id_;
    State state_ = State::idle;
    size_t index_ = 0;      // next statement
    bool in_wait_ = false;  // the step timer ends a `wait`
    Timer step_timer_;
    ProtocolTimeout wait_timer_;  // bus-free wait, selection, phase or reselection time-out
    ProtocolTimeout command_timer_;
    SelectionSteps steps_;  // the timed edges of a selection or a reselection
    Run run_;

    uint8_t agreed_period_ = 0;
    uint8_t agreed_offset_ = 0;
    // The last successful write of each length: its data, for reads that
    // expect "what the last write of the same length sent".
    std::vector<std::pair<uint64_t, DataPattern>> writes_;

    std::vector<HostResult> results_;
    bool driven_ = false;
    HostCommand driven_command_;
    CommandDone driven_done_;
    ResultSink sink_;
    std::function<void()> done_;
};

}  // namespace emu

#endif
