// iscsi_bridge.h - a target on the emulated bus whose commands a real logical
// unit carries out over iSCSI.
//
//   LunLink         what the bridge needs of the LUN: connect, and run one
//                   whole command (IscsiClient, or a stand-in in the tests).
//   IscsiCommands   the bridge's command set behind the target's bus state
//                   machine (scsi_target.h).
//   IscsiBridge     the two put together at one ID, with an IscsiClient.
//
// What the command set does:
//   - Every CDB goes to the LUN as it came, with the data of the data-out
//     phase; the LUN's status, data and sense come back.  A read runs while
//     the target waits for its answer, disconnected when the initiator
//     allows it (else holding the bus), then reselects and moves the data;
//     the other commands without data out run when the CDB is in, one with
//     data out once its data is in (the status phase waits for it).
//   - The length of the data phase comes from the CDB: the blocks of a read
//     or write (the block size is taken from the LUN's READ CAPACITY answers,
//     512 until one passed), the allocation or parameter list length of the
//     other commands of a direct-access device; a command it does not know
//     moves no data.  Data in that the LUN sends beyond that length is cut
//     off and noted in the trace.  A read or write may disconnect.
//   - The LUN is the bridge's logical unit 0.  A command whose IDENTIFY names
//     another does not reach it: as on the disk, INQUIRY answers peripheral
//     qualifier 3, REQUEST SENSE and every other command LOGICAL UNIT NOT
//     SUPPORTED (05/25/00).  The CDB's own LUN bits go to the LUN as they are.
//   - Sense comes with the status (autosense): it is kept for the initiator
//     and the next REQUEST SENSE of that initiator is answered from it (then
//     it is cleared), as by a target with contingent allegiance; a REQUEST
//     SENSE with nothing kept goes to the LUN.  Any other command clears it.
//   - The connection lost in a command (no answer within the time-out, or a
//     broken connection): the target leaves the bus at once, as a target that
//     dies does (a disconnected read reselects first, so that the initiator
//     is not left waiting); one line goes to the report sink (standard
//     error); later
//     selections are not answered (they time out) until a connection is back
//     (tried at each selection).
#ifndef EMU_ISCSI_BRIDGE_H
#define EMU_ISCSI_BRIDGE_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/devices/iscsi/iscsi_client.h"
#include "emu/scsi/scsi_target.h"
#include "emu/core/scheduler.h"

namespace emu {

struct IscsiConfig {
    uint8_t id = 0;
    std::string url;       // iscsi://[USER[%PASSWORD]@]HOST[:PORT]/TARGET-IQN/LUN
    std::string password;  // USER's when the URL has none (from a file or the environment)
    int timeout_ms = IscsiClient::DEFAULT_TIMEOUT_MS;
    SdtrLimits sdtr;
    DisconnectPolicy disconnect = DisconnectPolicy::honour;
    Nanos reselect_delay = 500'000;

    TargetConfig target() const { return TargetConfig{id, sdtr, disconnect, reselect_delay, {}}; }
};

class IscsiCommands final : public CommandSet {
public:
    using Sink = std::function<void(const std::string& line)>;
    static constexpr uint32_t DEFAULT_BLOCK_SIZE = 512;
    static constexpr size_t MAX_DATA = 16u << 20;  // bytes of one data phase at most

    // `link` must outlive the command set; `id` is the bridge's on the bus.
    // Notes go to the trace sink (a cut-off reply), reports of the
    // connection to the report sink (standard error unless set).
    IscsiCommands(LunLink& link, uint8_t id);
    void set_trace_sink(Sink sink) { trace_ = std::move(sink); }
    void set_report_sink(Sink sink) { report_ = std::move(sink); }

    // CDB bytes: 6, 10, 16 and 12 for groups 0, 1-2, 4 and 5; the opcode
    // alone for the reserved and vendor groups (3, 6, 7).
    static size_t cdb_length(uint8_t opcode);
    size_t command_length(uint8_t opcode) const override { return cdb_length(opcode); }

