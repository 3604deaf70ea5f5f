// scsi_disk.h - the emulated SCSI-2 direct-access device (a disk).
//
// The disk is built from small parts, each with one job:
//
//   DiskMedium        the blocks: SparseMedium keeps only blocks that were
//                     written (unwritten blocks read as zeros), ImageFileMedium
//                     keeps them in a file.
//   DirectAccessUnit  the command set of logical unit 0: decodes a CDB,
//                     serves its data from or to the medium, decides the status
//                     and keeps the sense data of every initiator.
//   answer_sdtr       the disk's side of a synchronous transfer negotiation.
//   ScsiDisk          the target on the bus: selection, message out/in,
//                     command, data, status, disconnect and reselection.
//
// DiskConfig holds the disk's machine settings, among them the knobs that
// make it misbehave on purpose (DiskFaults); scsi_disk_settings.h parses them.
//
// Choices made where SCSI-2 leaves room:
//   - Control byte: bits 7-6 (vendor) and 5-2 (reserved) are ignored, and so
//     is the flag bit (bit 1) while the link bit is 0, since the flag has a
//     meaning only in a linked command.  A Read(6) with control byte 0x9A or
//     0xAA is an ordinary read.  The disk does not implement linked commands
//     (its INQUIRY data says so).  On a READ or WRITE the link bit is taken,
//     as a vendor use of the control byte, as a request for a delay between
//     the REQs of the data phase (REQ_DELAY), and the command completes
//     normally; the bench's "Delay Between Reqs" entry sends control byte
//     0x01 for this.  On any other command, or with strict_link set, the link
//     bit ends the command in CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD
//     IN CDB (24/00) before any data phase, as SCSI-2 says for a target
//     without linked commands.
//   - A transfer length of 0 in READ(10)/WRITE(10) moves nothing and is GOOD;
//     in READ(6)/WRITE(6) it means 256 blocks.
//   - Sense data and unit attention are kept per initiator ID.  Any command
//     but REQUEST SENSE clears the initiator's sense data when it starts.
//   - A logical unit other than 0 (from IDENTIFY, or from CDB byte 1 bits 7-5
//     when no IDENTIFY came): INQUIRY answers peripheral qualifier 3 (0x7F),
//     REQUEST SENSE reports LOGICAL UNIT NOT SUPPORTED, every other command
//     ends in CHECK CONDITION with that sense (05/25/00).
//   - An opcode of a reserved or vendor group (3, 4, 6, 7) has no known CDB
//     length: the disk takes the opcode byte alone and ends the command with
//     INVALID COMMAND OPERATION CODE.
#ifndef EMU_SCSI_DISK_H
#define EMU_SCSI_DISK_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "emu/pc/scheduler.h"
#include "emu/scsi/scsi_bus.h"

namespace emu {

// ------------------------------------------------------------------ settings

enum class DisconnectPolicy : uint8_t {
    honour,  // disconnect when IDENTIFY grants the privilege (bit 6)
    always,  // disconnect on every read and write, privilege or not
    never,   // never disconnect
};

// Where the disk stops answering: it enters the phase (or, for `reselect`,
// disconnects) and then never asserts REQ (never reselects).  Only a bus
// reset ends it.
enum class DiskHang : uint8_t { none, command, data, status, message, reselect };

// Information phases in which the disk can send a byte with bad parity.
enum class ParityPhase : uint8_t { none, data_in, status, message_in };

// CHECK CONDITION with this sense for every command with this opcode.
struct ForcedCheck {
    uint8_t opcode = 0;
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};

struct DiskFaults {
    // UNIT ATTENTION, POWER ON OR RESET (06/29/00) once for each initiator
    // after power-on, a bus reset or a BUS DEVICE RESET.
    bool unit_attention = false;
    std::vector<ForcedCheck> forced_checks;
    // Bytes of sense data the disk has to send (the allocation length still
    // limits them).  18 is the full fixed format; below 8 the reply ends
    // before the additional-length byte; above 18 zero bytes follow.
    uint16_t sense_length = 18;
    // Bad parity on byte `parity_index` (from 0) of the phase, counted over
    // one command (every command).
    ParityPhase parity_phase = ParityPhase::none;
    uint32_t parity_index = 0;
    // Unexpected phases.
    bool skip_data = false;           // STATUS (GOOD) straight after the CDB of a read or write
    int16_t message_before_data = -1; // this message byte in MESSAGE IN before the data, or -1
    bool extra_status_byte = false;   // two status bytes, then the message
    bool no_command_after_sdtr = false;  // after answering SDTR, disconnect instead of COMMAND
    // Read data: byte `corrupt_offset` of every read's data XOR `corrupt_xor`.
    bool corrupt_read = false;
    uint64_t corrupt_offset = 0;
    uint8_t corrupt_xor = 0;
    DiskHang hang = DiskHang::none;
    // SDTR: reject (MESSAGE REJECT) every request, or the synchronous ones
    // (offset above 0) asking for a period factor below `sdtr_reject_below`
    // (0: none).
    bool sdtr_reject_all = false;
    uint8_t sdtr_reject_below = 0;
    // SDTR: answer with these values (-1: by the rules).
    int16_t sdtr_answer_offset = -1;
    int16_t sdtr_answer_period = -1;
};

// The disk's own synchronous limits.
struct SdtrLimits {
    uint8_t min_period_factor = 25;  // 100 ns: fast SCSI
    uint8_t max_offset = 15;
};

struct DiskConfig {
    static constexpr uint64_t DEFAULT_CAPACITY = 0x200000;  // blocks: 1 GiB of 512
    static constexpr uint64_t MAX_CAPACITY = 0x100000000;   // READ CAPACITY's 32-bit last LBA
    static constexpr uint32_t MAX_BLOCK_SIZE = 65536;
    static constexpr Nanos MIN_RESELECT_DELAY = 200'000;    // the disconnection delay

