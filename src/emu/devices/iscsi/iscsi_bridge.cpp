#include "emu/devices/iscsi/iscsi_bridge.h"

#include "emu/scsi/scsi_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "emu/scsi/scsi_defs.h"

namespace emu {

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
uint32_t be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | be16(p + 1); }
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | be24(p + 1); }

std::vector<uint8_t> fixed_sense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(18, 0);
    s[0] = 0x70;
    s[2] = key & 0x0F;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

void to_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

IscsiCommands::IscsiCommands(LunLink& link, uint8_t id) : link_(link), id_(id & 7), report_(to_stderr) {}

size_t IscsiCommands::cdb_length(uint8_t opcode) {
    if (group_code(opcode) == 4) return 16;  // the 16-byte CDBs a LUN of today may take
    const size_t n = emu::cdb_length(opcode);
    return n ? n : 1;  // a vendor group: the opcode byte alone, refused
}

IscsiCommands::Shape IscsiCommands::shape(const uint8_t* c, size_t len) const {
    using D = DataDirection;
    Shape s;
    auto need = [&](size_t n) { return len >= n; };
    auto blocks = [&](uint64_t n, D d) {
        s.direction = d;
        s.length = n * block_size_;
        s.media = true;
    };
    auto bytes = [&](uint64_t n, D d) {
        s.direction = d;
        s.length = n;
    };
    switch (c[0]) {
    case 0x03:  // REQUEST SENSE: 0 means 4 bytes in SCSI-2
        if (need(6)) bytes(c[4] ? c[4] : 4, D::in);
        break;
    case scsi::READ_6:
        if (need(6)) blocks(c[4] ? c[4] : 256, D::in);
        break;
    case scsi::WRITE_6:
        if (need(6)) blocks(c[4] ? c[4] : 256, D::out);
        break;
    case scsi::INQUIRY:  // the allocation length is byte 4 in SCSI-2
    case 0x1A:           // MODE SENSE(6)
        if (need(6)) bytes(c[4], D::in);
        break;
    case 0x15:  // MODE SELECT(6)
        if (need(6)) bytes(c[4], D::out);
        break;
    case 0x1C:  // RECEIVE DIAGNOSTIC RESULTS
        if (need(6)) bytes(be16(c + 3), D::in);
        break;
    case 0x1D:  // SEND DIAGNOSTIC
        if (need(6)) bytes(be16(c + 3), D::out);
        break;
    case scsi::READ_CAPACITY_10: bytes(8, D::in); break;
    case scsi::READ_10:
        if (need(10)) blocks(be16(c + 7), D::in);
        break;
    case scsi::WRITE_10:
    case 0x2E:  // WRITE AND VERIFY(10)
        if (need(10)) blocks(be16(c + 7), D::out);
        break;
    case 0x2F:  // VERIFY(10): data only with BYTCHK
        if (need(10) && (c[1] & 0x02)) blocks(be16(c + 7), D::out);
        break;
    case 0x37:  // READ DEFECT DATA(10)
    case 0x4D:  // LOG SENSE
    case 0x5A:  // MODE SENSE(10)
        if (need(10)) bytes(be16(c + 7), D::in);
        break;
    case 0x4C:  // LOG SELECT
    case 0x55:  // MODE SELECT(10)
        if (need(10)) bytes(be16(c + 7), D::out);
        break;
    case 0x3B:  // WRITE BUFFER
        if (need(10)) bytes(be24(c + 6), D::out);
        break;
    case 0x3C:  // READ BUFFER
        if (need(10)) bytes(be24(c + 6), D::in);
        break;
    case 0x88:  // READ(16)
        if (need(16)) blocks(be32(c + 10), D::in);
        break;
    case 0x8A:  // WRITE(16)
        if (need(16)) blocks(be32(c + 10), D::out);
        break;
    case 0x9E:  // SERVICE ACTION IN(16): READ CAPACITY(16) and others
        if (need(16)) bytes(be32(c + 10), D::in);
        break;
    case 0xA0:  // REPORT LUNS
        if (need(12)) bytes(be32(c + 6), D::in);
        break;
    case 0xA8:  // READ(12)
        if (need(12)) blocks(be32(c + 6), D::in);
        break;
    case 0xAA:  // WRITE(12)
        if (need(12)) blocks(be32(c + 6), D::out);
        break;
    default:  // no data phase: the LUN's answer decides
        break;
    }
    s.length = std::min<uint64_t>(s.length, MAX_DATA);
    if (s.length == 0) s.direction = DataDirection::none;
    return s;
}

