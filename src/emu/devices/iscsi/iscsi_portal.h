// iscsi_portal.h - an iSCSI portal in front of the emulated bus: real
// initiators drive the targets on it.
//
// The portal listens on one TCP address.  Every SCSI ID it can reach is one
// iSCSI target, iqn.2027-01.org.xr71:<bus>.id<N> (<bus> is the shared bus's
// name, or "local"), with LUN k selected by IDENTIFY k; SendTargets lists
// them.  Each connection is a session (iscsi_connection.h).
//
// Behind it, on the bus at its own ID, sits a host adapter: the scripted
// host's bus machinery (scsi_host.h) driven one command at a time.  A
// session's commands go to the bus one at a time, and the sessions take
// turns (first come, first served, one command of each in the queue).  The
// adapter selects with ATN and IDENTIFY granting disconnection, moves the
// data from and into the task's buffer, and after CHECK CONDITION fetches
// the sense at once with REQUEST SENSE and returns it with the status.  A
// command the bus could not carry (a selection time-out, a phase time-out,
// a bus reset) ends with the iSCSI response "target failure".
//
// Time: nothing here runs by itself.  service() does the network's part
// without waiting (accepting, reading, answering, sending, closing the
// connections whose time is up) and hands ready tasks to the adapter; the
// machine's time moves them on the bus.  wake_fd() becomes readable when
// service() has something to do: a connection has bytes, a new one knocks,
// or the adapter has work that the machine must run (it stays readable then).
#ifndef EMU_ISCSI_PORTAL_H
#define EMU_ISCSI_PORTAL_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "emu/devices/iscsi/iscsi_connection.h"
#include "emu/devices/iscsi/iscsi_login.h"
#include "emu/devices/host/scsi_host.h"
#include "emu/scsi/scsi_bus.h"
#include "emu/core/scheduler.h"

namespace emu {

struct PortalConfig {
    bool present = false;
    std::string address = "127.0.0.1";
    int port = 3260;
    uint8_t id = 6;             // the host adapter's ID on the bus
    std::string chap_file;      // one-way CHAP: the file with the user and secret
    std::string bus = "local";  // the bus's name in the target names
    // A PDU that arrives wakes the machine in whatever it does: a watcher
    // thread marks the arrival, and the machine's next port access runs
    // service() (a bus of this process alone: on a shared bus the bus's own
    // polling goes first, and the portal is served at the bench's looks).
    bool wake_machine = false;
};

class IscsiPortal final : public PortalServices {
public:
    static constexpr size_t MAX_CONNECTIONS = 16;
    static constexpr int64_t LOGIN_TIMEOUT_MS = 30'000;  // from accept to the full-feature phase
    static constexpr int64_t STALL_TIMEOUT_MS = 30'000;  // half a PDU, or output not taken
    static constexpr size_t MAX_BACKLOG = 32u << 20;     // output held for one connection
    static constexpr size_t READ_PAUSE = 4u << 20;       // its output above which it is not read
    static constexpr const char* IQN_PREFIX = "iqn.2027-01.org.xr71:";

    // The IDs served, as they are now (a chip's own ID is the bench's to set).
    using Targets = std::function<std::vector<int>()>;
    // Listens and attaches the adapter at config.id.  nullptr and a message
    // when it cannot listen, or when the CHAP file is unusable.
    static std::unique_ptr<IscsiPortal> create(ScsiBus& bus, const PortalConfig& config, Targets targets,
                                               std::string* error);
    ~IscsiPortal() override;
    IscsiPortal(const IscsiPortal&) = delete;
    IscsiPortal& operator=(const IscsiPortal&) = delete;

    // The adapter on the bus (the machine keeps it); the portal uses it.
    std::unique_ptr<ScsiDevice> take_adapter();

    // "ADDRESS:PORT", as it listens.
    const std::string& address() const { return address_; }
    int port() const { return port_; }
    std::vector<std::string> target_names() const override;
    static std::string target_name(const std::string& bus, int id);

    int wake_fd() const { return wake_fd_; }
    void service();
    // A task on the bus or waiting for it.
    bool busy() const { return running_ != nullptr || !queue_.empty(); }
    // Lines for the user (a refused login, a connection closed for cause).
    void set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }
    size_t connections() const { return conns_.size(); }
    uint64_t commands() const { return commands_; }

private:
    struct Conn;
    IscsiPortal(ScsiBus& bus, const PortalConfig& config, Targets targets);
    bool listen(std::string* error);

    // PortalServices
    bool known_target(const std::string& name) const override { return target_id(name) >= 0; }
    int target_id(const std::string& name) const override;
    const ChapCredentials* chap() const override { return chap_ ? &*chap_ : nullptr; }
    uint16_t new_tsih() override;
    void queue(PortalTask* task) override;
    bool withdraw(PortalTask* task) override;
    void reset_bus() override;
    void log(const std::string& line) override;

    void accept_all();
    void read(Conn& c);
    void write(Conn& c);
    void watch(Conn& c);
    void start_next();
    void refuse(PortalTask* task, uint8_t asc);
    void command_done(const HostResult& r);
    void sense_done(const HostResult& r);
    void finish(PortalTask* task);
    void begin_command(const PortalTask& t, const char* text);
    void kick();
    void rearm_watcher();
    void watch_arrivals();  // the watcher thread
    // The data bytes a write's CDB asks for, by the block size last seen in
    // the target's READ CAPACITY answer (512 before); 0 for other commands.
    uint64_t write_length(const PortalTask& t) const;

    ScsiBus& bus_;
    PortalConfig config_;
    Targets targets_;
    std::optional<ChapCredentials> chap_;
    std::unique_ptr<ScsiHost> adapter_owned_;
    ScsiHost* adapter_ = nullptr;
    int listen_fd_ = -1;
    int epoll_fd_ = -1;
    int kick_fd_ = -1;
    bool kicked_ = false;
    int wake_fd_ = -1;  // readable when epoll_fd_ is, or kick_fd_
    // The watcher: arrivals_ counts what it saw (written by it, atomically),
    // seen_ what service() took in; rearm_fd_ lets it look again.
    uint32_t arrivals_ = 0;
    uint32_t seen_ = 0;
    uint32_t rearmed_at_ = 0;
    int rearm_fd_ = -1;
    int stop_fd_ = -1;
    std::thread watcher_;
    std::unique_ptr<Poller> poller_;
    std::string address_;
    int port_ = 0;
    std::vector<std::unique_ptr<Conn>> conns_;
    uint16_t tsih_ = 0;

    std::deque<PortalTask*> queue_;
    PortalTask* running_ = nullptr;
    HostCommand command_;
    std::vector<uint8_t> sense_;
    std::array<std::array<uint32_t, 8>, 8> block_size_ = [] {
        std::array<std::array<uint32_t, 8>, 8> b{};
        for (auto& lun : b) lun.fill(512);
        return b;
    }();
    uint64_t commands_ = 0;
    std::function<void(const std::string&)> log_;
};

}  // namespace emu

#endif