    bool present = true;  // false (--no-disk): the machine attaches no disk at all
    uint8_t id = 0;
    uint32_t block_size = 512;
    uint64_t capacity = 0;   // blocks; 0: DEFAULT_CAPACITY, or the image's size
    std::string image_path;  // empty: sparse memory
    SdtrLimits sdtr;
    DisconnectPolicy disconnect = DisconnectPolicy::honour;
    Nanos reselect_delay = 500'000;  // from bus free to arbitration for reselection
    bool strict_link = false;  // the link bit is refused on every command (see above)
    DiskFaults faults;
};

// ------------------------------------------------------------------- medium

class DiskMedium {
public:
    DiskMedium(uint32_t block_size, uint64_t blocks) : block_size_(block_size), blocks_(blocks) {}
    virtual ~DiskMedium() = default;
    DiskMedium(const DiskMedium&) = delete;
    DiskMedium& operator=(const DiskMedium&) = delete;

    uint32_t block_size() const { return block_size_; }
    uint64_t blocks() const { return blocks_; }
    uint64_t bytes() const { return blocks_ * block_size_; }

    // Byte ranges anywhere on the medium.  False when the range does not lie
    // on the medium (nothing is moved then) or the backing failed.
    virtual bool read(uint64_t offset, uint8_t* out, size_t n) = 0;
    virtual bool write(uint64_t offset, const uint8_t* in, size_t n) = 0;

protected:
    bool in_range(uint64_t offset, size_t n) const {
        return offset <= bytes() && n <= bytes() - offset;
    }

private:
    uint32_t block_size_;
    uint64_t blocks_;
};

// Only written blocks take memory; the others read as zeros.
class SparseMedium final : public DiskMedium {
public:
    SparseMedium(uint32_t block_size, uint64_t blocks) : DiskMedium(block_size, blocks) {}
    bool read(uint64_t offset, uint8_t* out, size_t n) override;
    bool write(uint64_t offset, const uint8_t* in, size_t n) override;
    size_t stored_blocks() const { return stored_.size(); }

private:
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> stored_;
};

// Blocks in a regular file.  An existing file gives the capacity (its size
// must be a non-zero multiple of the block size, and match `capacity` when
// that is given); a missing file is created, sparse, with `capacity` blocks.
class ImageFileMedium final : public DiskMedium {
public:
    // nullptr and a message naming the file on failure.
    static std::unique_ptr<ImageFileMedium> open(const std::string& path, uint32_t block_size,
                                                 uint64_t capacity, std::string* error);
    ~ImageFileMedium() override;
    bool read(uint64_t offset, uint8_t* out, size_t n) override;
    bool write(uint64_t offset, const uint8_t* in, size_t n) override;

private:
    ImageFileMedium(int fd, uint32_t block_size, uint64_t blocks)
        : DiskMedium(block_size, blocks), fd_(fd) {}
    int fd_;
};

// The medium the settings ask for; nullptr and a message on failure.
std::unique_ptr<DiskMedium> make_disk_medium(const DiskConfig& config, std::string* error);

// ---------------------------------------------------------- command set

namespace scsi {
constexpr uint8_t GOOD = 0x00;
constexpr uint8_t CHECK_CONDITION = 0x02;

constexpr uint8_t NO_SENSE = 0x0;
constexpr uint8_t MEDIUM_ERROR = 0x3;
constexpr uint8_t ILLEGAL_REQUEST = 0x5;
constexpr uint8_t UNIT_ATTENTION = 0x6;
constexpr uint8_t ABORTED_COMMAND = 0xB;

constexpr uint8_t TEST_UNIT_READY = 0x00;
constexpr uint8_t REQUEST_SENSE = 0x03;
constexpr uint8_t READ_6 = 0x08;
constexpr uint8_t WRITE_6 = 0x0A;
constexpr uint8_t INQUIRY = 0x12;
constexpr uint8_t READ_CAPACITY_10 = 0x25;
constexpr uint8_t READ_10 = 0x28;
constexpr uint8_t WRITE_10 = 0x2A;

// Messages.
constexpr uint8_t COMMAND_COMPLETE = 0x00;
constexpr uint8_t EXTENDED_MESSAGE = 0x01;
constexpr uint8_t SAVE_DATA_POINTER = 0x02;
constexpr uint8_t RESTORE_POINTERS = 0x03;
constexpr uint8_t DISCONNECT = 0x04;
constexpr uint8_t INITIATOR_DETECTED_ERROR = 0x05;
constexpr uint8_t ABORT = 0x06;
constexpr uint8_t MESSAGE_REJECT = 0x07;
constexpr uint8_t NO_OPERATION = 0x08;
constexpr uint8_t MESSAGE_PARITY_ERROR = 0x09;
constexpr uint8_t BUS_DEVICE_RESET = 0x0C;
constexpr uint8_t IDENTIFY = 0x80;
constexpr uint8_t SDTR_CODE = 0x01;
}  // namespace scsi

struct Sense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    bool info_valid = false;
    uint32_t info = 0;
};

