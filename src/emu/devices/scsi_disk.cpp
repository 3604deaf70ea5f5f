#include "emu/devices/scsi_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

// ------------------------------------------------------------------- medium

bool SparseMedium::read(uint64_t offset, uint8_t* out, size_t n) {
    if (!in_range(offset, n)) return false;
    const uint32_t bs = block_size();
    while (n > 0) {
        const uint64_t block = offset / bs;
        const uint32_t within = static_cast<uint32_t>(offset % bs);
        const size_t take = std::min<size_t>(n, bs - within);
        auto it = stored_.find(block);
        if (it == stored_.end())
            std::memset(out, 0, take);
        else
            std::memcpy(out, it->second.get() + within, take);
        out += take;
        offset += take;
        n -= take;
    }
    return true;
}

bool SparseMedium::write(uint64_t offset, const uint8_t* in, size_t n) {
    if (!in_range(offset, n)) return false;
    const uint32_t bs = block_size();
    while (n > 0) {
        const uint64_t block = offset / bs;
        const uint32_t within = static_cast<uint32_t>(offset % bs);
        const size_t take = std::min<size_t>(n, bs - within);
        auto& slot = stored_[block];
        if (!slot) {
            slot = std::make_unique<uint8_t[]>(bs);
            std::memset(slot.get(), 0, bs);
        }
        std::memcpy(slot.get() + within, in, take);
        in += take;
        offset += take;
        n -= take;
    }
    return true;
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::unique_ptr<ImageFileMedium> ImageFileMedium::open(const std::string& path,
                                                       uint32_t block_size, uint64_t capacity,
                                                       std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "--disk-image=" + path + ": " + why;
        return nullptr;
    };
    if (path.empty()) return fail("no file name");
    if (block_size == 0 || block_size > DiskConfig::MAX_BLOCK_SIZE) return fail("bad block size");
    if (capacity > DiskConfig::MAX_CAPACITY) return fail("capacity too large");

    bool created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created = fd >= 0;
    }
    if (fd < 0) return fail(errno_text(errno));

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }

    uint64_t blocks;
    if (created) {
        blocks = capacity ? capacity : DiskConfig::DEFAULT_CAPACITY;
        const uint64_t size = blocks * block_size;
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return fail("cannot size the new image: " + errno_text(err));
        }
    } else {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        std::string why;
        if (size == 0)
            why = "the image is empty";
        else if (size % block_size != 0)
            why = "its size (" + std::to_string(size) + " bytes) is not a multiple of the block size (" +
                  std::to_string(block_size) + ")";
        else if (size / block_size > DiskConfig::MAX_CAPACITY)
            why = "the image holds more than " + std::to_string(DiskConfig::MAX_CAPACITY) + " blocks";
        else if (capacity != 0 && size / block_size != capacity)
            why = "the image holds " + std::to_string(size / block_size) +
                  " blocks, --disk-capacity asks for " + std::to_string(capacity);
        if (!why.empty()) {
            ::close(fd);
            return fail(why);
        }
        blocks = size / block_size;
    }
    return std::unique_ptr<ImageFileMedium>(new ImageFileMedium(fd, block_size, blocks));
}

ImageFileMedium::~ImageFileMedium() { ::close(fd_); }