CommandPlan IscsiCommands::start(uint8_t initiator, int lun, const uint8_t* cdb, size_t len) {
    drop();
    active_ = true;
    initiator_ = initiator & 7;
    cdb_.assign(cdb, cdb + len);
    shape_ = shape(cdb, len);
    std::vector<uint8_t>& kept = sense_[initiator_];
    if (lun > 0 && len) {
        // The LUN is the bridge's logical unit 0; it has no other.  As the
        // disk: INQUIRY says so, REQUEST SENSE and the rest report it.
        ran_ = true;
        kept.clear();
        if (cdb[0] == scsi::INQUIRY) {
            data_.assign(std::min<uint64_t>(shape_.length, 36), 0);
            if (!data_.empty()) data_[0] = 0x7F;  // peripheral qualifier 3: no unit here
        } else if (cdb[0] == scsi::REQUEST_SENSE) {
            data_ = fixed_sense(scsi::ILLEGAL_REQUEST, scsi::ASC_LUN_NOT_SUPPORTED, 0);
            data_.resize(std::min<size_t>(data_.size(), shape_.length));
        } else {
            fail(scsi::ILLEGAL_REQUEST, scsi::ASC_LUN_NOT_SUPPORTED, 0);
            return CommandPlan{};
        }
        return CommandPlan{data_.empty() ? DataDirection::none : DataDirection::in, data_.size(), false, 0};
    }
    if (len && cdb[0] == scsi::REQUEST_SENSE && !kept.empty()) {
        // Autosense kept from the failed command: this is its REQUEST SENSE.
        data_ = kept;
        data_.resize(std::min<size_t>(data_.size(), shape_.length));
        kept.clear();
        ran_ = true;
        status_ = scsi::GOOD;
        return CommandPlan{data_.empty() ? DataDirection::none : DataDirection::in, data_.size(), false, 0};
    }
    kept.clear();
    if (shape_.direction == DataDirection::out) {
        data_.assign(shape_.length, 0);  // gathered, then sent in finish()
        return CommandPlan{DataDirection::out, data_.size(), shape_.media, 0};
    }
    // A read may disconnect while the LUN works, as a disk does before its
    // data; the other commands are short and answered at once, so that the
    // phases follow as the disk's do.
    if (target_ && shape_.media) {
        launch();
        CommandPlan later;
        later.pending = true;
        return later;
    }
    run();
    if (lost_) return CommandPlan{};
    return plan();
}

CommandPlan IscsiCommands::plan() const {
    const DataDirection dir = data_.empty() ? DataDirection::none : DataDirection::in;
    return CommandPlan{dir, data_.size(), shape_.media && !data_.empty(), 0};
}

LunCommand IscsiCommands::request() const {
    LunCommand c;
    c.cdb = cdb_;
    if (shape_.direction == DataDirection::in) c.data_in = shape_.length;
    if (shape_.direction == DataDirection::out) c.data_out = data_;
    return c;
}

void IscsiCommands::attach(ScsiTarget& target, Scheduler& scheduler) {
    target_ = &target;
    poll_ = std::make_unique<Timer>(scheduler, [this] { tick(); });
}

void IscsiCommands::launch() {
    // The answer to a dropped command may still be on its way: one command
    // at a time goes to the LUN.  The link's own time-out bounds this.
    while (link_.pending()) link_.service(100);
    const uint64_t g = ++generation_;
    answer_in_ = false;
    waiting_ = true;
    link_.start(request(), [this, g](LunAnswer a) {
        if (g != generation_) return;
        answer_ = std::move(a);
        answer_in_ = true;
    });
    poll_->arm_in(POLL);
}

void IscsiCommands::tick() {
    if (!waiting_) return;
    // The look sleeps on the connection for up to WAIT_MS: the answer is
    // taken as it arrives, and a LUN that takes its time costs the host
    // nothing meanwhile (virtual time then runs slower than the host's).
    if (!answer_in_) link_.service(WAIT_MS);
    if (!answer_in_) return poll_->arm_in(POLL);
    waiting_ = false;
    take(answer_);
    answer_ = LunAnswer{};
    if (lost_) return target_->command_lost();
    target_->command_answered(plan());
}