enum class DataDirection : uint8_t { none, in, out };

// What a command needs once its CDB is in.
struct CommandPlan {
    DataDirection direction = DataDirection::none;
    uint64_t length = 0;        // bytes of the data phase
    bool media_access = false;  // a read or write: the disk may disconnect for it
};

class DirectAccessUnit {
public:
    static constexpr size_t INQUIRY_LENGTH = 36;
    static constexpr size_t FIXED_SENSE_LENGTH = 18;
    static constexpr size_t MAX_REPLY = 264;

    DirectAccessUnit(const DiskConfig& config, DiskMedium& medium);

    // CDB bytes for an opcode: 6, 10 or 12; 1 for the reserved and vendor groups.
    static size_t cdb_length(uint8_t opcode);

    // Starts the command in `cdb` (cdb_length(cdb[0]) bytes) for `initiator`
    // (0-7).  `lun` is the IDENTIFY's logical unit, or -1 without IDENTIFY.
    CommandPlan start(uint8_t initiator, int lun, const uint8_t* cdb, size_t len);
    // Bytes [pos, pos + n) of the current data phase.  Outside the plan's
    // length nothing is read (zeros) or written.
    void read_data(uint64_t pos, uint8_t* out, size_t n);
    void write_data(uint64_t pos, const uint8_t* in, size_t n);
    // Ends the current command: its status byte.
    uint8_t finish();
    // Ends the current command in CHECK CONDITION with this sense (a parity
    // error or INITIATOR DETECTED ERROR seen by the target); finish() then
    // returns CHECK CONDITION.
    void fail(uint8_t key, uint8_t asc, uint8_t ascq);
    // Starts a command that is not executed but ends in CHECK CONDITION with
    // this sense (its CDB arrived with bad parity).
    CommandPlan refuse(uint8_t initiator, uint8_t key, uint8_t asc, uint8_t ascq);
    // Drops the current command without status (ABORT, a reset, bus free).
    void drop();
    // Power-on, bus reset or BUS DEVICE RESET: sense is cleared and, with the
    // unit-attention knob, every initiator has a unit attention pending.
    void reset();

    bool busy() const { return active_; }
    const Sense& sense(uint8_t initiator) const { return sense_[initiator & 7]; }
    bool unit_attention_pending(uint8_t initiator) const { return attention_[initiator & 7]; }

private:
    CommandPlan check(uint8_t key, uint8_t asc, uint8_t ascq);
    CommandPlan reply(size_t length);
    CommandPlan inquiry(const uint8_t* cdb, bool lun_ok);
    CommandPlan request_sense(const uint8_t* cdb, bool lun_ok);
    CommandPlan read_capacity(const uint8_t* cdb);
    CommandPlan media(bool write, uint64_t lba, uint64_t blocks);