bool ImageFileMedium::read(uint64_t offset, uint8_t* out, size_t n) {
    if (!in_range(offset, n)) return false;
    while (n > 0) {
        const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // an error, or the file shrank under us
        out += got;
        offset += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool ImageFileMedium::write(uint64_t offset, const uint8_t* in, size_t n) {
    if (!in_range(offset, n)) return false;
    while (n > 0) {
        const ssize_t put = ::pwrite(fd_, in, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        in += put;
        offset += static_cast<uint64_t>(put);
        n -= static_cast<size_t>(put);
    }
    return true;
}

std::unique_ptr<DiskMedium> make_disk_medium(const DiskConfig& config, std::string* error) {
    if (config.block_size == 0 || config.block_size > DiskConfig::MAX_BLOCK_SIZE) {
        if (error) *error = "--disk-block-size: must be 1 to " + std::to_string(DiskConfig::MAX_BLOCK_SIZE);
        return nullptr;
    }
    if (config.capacity > DiskConfig::MAX_CAPACITY) {
        if (error) *error = "--disk-capacity: at most " + std::to_string(DiskConfig::MAX_CAPACITY) + " blocks";
        return nullptr;
    }
    if (!config.image_path.empty())
        return ImageFileMedium::open(config.image_path, config.block_size, config.capacity, error);
    return std::make_unique<SparseMedium>(
        config.block_size, config.capacity ? config.capacity : DiskConfig::DEFAULT_CAPACITY);
}

// ---------------------------------------------------------- command set

namespace {

constexpr uint8_t ASC_WRITE_ERROR = 0x0C;
constexpr uint8_t ASC_UNRECOVERED_READ = 0x11;
constexpr uint8_t ASC_INVALID_OPCODE = 0x20;
constexpr uint8_t ASC_LBA_OUT_OF_RANGE = 0x21;
constexpr uint8_t ASC_INVALID_FIELD = 0x24;
constexpr uint8_t ASC_LUN_NOT_SUPPORTED = 0x25;
constexpr uint8_t ASC_POWER_ON_RESET = 0x29;

constexpr uint8_t CONTROL_LINK = 0x01;

// The commands on which the link bit asks for a delay between data REQs.
bool delays_reqs_on_link(uint8_t opcode) {
    return opcode == scsi::READ_6 || opcode == scsi::WRITE_6 || opcode == scsi::READ_10 ||
           opcode == scsi::WRITE_10;
}

void put_padded(uint8_t* dst, size_t width, const char* text) {
    const size_t len = std::min(width, std::strlen(text));
    std::memcpy(dst, text, len);
    std::memset(dst + len, ' ', width - len);
}

void put_be32(uint8_t* dst, uint32_t v) {
    dst[0] = static_cast<uint8_t>(v >> 24);
    dst[1] = static_cast<uint8_t>(v >> 16);
    dst[2] = static_cast<uint8_t>(v >> 8);
    dst[3] = static_cast<uint8_t>(v);
}

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

DirectAccessUnit::DirectAccessUnit(const DiskConfig& config, DiskMedium& medium)
    : config_(config), medium_(medium) {
    reset();
}

size_t DirectAccessUnit::cdb_length(uint8_t opcode) {
    switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 5: return 12;
    default: return 1;
    }
}

void DirectAccessUnit::reset() {
    active_ = false;
    sense_.fill(Sense{});
    attention_.fill(config_.faults.unit_attention);
}

CommandPlan DirectAccessUnit::check(uint8_t key, uint8_t asc, uint8_t ascq) {
    Sense& s = sense_[initiator_];
    s = Sense{};
    s.key = key;
    s.asc = asc;
    s.ascq = ascq;
    status_ = scsi::CHECK_CONDITION;
    plan_ = CommandPlan{};
    return plan_;
}

CommandPlan DirectAccessUnit::reply(size_t length) {
    plan_ = length ? CommandPlan{DataDirection::in, length, false} : CommandPlan{};
    return plan_;
}

CommandPlan DirectAccessUnit::start(uint8_t initiator, int lun, const uint8_t* cdb, size_t len) {
    active_ = true;
    initiator_ = initiator & 7;
    status_ = scsi::GOOD;
    medium_failed_ = false;
    media_offset_ = 0;
    plan_ = CommandPlan{};
    opcode_ = len > 0 ? cdb[0] : 0xFF;

    if (len == 0 || len < cdb_length(opcode_)) return check(scsi::ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
    if (lun < 0) lun = cdb_length(opcode_) > 1 ? cdb[1] >> 5 : 0;
    const bool lun_ok = lun == 0;

    // REQUEST SENSE reports what is pending; INQUIRY passes a unit attention
    // by; every other command clears the old sense first.
    if (opcode_ == scsi::REQUEST_SENSE) return request_sense(cdb, lun_ok);
    sense_[initiator_] = Sense{};
    if (opcode_ == scsi::INQUIRY) return inquiry(cdb, lun_ok);

    if (!lun_ok) return check(scsi::ILLEGAL_REQUEST, ASC_LUN_NOT_SUPPORTED, 0);
    if (attention_[initiator_]) {
        attention_[initiator_] = false;
        return check(scsi::UNIT_ATTENTION, ASC_POWER_ON_RESET, 0);
    }
    for (const ForcedCheck& f : config_.faults.forced_checks)
        if (f.opcode == opcode_) return check(f.key, f.asc, f.ascq);

    const size_t clen = cdb_length(opcode_);
    if (clen == 1) return check(scsi::ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
    if ((cdb[clen - 1] & CONTROL_LINK) && (config_.strict_link || !delays_reqs_on_link(opcode_)))
        return check(scsi::ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);

    switch (opcode_) {
    case scsi::TEST_UNIT_READY:
        return plan_;
    case scsi::READ_CAPACITY_10:
        return read_capacity(cdb);
    case scsi::READ_6:
    case scsi::WRITE_6: {
        const uint64_t lba = (uint64_t{cdb[1] & 0x1Fu} << 16) | (uint64_t{cdb[2]} << 8) | cdb[3];
        const uint64_t blocks = cdb[4] ? cdb[4] : 256;
        return media(opcode_ == scsi::WRITE_6, lba, blocks);
    }
    case scsi::READ_10:
    case scsi::WRITE_10: {
        if (cdb[1] & 0x01) return check(scsi::ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);  // RelAdr
        const uint64_t lba = be32(cdb + 2);
        const uint64_t blocks = (uint64_t{cdb[7]} << 8) | cdb[8];
        return media(opcode_ == scsi::WRITE_10, lba, blocks);
    }
    default:
        return check(scsi::ILLEGAL_REQUEST, ASC_INVALID_OPCODE, 0);
    }
}

CommandPlan DirectAccessUnit::inquiry(const uint8_t* cdb, bool lun_ok) {
    if ((cdb[1] & 0x01) || cdb[2] != 0) return check(scsi::ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
    if (cdb[5] & CONTROL_LINK) return check(scsi::ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
    uint8_t* d = reply_.data();
    std::memset(d, 0, INQUIRY_LENGTH);
    d[0] = lun_ok ? 0x00 : 0x7F;  // direct access, or no logical unit here
    d[1] = 0x00;                  // not removable
    d[2] = 0x02;                  // SCSI-2
    d[3] = 0x02;                  // response data format
    d[4] = INQUIRY_LENGTH - 5;
    d[7] = config_.faults.sdtr_reject_all ? 0x00 : 0x10;  // synchronous transfer
    put_padded(d + 8, 8, "XR71");
    put_padded(d + 16, 16, "EMULATED DISK");
    put_padded(d + 32, 4, "1.0");
    return reply(std::min<size_t>(INQUIRY_LENGTH, cdb[4]));
}

CommandPlan DirectAccessUnit::request_sense(const uint8_t* cdb, bool lun_ok) {
    if (cdb[5] & CONTROL_LINK) return check(scsi::ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
    Sense s = sense_[initiator_];
    if (!lun_ok) {
        s = Sense{};
        s.key = scsi::ILLEGAL_REQUEST;
        s.asc = ASC_LUN_NOT_SUPPORTED;
    } else if (attention_[initiator_] && s.key == scsi::NO_SENSE) {
        attention_[initiator_] = false;
        s = Sense{};
        s.key = scsi::UNIT_ATTENTION;
        s.asc = ASC_POWER_ON_RESET;
    }
    sense_[initiator_] = Sense{};  // reported: cleared

    const size_t total = std::min<size_t>(config_.faults.sense_length, MAX_REPLY);
    uint8_t* d = reply_.data();
    std::memset(d, 0, MAX_REPLY);
    d[0] = 0x70 | (s.info_valid ? 0x80 : 0x00);
    d[2] = s.key & 0x0F;
    put_be32(d + 3, s.info);
    d[7] = static_cast<uint8_t>(total > 8 ? std::min<size_t>(total - 8, 255) : 0);
    d[12] = s.asc;
    d[13] = s.ascq;
    const size_t alloc = cdb[4] ? cdb[4] : 4;  // SCSI-2: 0 asks for 4 bytes
    return reply(std::min(total, alloc));
}

CommandPlan DirectAccessUnit::read_capacity(const uint8_t* cdb) {
    const bool pmi = cdb[8] & 0x01;
    if ((cdb[1] & 0x01) || (!pmi && be32(cdb + 2) != 0))
        return check(scsi::ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0);
    uint8_t* d = reply_.data();
    put_be32(d, static_cast<uint32_t>(medium_.blocks() - 1));
    put_be32(d + 4, medium_.block_size());
    return reply(8);
}

CommandPlan DirectAccessUnit::media(bool write, uint64_t lba, uint64_t blocks) {
    if (blocks == 0) return plan_;
    if (lba >= medium_.blocks() || blocks > medium_.blocks() - lba) {
        check(scsi::ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
        Sense& s = sense_[initiator_];
        s.info_valid = true;
        s.info = static_cast<uint32_t>(std::max(lba, medium_.blocks()));
        return plan_;
    }
    if (config_.faults.skip_data) return plan_;
    media_offset_ = lba * medium_.block_size();
    plan_ = CommandPlan{write ? DataDirection::out : DataDirection::in,
                        blocks * medium_.block_size(), true};
    return plan_;
}

void DirectAccessUnit::read_data(uint64_t pos, uint8_t* out, size_t n) {
    if (plan_.direction != DataDirection::in || pos >= plan_.length) {
        std::memset(out, 0, n);
        return;
    }
    const size_t have = static_cast<size_t>(std::min<uint64_t>(n, plan_.length - pos));
    if (have < n) std::memset(out + have, 0, n - have);
    if (!plan_.media_access) {
        std::memcpy(out, reply_.data() + pos, have);
        return;
    }
    if (!medium_.read(media_offset_ + pos, out, have)) {
        std::memset(out, 0, have);
        if (!medium_failed_) {
            medium_failed_ = true;
            check(scsi::MEDIUM_ERROR, ASC_UNRECOVERED_READ, 0);
            plan_ = CommandPlan{DataDirection::in, plan_.length, true};  // the phase runs on
        }
    }
    const DiskFaults& f = config_.faults;
    if (f.corrupt_read && f.corrupt_offset >= pos && f.corrupt_offset - pos < have)
        out[f.corrupt_offset - pos] ^= f.corrupt_xor;
}

void DirectAccessUnit::write_data(uint64_t pos, const uint8_t* in, size_t n) {
    if (plan_.direction != DataDirection::out || pos >= plan_.length) return;
    const size_t have = static_cast<size_t>(std::min<uint64_t>(n, plan_.length - pos));
    if (!medium_.write(media_offset_ + pos, in, have) && !medium_failed_) {
        medium_failed_ = true;
        check(scsi::MEDIUM_ERROR, ASC_WRITE_ERROR, 0);
        plan_ = CommandPlan{DataDirection::out, plan_.length, true};
    }
}

void DirectAccessUnit::fail(uint8_t key, uint8_t asc, uint8_t ascq) {
    if (!active_) return;
    const CommandPlan keep = plan_;
    check(key, asc, ascq);
    plan_ = keep;
}

uint8_t DirectAccessUnit::finish() {
    active_ = false;
    plan_ = CommandPlan{};
    return status_;
}

CommandPlan DirectAccessUnit::refuse(uint8_t initiator, uint8_t key, uint8_t asc, uint8_t ascq) {
    active_ = true;
    initiator_ = initiator & 7;
    medium_failed_ = false;
    return check(key, asc, ascq);
}

void DirectAccessUnit::drop() {
    active_ = false;
    plan_ = CommandPlan{};
}

// ----------------------------------------------------------------- SDTR

SdtrAgreement answer_sdtr(const SdtrLimits& limits, const DiskFaults& faults,
                          uint8_t period_factor, uint8_t offset) {
    SdtrAgreement a;
    // Offset 0 asks for asynchronous transfers, which need no period: only a
    // synchronous request is refused for its period.
    if (faults.sdtr_reject_all || (offset > 0 && period_factor < faults.sdtr_reject_below)) {
        a.reject = true;
        return a;
    }
    a.period_factor = std::max(period_factor, limits.min_period_factor);
    a.offset = std::min(offset, limits.max_offset);
    if (faults.sdtr_answer_period >= 0) a.period_factor = static_cast<uint8_t>(faults.sdtr_answer_period);
    if (faults.sdtr_answer_offset >= 0) a.offset = static_cast<uint8_t>(faults.sdtr_answer_offset);
    return a;
}

// ----------------------------------------------------------- the target

namespace {

std::unique_ptr<DiskMedium> medium_or_sparse(std::unique_ptr<DiskMedium> medium, const DiskConfig& c) {
    if (medium) return medium;
    // A size or capacity of 0 takes the default and too large a value is cut to its limit: 0 gives
    // 512 bytes per block.
    const uint32_t bs = c.block_size ? std::min(c.block_size, DiskConfig::MAX_BLOCK_SIZE) : 512;
    const uint64_t blocks = c.capacity ? std::min(c.capacity, DiskConfig::MAX_CAPACITY) : DiskConfig::DEFAULT_CAPACITY;
    return std::make_unique<SparseMedium>(bs, blocks);
}

DiskConfig sane(DiskConfig c) {
    // Keeps the ID on the eight-device bus: 9 becomes 1.
    c.id &= 7;
    return c;
}

}  // namespace

ScsiDisk::ScsiDisk(ScsiBus& bus, const DiskConfig& config, std::unique_ptr<DiskMedium> medium)
    : bus_(bus),
      config_(sane(config)),
      medium_(medium_or_sparse(std::move(medium), config_)),
      unit_(config_, *medium_),
      settle_timer_(bus.scheduler(), [this] { phase_settled(); }),
      reselect_timer_(bus.scheduler(), [this] { reselect_due(); }),
      reselect_timeout_(bus.scheduler(), [this] { reselect_timed_out(); }) {
    bus_.attach(config_.id, this);
}

ScsiDisk::~ScsiDisk() {
    if (bus_.device(config_.id) == this) bus_.detach(config_.id);
}

std::unique_ptr<ScsiDisk> ScsiDisk::create(ScsiBus& bus, const DiskConfig& config, std::string* error) {
    std::unique_ptr<DiskMedium> medium = make_disk_medium(config, error);
    if (!medium) return nullptr;
    return std::make_unique<ScsiDisk>(bus, config, std::move(medium));
}

// ---- bus events

void ScsiDisk::bus_changed(const BusLines& now, const BusLines& before) {
    if (now.has(sig::RST)) return;  // bus_reset() follows
    const int id = config_.id;
    switch (state_) {
    case State::idle:
    case State::arbitrating:
        if (is_selection(now, id)) {
            const uint8_t others = static_cast<uint8_t>(now.data & ~id_bit(id));
            if (others & (others - 1)) return;  // more than two IDs: not for us
            selected(others ? other_id(now.data, id) : -1);
        }
        break;
    case State::selected:
        if (!now.has(sig::SEL)) connect();
        break;
    case State::reselecting:
        if (now.has(sig::BSY)) reselect_answered();
        break;
    case State::connected:
        // ATN while a REQ waits unanswered: the initiator wants to talk first.
        if (!hung_ && now.has(sig::ATN) && !before.has(sig::ATN) && phase_ != Phase::MessageOut &&
            bus_.requesting_target() == id && !bus_.transfer_running()) {
            bus_.withdraw(id);
            enter(Phase::MessageOut);
        }
        break;
    }
}

void ScsiDisk::bus_reset() {
    settle_timer_.cancel();
    reselect_timer_.cancel();
    reselect_timeout_.cancel();
    bus_.cancel_arbitration(config_.id);
    state_ = State::idle;
    hung_ = false;
    waiting_reselection_ = false;
    process_ = Process{};
    parked_ = Process{};
    clear_connection();
    unit_.drop();
    unit_.reset();
    agreement_.fill(SdtrAgreement{});
}

void ScsiDisk::device_reset() {
    bus_.release(config_.id);
    bus_reset();
}

// ---- selection and the connection

void ScsiDisk::selected(int initiator) {
    if (state_ == State::arbitrating) {
        bus_.cancel_arbitration(config_.id);
        state_ = State::idle;
    }
    reselect_timer_.cancel();
    bus_.assert_signals(config_.id, sig::BSY);
    state_ = State::selected;
    process_ = Process{};
    process_.initiator = initiator;
    process_.busy_reply = waiting_reselection_;
    clear_connection();
}

void ScsiDisk::connect() {
    state_ = State::connected;
    hung_ = false;
    proceed();
}

void ScsiDisk::clear_connection() {
    msg_in_len_ = msg_in_pos_ = 0;
    msg_in_starts_ = 0;
    after_msg_ = AfterMessage::nothing;
    last_msg_len_ = 0;
    last_after_ = AfterMessage::nothing;
    msg_out_len_ = msg_out_need_ = 0;
    msg_out_parity_ = false;
    out_action_ = OutAction::nothing;
    rejected_ = 0xFF;
    data_parity_ = false;
    pending_sdtr_ = SdtrAgreement{};
}

// What comes next in this I/O process.
void ScsiDisk::proceed() {
    if (state_ != State::connected || hung_) return;
    Process& p = process_;
    if (bus_.lines().has(sig::ATN)) return enter(Phase::MessageOut);
    if (msg_in_pos_ < msg_in_len_) return enter(Phase::MessageIn);
    if (!p.command_started) return enter(Phase::Command);
    if (p.data_pos < p.data_len) {
        if (p.fault_message_due) {
            p.fault_message_due = false;
            const uint8_t m = static_cast<uint8_t>(config_.faults.message_before_data);
            queue_message(&m, 1, AfterMessage::nothing);
            return enter(Phase::MessageIn);
        }
        if (p.disconnect_due) {
            p.disconnect_due = false;
            const uint8_t m[2] = {scsi::SAVE_DATA_POINTER, scsi::DISCONNECT};
            queue_message(m, 2, AfterMessage::disconnect);
            return enter(Phase::MessageIn);
        }
        return enter(p.data_dir == DataDirection::in ? Phase::DataIn : Phase::DataOut);
    }
    if (!p.status_ready) {
        p.status_ready = true;
        const uint8_t st = p.busy_reply ? uint8_t{0x08} : unit_.finish();  // BUSY
        p.status = {st, st};
        p.status_len = config_.faults.extra_status_byte ? 2 : 1;
        p.status_pos = 0;
    }
    if (p.status_pos < p.status_len) return enter(Phase::Status);
    if (!p.complete_queued) {
        p.complete_queued = true;
        const uint8_t m = scsi::COMMAND_COMPLETE;
        queue_message(&m, 1, AfterMessage::complete);
        return enter(Phase::MessageIn);
    }
    bus_free();
}

void ScsiDisk::enter(Phase phase) {
    phase_ = phase;
    bus_.drive(config_.id, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(phase)), 0});
    const bool hang = (phase == Phase::Command && hangs(DiskHang::command)) ||
                      (is_data_phase(phase) && hangs(DiskHang::data)) ||
                      (phase == Phase::Status && hangs(DiskHang::status)) ||
                      (phase == Phase::MessageIn && after_msg_ == AfterMessage::complete &&
                       hangs(DiskHang::message));
    if (hang) {
        hung_ = true;  // the phase lines stay, REQ never comes; a bus reset ends it
        return;
    }
    settle_timer_.arm_in(timing::BUS_SETTLE);
}

void ScsiDisk::phase_settled() {
    if (state_ != State::connected || hung_) return;
    if (phase_ != Phase::MessageOut && bus_.lines().has(sig::ATN)) return enter(Phase::MessageOut);
    request();
}

void ScsiDisk::request() { bus_.request(config_.id, this); }

void ScsiDisk::bus_free() {
    settle_timer_.cancel();
    bus_.release(config_.id);
    state_ = State::idle;
    hung_ = false;
    if (!waiting_reselection_ && unit_.busy()) unit_.drop();
    process_ = Process{};
    clear_connection();
    if (waiting_reselection_ && !hangs(DiskHang::reselect))
        reselect_timer_.arm_in(std::max(config_.reselect_delay, timing::DISCONNECTION));
}

// ---- transfers

Offer ScsiDisk::offer(Phase phase) {
    Offer o;
    o.response = RESPONSE;
    const Process& p = process_;
    switch (phase) {
    case Phase::MessageOut:
        o.count = 1;
        break;
    case Phase::Command:
        o.count = p.cdb_len ? p.cdb_len - std::min(p.cdb_pos, p.cdb_len) : 1;
        break;
    case Phase::DataIn:
    case Phase::DataOut: {
        o.count = static_cast<size_t>(p.data_len - std::min(p.data_pos, p.data_len));
        if (!config_.strict_link && p.cdb_len > 0 && (p.cdb[p.cdb_len - 1] & CONTROL_LINK)) {
            o.burst = 1;
            o.pace = REQ_DELAY;
        }
        if (p.initiator >= 0) {
            const SdtrAgreement& a = agreement_[p.initiator];
            if (a.offset > 0) {
                o.sync_period = Nanos{a.period_factor} * 4;
                o.sync_offset = a.offset;
            }
        }
        break;
    }
    case Phase::Status:
        o.count = p.status_len - std::min(p.status_pos, p.status_len);
        break;
    case Phase::MessageIn:
        o.count = msg_in_len_ - std::min(msg_in_pos_, msg_in_len_);
        break;
    }
    if (phase != phase_) o.count = 0;  // not the phase the disk drives
    return o;
}

void ScsiDisk::send(Phase phase, uint8_t* dst, size_t n, size_t* bad_parity) {
    const DiskFaults& f = config_.faults;
    Process& p = process_;
    auto mark = [&](ParityPhase which, uint64_t first) {
        if (f.parity_phase == which && f.parity_index >= first && f.parity_index - first < n)
            *bad_parity = static_cast<size_t>(f.parity_index - first);
    };
    auto copy = [&](const uint8_t* src, size_t have) {
        const size_t k = std::min(n, have);
        std::memcpy(dst, src, k);
        if (k < n) std::memset(dst + k, 0, n - k);
    };
    switch (phase) {
    case Phase::DataIn:
        unit_.read_data(p.data_pos, dst, n);
        mark(ParityPhase::data_in, p.data_pos);
        break;
    case Phase::Status:
        copy(p.status.data() + std::min(p.status_pos, p.status.size()),
             p.status.size() - std::min(p.status_pos, p.status.size()));
        mark(ParityPhase::status, p.status_pos);
        break;
    case Phase::MessageIn:
        copy(msg_in_.data() + std::min(msg_in_pos_, msg_in_len_), msg_in_len_ - std::min(msg_in_pos_, msg_in_len_));
        mark(ParityPhase::message_in, p.message_in_sent);
        break;
    default:
        std::memset(dst, 0, n);
        break;
    }
}

void ScsiDisk::receive(Phase phase, const uint8_t* data, size_t n, size_t first_parity_error) {
    Process& p = process_;
    switch (phase) {
    case Phase::MessageOut:
        for (size_t k = 0; k < n; ++k) {
            if (k >= first_parity_error) msg_out_parity_ = true;
            message_byte(data[k]);
        }
        break;
    case Phase::Command:
        for (size_t k = 0; k < n; ++k) {
            if (k >= first_parity_error) p.cdb_parity = true;
            if (p.cdb_len == 0) p.cdb_len = DirectAccessUnit::cdb_length(data[k]);
            if (p.cdb_pos < p.cdb_len && p.cdb_pos < p.cdb.size()) p.cdb[p.cdb_pos++] = data[k];
        }
        break;
    case Phase::DataOut: {
        const size_t good = std::min(n, first_parity_error);
        unit_.write_data(p.data_pos, data, good);
        if (good < n) {
            data_parity_ = true;
            unit_.fail(scsi::ABORTED_COMMAND, 0x47, 0x00);  // SCSI parity error
        }
        break;
    }
    default:
        break;
    }
}

void ScsiDisk::transferred(const TransferResult& r) {
    if (state_ != State::connected || r.phase != phase_) return;
    Process& p = process_;
    const bool atn = bus_.lines().has(sig::ATN);
    switch (r.phase) {
    case Phase::MessageOut:
        if (out_action_ == OutAction::abort) {
            // This initiator's command ends without status; so does its
            // disconnected one, if it is waiting for reselection.
            out_action_ = OutAction::nothing;
            if (p.busy_reply && waiting_reselection_ && parked_.initiator == p.initiator) {
                waiting_reselection_ = false;
                parked_ = Process{};
                unit_.drop();
            }
            return bus_free();  // drops the unit's command unless another one is parked
        }
        if (out_action_ == OutAction::device_reset) return device_reset();
        if (atn) return request();  // more message bytes to come
        return message_out_done();
    case Phase::Command:
        if (p.cdb_len && p.cdb_pos >= p.cdb_len) return command_received();
        if (atn) return enter(Phase::MessageOut);
        return request();
    case Phase::DataIn:
    case Phase::DataOut:
        p.data_pos += r.handshakes;
        if (data_parity_) p.data_len = std::min(p.data_len, p.data_pos);
        if (p.data_pos < p.data_len && !atn) return request();
        return proceed();
    case Phase::Status:
        p.status_pos += r.handshakes;
        if (p.status_pos < p.status_len && !atn) return request();
        return proceed();
    case Phase::MessageIn:
        msg_in_pos_ += r.handshakes;
        p.message_in_sent += static_cast<uint32_t>(r.handshakes);
        return message_in_done();
    }
}

// ---- MESSAGE IN

void ScsiDisk::queue_message(const uint8_t* bytes, size_t n, AfterMessage after) {
    if (msg_in_pos_ >= msg_in_len_) {
        msg_in_len_ = msg_in_pos_ = 0;
        msg_in_starts_ = 0;
    }
    if (n == 0 || n > msg_in_.size() - msg_in_len_) return;  // no room: the message is dropped
    std::memcpy(msg_in_.data() + msg_in_len_, bytes, n);
    msg_in_starts_ |= static_cast<uint16_t>(1u << msg_in_len_);
    msg_in_len_ += n;
    if (after != AfterMessage::nothing) after_msg_ = after;
    std::memcpy(last_msg_.data(), bytes, n);
    last_msg_len_ = n;
    last_after_ = after;
}

void ScsiDisk::message_in_done() {
    const bool all_sent = msg_in_pos_ >= msg_in_len_;
    const int ini = process_.initiator;
    if (bus_.lines().has(sig::ATN)) {
        // The initiator answers the byte just sent (MESSAGE REJECT, most
        // likely).  The rest of the queue is dropped; only a message that went
        // out whole keeps its effect, and the disk stays connected.
        size_t first = msg_in_pos_ ? msg_in_pos_ - 1 : 0;  // the message holding the last byte sent
        while (first > 0 && !(msg_in_starts_ & (1u << first))) --first;
        rejected_ = msg_in_[first];
        if (all_sent && after_msg_ == AfterMessage::sdtr && ini >= 0) agreement_[ini] = pending_sdtr_;
        msg_in_len_ = msg_in_pos_ = 0;
        msg_in_starts_ = 0;
        after_msg_ = AfterMessage::nothing;
        return enter(Phase::MessageOut);
    }
    if (!all_sent) return request();
    const AfterMessage act = after_msg_;
    msg_in_len_ = msg_in_pos_ = 0;
    msg_in_starts_ = 0;
    after_msg_ = AfterMessage::nothing;
    rejected_ = 0xFF;
    switch (act) {
    case AfterMessage::nothing:
        return proceed();
    case AfterMessage::disconnect:
        return disconnect_now();
    case AfterMessage::complete:
    case AfterMessage::bus_free:
        return bus_free();
    case AfterMessage::sdtr:
        if (ini >= 0) agreement_[ini] = pending_sdtr_;
        if (config_.faults.no_command_after_sdtr && !process_.command_started) return bus_free();
        return proceed();
    }
}

void ScsiDisk::disconnect_now() {
    parked_ = process_;
    waiting_reselection_ = true;
    reselect_tries_ = 0;
    bus_free();
}

// ---- MESSAGE OUT

void ScsiDisk::message_byte(uint8_t b) {
    if (msg_out_len_ < msg_out_.size()) msg_out_[msg_out_len_] = b;
    ++msg_out_len_;
    if (msg_out_len_ == 1) {
        if (b == scsi::EXTENDED_MESSAGE) return;  // its length comes next
        msg_out_need_ = (b >= 0x20 && b <= 0x2F) ? 2 : 1;
    } else if (msg_out_len_ == 2 && msg_out_[0] == scsi::EXTENDED_MESSAGE) {
        msg_out_need_ = 2 + (b ? size_t{b} : 256);
    }
    if (msg_out_need_ && msg_out_len_ >= msg_out_need_) {
        if (!msg_out_parity_) message_complete();
        msg_out_len_ = msg_out_need_ = 0;
        msg_out_parity_ = false;
    }
}

void ScsiDisk::message_complete() {
    const uint8_t* m = msg_out_.data();
    const size_t len = std::min(msg_out_len_, msg_out_.size());
    Process& p = process_;
    const uint8_t code = m[0];
    if (code & scsi::IDENTIFY) {
        if (!p.command_started) {
            p.lun = code & 0x07;
            p.privilege = (code & 0x40) != 0;
        }
        return;
    }
    switch (code) {
    case scsi::EXTENDED_MESSAGE:
        if (len == 5 && msg_out_len_ == 5 && m[1] == 3 && m[2] == scsi::SDTR_CODE)
            return answer_sdtr_request(m[3], m[4]);
        return reject_message();
    case scsi::ABORT:
        out_action_ = OutAction::abort;
        return;
    case scsi::BUS_DEVICE_RESET:
        out_action_ = OutAction::device_reset;
        return;
    case scsi::MESSAGE_REJECT:
        return apply_reject();
    case scsi::NO_OPERATION:
        return;
    case scsi::INITIATOR_DETECTED_ERROR:
        if (p.command_started && !p.busy_reply && !p.status_ready) {
            unit_.fail(scsi::ABORTED_COMMAND, 0x48, 0x00);
            p.data_len = std::min(p.data_len, p.data_pos);
        }
        return;
    case scsi::MESSAGE_PARITY_ERROR:
        if (last_msg_len_ == 0) return reject_message();
        {
            const std::array<uint8_t, 16> again = last_msg_;
            const size_t n = last_msg_len_;
            const AfterMessage after = last_after_;
            if (after == AfterMessage::complete) process_.complete_queued = true;
            queue_message(again.data(), n, after);
        }
        return;
    default:
        return reject_message();
    }
}

void ScsiDisk::reject_message() {
    const uint8_t m = scsi::MESSAGE_REJECT;
    queue_message(&m, 1, AfterMessage::nothing);
}

void ScsiDisk::answer_sdtr_request(uint8_t period_factor, uint8_t offset) {
    const int ini = process_.initiator;
    const SdtrAgreement a = answer_sdtr(config_.sdtr, config_.faults, period_factor, offset);
    if (a.reject || ini < 0) {
        if (ini >= 0) agreement_[ini] = SdtrAgreement{};
        return reject_message();
    }
    pending_sdtr_ = a;
    const uint8_t m[5] = {scsi::EXTENDED_MESSAGE, 3, scsi::SDTR_CODE, a.period_factor, a.offset};
    queue_message(m, 5, AfterMessage::sdtr);
}

void ScsiDisk::apply_reject() {
    const int ini = process_.initiator;
    if (rejected_ == scsi::EXTENDED_MESSAGE && ini >= 0) agreement_[ini] = SdtrAgreement{};
    // A rejected SAVE DATA POINTER or DISCONNECT: the queue is gone, so the
    // disk stays connected and moves the data now.  Anything else rejected
    // changes nothing.
    rejected_ = 0xFF;
}

void ScsiDisk::message_out_done() {
    msg_out_len_ = msg_out_need_ = 0;  // an unfinished message is dropped
    msg_out_parity_ = false;
    proceed();
}

void ScsiDisk::command_received() {
    Process& p = process_;
    p.command_started = true;
    if (p.busy_reply) return proceed();
    const CommandPlan plan =
        p.cdb_parity ? unit_.refuse(unit_initiator(), scsi::ABORTED_COMMAND, 0x47, 0x00)
                     : unit_.start(unit_initiator(), p.lun, p.cdb.data(), p.cdb_len);
    p.data_dir = plan.direction;
    p.data_len = plan.length;
    p.data_pos = 0;
    if (plan.media_access && plan.length > 0) {
        const DisconnectPolicy pol = config_.disconnect;
        p.disconnect_due = p.initiator >= 0 && (pol == DisconnectPolicy::always ||
                                                (pol == DisconnectPolicy::honour && p.privilege));
        p.fault_message_due = config_.faults.message_before_data >= 0;
    }
    proceed();
}

// ---- reselection

void ScsiDisk::reselect_due() {
    if (!waiting_reselection_ || state_ != State::idle) return;
    state_ = State::arbitrating;
    bus_.arbitrate(config_.id, [this] { reselect_won(); });
}

void ScsiDisk::reselect_won() {
    const int id = config_.id;
    if (state_ != State::arbitrating || !waiting_reselection_) {
        bus_.release(id);
        return;
    }
    bus_.drive(id, BusLines{static_cast<uint16_t>(sig::BSY | sig::SEL | sig::IO), 0});
    bus_.drive_data(id, static_cast<uint8_t>(id_bit(id) | id_bit(parked_.initiator)));
    state_ = State::reselecting;
    bus_.release_signals(id, sig::BSY);
    reselect_timeout_.arm_in(RESELECT_TIMEOUT);
}

void ScsiDisk::reselect_answered() {
    reselect_timeout_.cancel();
    waiting_reselection_ = false;
    process_ = parked_;
    parked_ = Process{};
    clear_connection();
    state_ = State::connected;
    hung_ = false;
    const uint8_t identify = static_cast<uint8_t>(scsi::IDENTIFY | (process_.lun > 0 ? process_.lun : 0));
    queue_message(&identify, 1, AfterMessage::nothing);
    enter(Phase::MessageIn);  // BSY and the phase; SEL and the IDs are released
}

void ScsiDisk::reselect_timed_out() {
    if (state_ != State::reselecting) return;
    bus_.release(config_.id);
    state_ = State::idle;
    if (++reselect_tries_ < RESELECT_TRIES) {
        reselect_timer_.arm_in(std::max(config_.reselect_delay, timing::DISCONNECTION));
        return;
    }
    waiting_reselection_ = false;  // the initiator is gone: the command is dropped
    parked_ = Process{};
    unit_.drop();
}

}  // namespace emu