void IscsiCommands::take(const LunAnswer& a) {
    ran_ = true;
    data_.clear();
    if (a.lost) {
        lost_ = true;
        active_ = false;
        if (!down_ && report_)
            report_("xr71: iSCSI bridge at ID " + std::to_string(id_) + ": " + link_.name() + ": connection lost (" +
                    a.error + "); its selections time out until it is back");
        down_ = true;
        return;
    }
    status_ = a.status;
    const uint64_t room = shape_.direction == DataDirection::in ? shape_.length : 0;
    if (cdb_[0] == scsi::REQUEST_SENSE && a.status == scsi::CHECK_CONDITION && !a.sense.empty()) {
        // A REQUEST SENSE that meets a pending condition (a unit attention)
        // returns that sense with GOOD, as SCSI-2 has a target do; some LUNs
        // answer it with CHECK CONDITION and the sense instead.
        status_ = scsi::GOOD;
        data_.assign(a.sense.begin(),
                     a.sense.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(a.sense.size(), room)));
        return;
    }
    if (a.status == scsi::CHECK_CONDITION) sense_[initiator_] = a.sense;
    if (a.data.size() > room || a.overflow) {
        if (trace_) {
            const uint64_t had = std::max<uint64_t>(a.data.size(), room + a.overflow);
            trace_("iSCSI ID " + std::to_string(id_) + ": the LUN had " + std::to_string(had) + " bytes for a " +
                   std::to_string(room) + "-byte data phase: " + std::to_string(had - room) + " cut off");
        }
    }
    data_.assign(a.data.begin(), a.data.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(a.data.size(), room)));
    if (cdb_[0] == scsi::READ_CAPACITY_10 && status_ == scsi::GOOD && data_.size() >= 8) {
        const uint32_t bs = be32(data_.data() + 4);
        if (bs > 0 && bs <= (1u << 20)) block_size_ = bs;
    }
}

CommandPlan IscsiCommands::refuse(uint8_t initiator, uint8_t key, uint8_t asc, uint8_t ascq) {
    drop();
    active_ = true;
    initiator_ = initiator & 7;
    sense_[initiator_].clear();
    ran_ = true;
    fail(key, asc, ascq);
    return CommandPlan{};
}

void IscsiCommands::read_data(uint64_t pos, uint8_t* out, size_t n) {
    const uint64_t have = data_.size();
    const size_t k = pos < have ? static_cast<size_t>(std::min<uint64_t>(n, have - pos)) : 0;
    if (k) std::memcpy(out, data_.data() + pos, k);
    if (k < n) std::memset(out + k, 0, n - k);
}

void IscsiCommands::write_data(uint64_t pos, const uint8_t* in, size_t n) {
    if (ran_ || shape_.direction != DataDirection::out) return;
    const uint64_t have = data_.size();
    const size_t k = pos < have ? static_cast<size_t>(std::min<uint64_t>(n, have - pos)) : 0;
    if (k) std::memcpy(data_.data() + pos, in, k);
}

void IscsiCommands::fail(uint8_t key, uint8_t asc, uint8_t ascq) {
    failed_ = true;
    failed_sense_ = fixed_sense(key, asc, ascq);
}

int IscsiCommands::finish() {
    if (!active_) return scsi::GOOD;
    if (failed_) {
        // The data did not arrive whole: nothing goes to the LUN.
        sense_[initiator_] = failed_sense_;
        drop();
        return scsi::CHECK_CONDITION;
    }
    if (!ran_) run();
    const uint8_t st = status_;
    const bool gone = lost_;
    drop();
    lost_ = gone;
    return st;
}

void IscsiCommands::drop() {
    ++generation_;
    waiting_ = false;
    if (poll_) poll_->cancel();
    active_ = false;
    lost_ = false;
    ran_ = false;
    failed_ = false;
    status_ = scsi::GOOD;
    data_.clear();
    cdb_.clear();
    shape_ = Shape{};
}

void IscsiCommands::reset() {
    drop();
    for (auto& s : sense_) s.clear();
}

bool IscsiCommands::reachable() {
    if (link_.connected()) return true;
    std::string why;
    if (!link_.connect(&why)) return false;
    if (down_ && report_)
        report_("xr71: iSCSI bridge at ID " + std::to_string(id_) + ": " + link_.name() + ": connected again");
    down_ = false;
    return true;
}

// ------------------------------------------------------------ the bridge

detail::BridgeParts::BridgeParts(std::unique_ptr<IscsiClient> client, LunLink* link, uint8_t id)
    : bridge_client(std::move(client)), bridge_commands(bridge_client ? *bridge_client : *link, id) {}

IscsiBridge::IscsiBridge(ScsiBus& bus, const IscsiConfig& config, LunLink& link)
    : BridgeParts(nullptr, &link, config.id), ScsiTarget(bus, config.target(), bridge_commands) {
    bridge_commands.attach(*this, bus.scheduler());
}

IscsiBridge::IscsiBridge(ScsiBus& bus, const IscsiConfig& config, std::unique_ptr<IscsiClient> client)
    : BridgeParts(std::move(client), nullptr, config.id), ScsiTarget(bus, config.target(), bridge_commands) {
    bridge_commands.attach(*this, bus.scheduler());
}

std::unique_ptr<IscsiBridge> IscsiBridge::create(ScsiBus& bus, const IscsiConfig& config, std::string* error) {
    auto client =
        std::make_unique<IscsiClient>(config.url, config.timeout_ms, IscsiClient::DEFAULT_INITIATOR, config.password);
    if (!client->connect(error)) return nullptr;
    return std::unique_ptr<IscsiBridge>(new IscsiBridge(bus, config, std::move(client)));
}

}  // namespace emu
