// iscsi_connection.h - one iSCSI connection of the portal, as bytes in and
// bytes out (no socket here, so that a test or a fuzzer can drive it).
//
// A connection is a session of its own (MaxConnections 1): the login
// (iscsi_login.h), then the full-feature phase:
//   - SCSI Command: one task per command, kept in the order they came.  The
//     oldest is the one the bus runs (SCSI-2 untagged: one command of an
//     initiator at a time); a write's data is gathered first (immediate
//     data, unsolicited Data-Out up to FirstBurstLength when InitialR2T is
//     No, then an R2T at a time of at most MaxBurstLength), and the whole
//     buffer goes to the bus.  A read's data comes back as Data-In PDUs of at
//     most the initiator's MaxRecvDataSegmentLength, the status in the last
//     when there is no sense; otherwise a SCSI Response carries the sense.
//     A command past the window (MaxCmdSN) or with more data than a task may
//     hold is rejected.
//   - NOP-Out (answered with a NOP-In), Text (SendTargets), Logout, Task
//     Management (ABORT TASK, ABORT TASK SET, CLEAR TASK SET; LOGICAL UNIT
//     RESET and TARGET WARM / COLD RESET reset the bus).  SNACK and unknown
//     opcodes get a Reject.
// Whatever breaks the framing (a digest error, a data segment longer than
// declared, data beyond what a task expects) closes the connection; the
// connection then only wants its output sent.  Memory is bounded: one PDU
// being read, the window's tasks, MAX_TASK_DATA per task.
#ifndef EMU_ISCSI_CONNECTION_H
#define EMU_ISCSI_CONNECTION_H

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "emu/devices/iscsi/iscsi_login.h"
#include "emu/devices/iscsi/iscsi_pdu.h"

namespace emu {

class IscsiConnection;

// One SCSI command on its way to the bus and back.
struct PortalTask {
    IscsiConnection* owner = nullptr;
    uint32_t tag = 0;  // the initiator's task tag
    uint32_t cmd_sn = 0;
    int target_id = 0;
    int lun = 0;
    std::array<uint8_t, 16> cdb{};
    bool read = false, write = false;
    uint32_t expected = 0;        // expected data transfer length
    std::vector<uint8_t> buffer;  // write data gathered, or read data
    uint32_t received = 0;        // write data bytes in
    bool unsolicited_done = true;
    uint32_t r2t_tag = iscsi::RESERVED_TAG;  // the R2T outstanding
    uint32_t r2t_end = 0;
    uint32_t r2t_sn = 0;
    uint32_t solicited_data_sn = 0, unsolicited_data_sn = 0;
    bool queued = false;  // handed to the bus
    bool aborted = false;

    // The outcome, from the bus.
    bool failed = false;  // no status: the bus could not carry the command
    std::string why;      // its reason
    uint8_t status = 0;
    std::vector<uint8_t> sense;
    uint64_t moved = 0;  // data bytes moved on the bus

    bool ready() const { return !write || (unsolicited_done && received >= expected); }
};

// What a connection needs of the portal.
class PortalServices {
public:
    virtual ~PortalServices() = default;
    virtual bool known_target(const std::string& name) const = 0;
    virtual int target_id(const std::string& name) const = 0;
    virtual std::vector<std::string> target_names() const = 0;
    virtual const ChapCredentials* chap() const = 0;
    virtual uint16_t new_tsih() = 0;
    // The task is ready for the bus; done comes as task_done().
    virtual void queue(PortalTask* task) = 0;
    // Takes back a task not yet started: true; false when it is on the bus.
    virtual bool withdraw(PortalTask* task) = 0;
    virtual void reset_bus() = 0;
    virtual void log(const std::string& line) = 0;
};

class IscsiConnection {
public:
    static constexpr uint32_t WINDOW = 8;  // commands queued at once
    static constexpr uint32_t MAX_TASK_DATA = 16u << 20;

    explicit IscsiConnection(PortalServices& portal);
    ~IscsiConnection();
    IscsiConnection(const IscsiConnection&) = delete;
    IscsiConnection& operator=(const IscsiConnection&) = delete;

    // The portal's address as this connection reached it, for SendTargets.
    void set_address(std::string address) { address_ = std::move(address); }

    // Bytes from the initiator.
    void receive(const uint8_t* data, size_t n);
    // Bytes for the initiator; the caller takes what it sends.
    std::vector<uint8_t>& output() { return out_; }
    // The connection is over once its output is out.
    bool closing() const { return closing_; }
    const std::string& close_reason() const { return close_reason_; }
    bool full_feature() const { return state_ == State::full; }
    bool mid_pdu() const { return reader_.partial(); }
    // A task of this connection came back from the bus.
    void task_done(PortalTask* task);
    // The bus was reset: tasks waiting for it stay, the running one ends by
    // task_done().
    const std::string& initiator_name() const { return login_.initiator_name(); }

private:
    enum class State : uint8_t { login, full };
    void pdu(const Pdu& p);
    void login(const Pdu& p);
    void command(const Pdu& p);
    void data_out(const Pdu& p);
    void nop_out(const Pdu& p);
    void text(const Pdu& p);
    void logout(const Pdu& p);
    void task_management(const Pdu& p);
    void reject(const Pdu& p, uint8_t reason);
    void close(std::string why);
    void send(Pdu& p, bool status);  // status: StatSN advances
    void seq_fields(Pdu& p, bool status);
    void command_sn(const Pdu& p);
    bool outside_window(const Pdu& p) const;
    void advance();  // moves the oldest task on: R2T, queue, or answer
    void answer(PortalTask& t);
    void send_r2t(PortalTask& t);
    void check_condition(PortalTask& t, uint8_t key, uint8_t asc, uint8_t ascq);
    void drop_tasks();
    uint32_t max_cmd_sn() const;

    PortalServices& portal_;
    LoginNegotiator login_;
    State state_ = State::login;
    PduReader reader_;
    std::vector<uint8_t> out_;
    bool closing_ = false;
    std::string close_reason_;
    SessionParams params_;
    std::array<uint8_t, 6> isid_{};
    uint16_t tsih_ = 0;
    int target_id_ = -1;
    std::string address_;

    uint32_t stat_sn_ = 1;
    uint32_t exp_cmd_sn_ = 0;
    bool cmd_sn_known_ = false;
    uint32_t next_ttt_ = 1;
    std::deque<std::unique_ptr<PortalTask>> tasks_;
    // Task management responses waiting for a task that is on the bus.
    struct HeldResponse {
        uint32_t tag;
        uint32_t referenced;
    };
    std::vector<HeldResponse> held_;
};

}  // namespace emu

#endif