    CommandPlan start(uint8_t initiator, int lun, const uint8_t* cdb, size_t len) override;
    CommandPlan refuse(uint8_t initiator, uint8_t key, uint8_t asc, uint8_t ascq) override;
    void read_data(uint64_t pos, uint8_t* out, size_t n) override;
    void write_data(uint64_t pos, const uint8_t* in, size_t n) override;
    void fail(uint8_t key, uint8_t asc, uint8_t ascq) override;
    int finish() override;
    void drop() override;
    void reset() override;
    bool busy() const override { return active_; }
    bool reachable() override;
    bool lost() const override { return lost_; }

    // With a target, the answer to a read comes later: the target
    // disconnects (or holds the bus) meanwhile, as a disk does before its
    // data, and the LUN is looked at every POLL of the scheduler's time.
    // Other commands, a write's status, and every command without a target
    // are waited for in start() or finish().
    static constexpr Nanos POLL = 10'000;
    static constexpr int WAIT_MS = 1;  // each look at the LUN waits this long for its answer at most
    void attach(ScsiTarget& target, Scheduler& scheduler);

    uint32_t block_size() const { return block_size_; }
    // A read's answer is awaited from the LUN.
    bool awaiting_answer() const { return waiting_; }
    LunLink& link() { return link_; }
    // The sense kept for `initiator` (empty: none).
    const std::vector<uint8_t>& kept_sense(uint8_t initiator) const { return sense_[initiator & 7]; }

private:
    struct Shape {
        DataDirection direction = DataDirection::none;
        uint64_t length = 0;
        bool media = false;
    };
    Shape shape(const uint8_t* cdb, size_t len) const;
    LunCommand request() const;     // the open command for the LUN
    void take(const LunAnswer& a);  // its answer
    CommandPlan plan() const;       // the data phase once the answer is in
    void run() { take(link_.run(request())); }
    void launch();
    void tick();

    LunLink& link_;
    uint8_t id_;
    Sink trace_;
    Sink report_;
    std::array<std::vector<uint8_t>, 8> sense_{};
    uint32_t block_size_ = DEFAULT_BLOCK_SIZE;
    bool lost_ = false;  // the open command's connection went away
    bool down_ = false;  // reported lost, not connected since

    bool active_ = false;
    uint8_t initiator_ = 0;
    std::vector<uint8_t> cdb_;
    Shape shape_;
    bool ran_ = false;  // the LUN has answered
    uint8_t status_ = 0;
    std::vector<uint8_t> data_;  // data in, or the data out gathered
    bool failed_ = false;        // fail(): CHECK CONDITION with failed_sense_
    std::vector<uint8_t> failed_sense_;

    ScsiTarget* target_ = nullptr;
    std::unique_ptr<Timer> poll_;
    bool waiting_ = false;     // for the answer of the read in progress
    uint64_t generation_ = 0;  // answers of a dropped command are not taken
    bool answer_in_ = false;
    LunAnswer answer_;
};

namespace detail {
// The bridge's parts, built before the target that serves them.
struct BridgeParts {
    BridgeParts(std::unique_ptr<IscsiClient> client, LunLink* link, uint8_t id);
    std::unique_ptr<IscsiClient> bridge_client;  // null with a caller's link
    IscsiCommands bridge_commands;
};
}  // namespace detail

// The bridge on the bus: the target's state machine (scsi_target.h) serving
// the bridge's command set, which an IscsiClient connects to the LUN.
class IscsiBridge final : private detail::BridgeParts, public ScsiTarget {
public:
    // Connects to the LUN first: nullptr and a message (naming the URL,
    // without its password) when it cannot be reached.
    static std::unique_ptr<IscsiBridge> create(ScsiBus& bus, const IscsiConfig& config, std::string* error);
    // With a LUN link of the caller's (the tests'); it must outlive the bridge.
    IscsiBridge(ScsiBus& bus, const IscsiConfig& config, LunLink& link);

    IscsiCommands& commands() { return bridge_commands; }
    // While the bridge waits for its LUN, `interrupted` is asked now and
    // then; true ends the wait as a lost connection (a key that aborts).
    void set_interrupt(std::function<bool()> interrupted) {
        (bridge_client ? static_cast<LunLink&>(*bridge_client) : bridge_commands.link())
            .set_interrupt(std::move(interrupted));
    }

private:
    IscsiBridge(ScsiBus& bus, const IscsiConfig& config, std::unique_ptr<IscsiClient> client);
};

}  // namespace emu

#endif
