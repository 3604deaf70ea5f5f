// iscsi_client.h - one iSCSI session with one logical unit, through libiscsi.
//
// IscsiClient logs in to the target that a URL names
// (iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN) and carries out
// whole SCSI commands on its LUN: a CDB, the data to send or the number of
// bytes to take, and back the status, the data and the sense bytes that came
// with CHECK CONDITION.  A command runs synchronously (run) or asynchronously
// (start, then service until it is done).  Every wait is bounded by the
// client's time-out; a time-out or a broken connection ends the session, the
// command reports the connection lost, and connect() starts a new session.
//
// Nothing is retried behind the caller's back: libiscsi's automatic
// reconnection is switched off, so a lost connection is seen at once.
#ifndef EMU_ISCSI_CLIENT_H
#define EMU_ISCSI_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct iscsi_context;
struct scsi_task;

namespace emu {

struct LunCommand {
    std::vector<uint8_t> cdb;       // 1-16 bytes, sent as they are
    size_t data_in = 0;             // bytes the initiator takes (the expected length)
    std::vector<uint8_t> data_out;  // bytes sent to the LUN (none: no data out)
};

struct LunAnswer {
    bool lost = false;           // the connection failed or timed out; see `error`
    uint8_t status = 0;          // SCSI status byte
    std::vector<uint8_t> data;   // data in, as the LUN sent it
    std::vector<uint8_t> sense;  // sense bytes delivered with CHECK CONDITION
    size_t overflow = 0;         // bytes the LUN had beyond the expected length (residual overflow)
    std::string error;
};

// What a bridge needs of a logical unit.
class LunLink {
public:
    virtual ~LunLink() = default;
    virtual bool connected() const = 0;
    // A new session; false with a message.
    virtual bool connect(std::string* error) = 0;
    // One whole command; an answer with `lost` ends the session.
    virtual LunAnswer run(const LunCommand& command) = 0;
    // The same without waiting: `done` comes from a later service() (or at
    // once, from start() itself).  One command at a time.
    virtual void start(const LunCommand& command, std::function<void(LunAnswer)> done) = 0;
    virtual void service(int wait_ms) = 0;
    virtual bool pending() const = 0;
    // The LUN as it may be shown to a person.
    virtual std::string name() const = 0;
    // Asked now and then while run() waits: true ends the wait at once, as
    // a lost connection (a key the person pressed to abort).
    virtual void set_interrupt(std::function<bool()> interrupted) { (void)interrupted; }
};

class IscsiClient final : public LunLink {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 5000;
    static constexpr const char* DEFAULT_INITIATOR = "iqn.2026-12.org.xr71:initiator";

    // Nothing is connected yet.  `timeout_ms` bounds every wait for the target.
    // `password` is the user's when the URL names a user without one.
    explicit IscsiClient(std::string url, int timeout_ms = DEFAULT_TIMEOUT_MS,
                         std::string initiator_name = DEFAULT_INITIATOR, std::string password = {});
    ~IscsiClient() override;
    IscsiClient(const IscsiClient&) = delete;
    IscsiClient& operator=(const IscsiClient&) = delete;

    // Connects and logs in (a session already there is ended first), then
    // asks the LUN for its INQUIRY data: a LUN that the target does not have
    // fails.  False with a message that names the URL (without a password).
    bool connect(std::string* error) override;
    void disconnect();
    bool connected() const override { return ctx_ != nullptr; }

    // The whole command, waiting at most the time-out.
    LunAnswer run(const LunCommand& command) override;
    std::string name() const override { return shown_url_; }

    // Starts a command; `done` is called from service() (or from start()
    // itself when the command cannot be sent).  One command at a time.
    void start(const LunCommand& command, std::function<void(LunAnswer)> done) override;
    bool pending() const override { return static_cast<bool>(done_); }
    // Moves the session on: waits up to `wait_ms` for the target (0: only
    // what is there), completes the command when its answer is in, and ends
    // it as lost when its time is up or the connection broke.
    void service(int wait_ms) override;

    void set_interrupt(std::function<bool()> interrupted) override { interrupted_ = std::move(interrupted); }
    static constexpr int INTERRUPT_LOOK_MS = 20;  // how often run() asks

    // The URL as it may be shown: a password is left out.
    const std::string& shown_url() const { return shown_url_; }
    int lun() const { return lun_; }
    const std::string& initiator_name() const { return initiator_; }

    // The URL without the password of its user part.
    static std::string redact(const std::string& url);

private:
    struct Pending;
    struct Step {  // connect or login, which libiscsi reports to a callback
        bool done = false;
        int status = 0;
    };
    static void step_done(iscsi_context* ctx, int status, void* command_data, void* private_data);
    static void command_done(iscsi_context* ctx, int status, void* command_data, void* private_data);
    bool wait_until(const bool& flag, long long deadline_ms, std::string* error);
    void finish(LunAnswer answer);
    std::string context_error() const;

    std::string url_;
    std::string password_;
    std::string shown_url_;
    std::string initiator_;
    int timeout_ms_;
    int lun_ = 0;
    iscsi_context* ctx_ = nullptr;
    // The connect callback is called once more when the connection breaks
    // later, so its result lives as long as the client.
    Step connect_step_;

    std::function<void(LunAnswer)> done_;
    std::function<bool()> interrupted_;
    std::unique_ptr<Pending> pending_;
    long long deadline_ms_ = 0;
};

}  // namespace emu

#endif