    const DiskConfig& config_;
    DiskMedium& medium_;
    std::array<Sense, 8> sense_{};
    std::array<bool, 8> attention_{};

    bool active_ = false;
    uint8_t initiator_ = 0;
    uint8_t opcode_ = 0;
    CommandPlan plan_;
    uint8_t status_ = scsi::GOOD;
    uint64_t media_offset_ = 0;  // byte address of the first block of a read or write
    bool medium_failed_ = false;
    std::array<uint8_t, MAX_REPLY> reply_{};
};

// ----------------------------------------------------------------- SDTR

struct SdtrAgreement {
    bool reject = false;      // answer MESSAGE REJECT: asynchronous
    uint8_t period_factor = 0;
    uint8_t offset = 0;       // 0: asynchronous
};

// The disk's answer to an SDTR request: the slower period and the smaller
// offset of the request and the disk's limits (the request itself when it
// fits), unless a knob says otherwise.
SdtrAgreement answer_sdtr(const SdtrLimits& limits, const DiskFaults& faults,
                          uint8_t period_factor, uint8_t offset);

// ----------------------------------------------------------- the target

// The disk on the bus.  One connection at a time; one command may be
// disconnected while it waits for reselection (a selection meanwhile gets
// status BUSY).  The disk:
//   - answers a selection of its ID by asserting BSY at once; the initiator
//     is the other ID bit of the selection (with no other bit the initiator
//     is unknown and the disk never disconnects); more than two ID bits are
//     not answered;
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
class ScsiDisk final : public ScsiDevice, private TransferEndpoint {
public:
    static constexpr Nanos RESPONSE = 100;  // asynchronous handshake response
    static constexpr Nanos REQ_DELAY = 1000;  // between data REQs when the link bit asks for it
    static constexpr Nanos RESELECT_TIMEOUT = timing::SELECTION_TIMEOUT;
    static constexpr int RESELECT_TRIES = 8;

    // Attaches itself to `bus` at config.id.
    ScsiDisk(ScsiBus& bus, const DiskConfig& config, std::unique_ptr<DiskMedium> medium);
    ~ScsiDisk() override;
    ScsiDisk(const ScsiDisk&) = delete;
    ScsiDisk& operator=(const ScsiDisk&) = delete;

    // The disk with the medium its settings ask for; nullptr and a message
    // on failure (e.g. an image file that cannot be opened).
    static std::unique_ptr<ScsiDisk> create(ScsiBus& bus, const DiskConfig& config, std::string* error);

    int id() const { return config_.id; }
    const DiskConfig& config() const { return config_; }
    DiskMedium& medium() { return *medium_; }
    DirectAccessUnit& unit() { return unit_; }
    // The agreement with initiator `id` (offset 0: asynchronous).
    SdtrAgreement agreement(int initiator) const { return agreement_[initiator & 7]; }
    bool connected() const { return state_ == State::connected; }
    bool disconnected_command() const { return waiting_reselection_; }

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
    void reselect_due();
    void reselect_won();
    void reselect_answered();
    void reselect_timed_out();
    void clear_connection();
    bool hangs(DiskHang where) const { return config_.faults.hang == where; }

    ScsiBus& bus_;
    DiskConfig config_;
    std::unique_ptr<DiskMedium> medium_;
    DirectAccessUnit unit_;
    std::array<SdtrAgreement, BUS_IDS> agreement_{};

    State state_ = State::idle;
    Phase phase_ = Phase::Command;
    bool hung_ = false;
    Timer settle_timer_;
    Timer reselect_timer_;
    Timer reselect_timeout_;
    int reselect_tries_ = 0;

    // One command from selection to COMMAND COMPLETE.  A disconnected
    // command is parked while the disk is off the bus.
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
        bool disconnect_due = false;
        DataDirection data_dir = DataDirection::none;
        uint64_t data_len = 0;
        uint64_t data_pos = 0;
        std::array<uint8_t, 2> status{};
        size_t status_len = 0;
        size_t status_pos = 0;
        bool status_ready = false;
        bool complete_queued = false;
        uint32_t message_in_sent = 0;
    };
    // Things a MESSAGE OUT byte asks for once its handshake is over.
    enum class OutAction : uint8_t { nothing, abort, device_reset };

    void disconnect_now();
    void reject_message();
    void answer_sdtr_request(uint8_t period_factor, uint8_t offset);
    void apply_reject();
    uint8_t unit_initiator() const { return static_cast<uint8_t>(process_.initiator < 0 ? 7 : process_.initiator); }

    Process process_;
    Process parked_;
    bool waiting_reselection_ = false;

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
};

}  // namespace emu

#endif
