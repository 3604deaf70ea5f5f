#include "emu/scsi/shared_bus.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/random.h>
#include <type_traits>
#include <vector>

#include "emu/scsi/shared_link.h"
#include "emu/scsi/shared_wake.h"
#include "emu/scsi/shared_words.h"

namespace emu {

namespace L = shared_layout;
using namespace shared_words;

static_assert(std::is_trivially_copyable_v<L::Segment> && std::is_standard_layout_v<L::Segment>);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free && std::atomic_ref<uint64_t>::is_always_lock_free,
              "the segment's words are shared between processes: they must be lock-free");

namespace {

// ---------------------------------------------------------------- peers --

// State (field 3) and start time (field 22) of /proc/<pid>/stat.
bool proc_stat(uint32_t pid, char* state, uint64_t* start) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* p = std::strrchr(buf, ')');  // the command name may hold anything
    if (!p) return false;
    ++p;
    int field = 2;
    while (*p && field < 22) {
        while (*p == ' ') ++p;
        ++field;
        if (field == 3) *state = *p;
        if (field == 22) {
            *start = std::strtoull(p, nullptr, 10);
            return true;
        }
        while (*p && *p != ' ') ++p;
    }
    return false;
}

// This process's start time, read once: every attachment stamps its slots
// with it, and /proc costs more than the rest of an attachment.  Kept with
// the pid it belongs to, so that a child of fork() reads its own.
uint32_t own_start_time() {
    static std::atomic<uint64_t> known{0};  // pid << 32 | start time; 0: not read yet
    const auto pid = static_cast<uint32_t>(::getpid());
    const uint64_t k = known.load(std::memory_order_relaxed);
    if (k != 0 && static_cast<uint32_t>(k >> 32) == pid) return static_cast<uint32_t>(k);
    char state = 0;
    uint64_t start = 0;
    if (!proc_stat(pid, &state, &start)) return 0;
    known.store((static_cast<uint64_t>(pid) << 32) | static_cast<uint32_t>(start), std::memory_order_relaxed);
    return static_cast<uint32_t>(start);
}

// True when the process that claimed a slot is no more: no such pid, a
// zombie, or a pid now used by a process that started at another time.
bool process_gone(uint32_t pid, bool check_start, uint32_t start) {
    if (pid == 0 || pid > 0x7FFFFFFFu) return true;  // no process has such a pid
    if (::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH) return true;
    char state = 0;
    uint64_t started = 0;
    if (!proc_stat(pid, &state, &started)) return errno == ENOENT;
    if (state == 'Z' || state == 'X') return true;
    return check_start && static_cast<uint32_t>(started) != start;
}

std::string printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 40)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (s.size() > 40) out += "...";
    return out;
}

}  // namespace

// -------------------------------------------------------------- names ----

bool valid_bus_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string bus_segment_name(std::string_view name) { return "/xr71-bus-" + std::string(name); }

bool unlink_bus(std::string_view name) {
    return valid_bus_name(name) && ::shm_unlink(bus_segment_name(name).c_str()) == 0;
}

// ------------------------------------------------------------ backing ----

std::unique_ptr<SharedBusBacking> SharedBusBacking::attach(std::string_view name, std::string* error) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<SharedBusBacking> {
        if (error) *error = why;
        return nullptr;
    };
    if (!valid_bus_name(name)) return fail("bad bus name \"" + printable(name) + "\": use 1 to 32 of A-Z a-z 0-9 _ -");
    const std::string path = bus_segment_name(name);
    const std::string bus = "bus " + std::string(name);
    constexpr size_t SIZE = sizeof(L::Segment);

    // Every attachment holds a shared lock on the segment for as long as it
    // is on the bus; the last one to leave gets the exclusive lock, marks the
    // segment removed and takes its name away.  A segment found marked was
    // just removed under us: the name is looked up again.
    for (int round = 0;; ++round) {
        int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        const bool created = fd >= 0;
        if (created) {
            // The umask may have taken bits away, never added any: make it 0600 exactly.
            if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::ftruncate(fd, SIZE) != 0) {
                const std::string why = std::strerror(errno);
                ::close(fd);
                ::shm_unlink(path.c_str());
                return fail(bus + ": cannot set it up: " + why);
            }
        } else {
            if (errno != EEXIST) return fail(bus + ": cannot create " + path + ": " + std::strerror(errno));
            fd = ::shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd < 0) {
                if (errno == ENOENT && round < 100) continue;  // removed between the two opens
                return fail(bus + ": cannot open " + path + ": " + std::strerror(errno));
            }
        }
        while (::flock(fd, LOCK_SH) != 0) {
            if (errno == EINTR) continue;
            const std::string why = std::strerror(errno);
            ::close(fd);
            return fail(bus + ": cannot lock it: " + why);
        }
        auto close_fail = [&](const std::string& why) {
            ::close(fd);
            return fail(why);
        };
        // Ours alone and of this layout's size (its creator may still be sizing it).
        for (int tries = 0;; ++tries) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) return close_fail(bus + ": " + std::strerror(errno));
            if (!S_ISREG(st.st_mode)) return close_fail(bus + ": " + path + " is not a shared memory segment");
            if (st.st_uid != ::geteuid())
                return close_fail(bus + " belongs to another user (uid " + std::to_string(st.st_uid) + "): refused");
            if (st.st_mode & 077) {
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
                return close_fail(bus + " is open to other users (mode " + mode + "): refused; it must be 0600");
            }
            if (static_cast<size_t>(st.st_size) == SIZE) break;
            if (st.st_size != 0 || tries >= 1000)
                return close_fail(bus + " is not an xr71 bus of this version (" + std::to_string(st.st_size) +
                                  " bytes, " + std::to_string(SIZE) +
                                  " expected); once no copy uses it, remove it: rm /dev/shm" + path);
            ::usleep(1000);
        }
        void* p = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return close_fail(bus + ": cannot map it: " + std::strerror(errno));
        auto* seg = static_cast<L::Segment*>(p);
        L::Header& h = seg->header;
        if (created) {
            store(h.version, L::VERSION);
            store(h.size, static_cast<uint32_t>(SIZE));
            store(h.magic, L::MAGIC);  // last: the others wait for it
        } else {
            for (int tries = 0; load(h.magic) == 0 && tries < 1000; ++tries) ::usleep(1000);
            const uint32_t magic = load(h.magic);
            if (magic != L::MAGIC || load(h.version) != L::VERSION || load(h.size) != SIZE) {
                ::munmap(p, SIZE);
                return close_fail(
                    magic == 0
                        ? bus + " was never set up (its creator died?); remove /dev/shm" + path
                        : bus +
                              " is not an xr71 bus of this version (header); once no copy uses it, remove it: rm /dev/shm" +
                              path);
            }
            if (load(h.removed) != 0 && round < 100) {
                ::munmap(p, SIZE);
                ::close(fd);
                continue;
            }
        }
        return std::unique_ptr<SharedBusBacking>(new SharedBusBacking(std::string(name), seg, fd));
    }
}

SharedBusBacking::SharedBusBacking(std::string name, shared_layout::Segment* seg, int fd)
    : name_(std::move(name)),
      path_(bus_segment_name(name_)),
      seg_(seg),
      fd_(fd),
      pid_(::getpid()),
      start_time_(own_start_time()) {
    // One system call, not a device opened and read for every attachment.
    if (::getrandom(&token_, sizeof token_, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof token_)) {
        std::random_device rd;
        token_ = static_cast<uint32_t>(rd());
    }
    if (token_ == 0) token_ = 1;
    seen_resets_ = load(seg_->header.resets);
    seen_frees_ = load(seg_->header.frees);
    link_ = std::make_unique<SharedTransferLink>(*this);
}

SharedBusBacking::~SharedBusBacking() {
    wake_.reset();
    link_.reset();
    for (int id = 0; id < BUS_IDS; ++id) unclaim(id);
    stop_capture();
    leave();
    ::munmap(seg_, sizeof(L::Segment));
}

// The last attachment to leave removes the segment: nobody else holds the
// shared lock.  (A failed conversion gives up our shared lock: we are
// leaving anyway.)  A segment that was cut short under us is removed only
// while its name is still its own.
void SharedBusBacking::leave() {
    if (fd_ < 0) return;
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        store(seg_->header.removed, 1);
        struct stat ours {
        }, named{};
        const std::string file = "/dev/shm" + path_;
        if (!lost_ || (::fstat(fd_, &ours) == 0 && ::stat(file.c_str(), &named) == 0 && ours.st_dev == named.st_dev &&
                       ours.st_ino == named.st_ino))
            ::shm_unlink(path_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
}

// From a signal handler: only stores to the segment and system calls.
void SharedBusBacking::leave_from_signal(void* self) {
    auto* b = static_cast<SharedBusBacking*>(self);
    for (int id = 0; id < BUS_IDS; ++id) {
        if (!b->owns(id)) continue;
        L::Slot& s = b->seg_->slots[id];
        b->log_edge_now(id, 0);
        store(s.lines, 0);
        bump_own(s.writes);
        cas64(s.owner, b->owner_word(), 0);
        bump(b->seg_->header.claims);
    }
    b->owned_ = 0;
    b->stop_capture();
    b->group_ = 0;
    b->touch();
    b->leave();
}

bool SharedBusBacking::rescue_from_signal(void* self, void* address) {
    auto* b = static_cast<SharedBusBacking*>(self);
    auto* base = reinterpret_cast<uint8_t*>(b->seg_);
    auto* at = static_cast<uint8_t*>(address);
    if (at < base || at >= base + sizeof(L::Segment)) return false;
    void* p = ::mmap(base, sizeof(L::Segment), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) return false;
    b->lost_ = 1;
    return true;
}

// Our own pid: another attachment of this process, unless its start time
// says it was an earlier process that had the same pid.
bool SharedBusBacking::owner_gone(uint32_t pid, bool check_start, uint32_t start) const {
    if (pid == static_cast<uint32_t>(pid_)) return check_start && start_time_ != 0 && start != start_time_;
    return process_gone(pid, check_start, start);
}

uint64_t SharedBusBacking::owner_word() const { return (static_cast<uint64_t>(pid_) << 32) | token_; }

bool SharedBusBacking::claim(int id, std::string* error) {
    if (id < 0 || id >= BUS_IDS) {
        if (error) *error = "there is no SCSI ID " + std::to_string(id);
        return false;
    }
    if (owns(id)) return true;
    L::Slot& s = seg_->slots[id];
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t o = load64(s.owner);
        if (o != 0) {
            const uint32_t pid = static_cast<uint32_t>(o >> 32);
            const uint32_t token = static_cast<uint32_t>(o);
            const uint64_t sw = load64(s.start);
            const bool check_start = token != 0 && static_cast<uint32_t>(sw >> 32) == token;
            if (!owner_gone(pid, check_start, static_cast<uint32_t>(sw))) {
                if (error)
                    *error = "SCSI ID " + std::to_string(id) + " on bus " + name_ + " is in use by process " +
                             std::to_string(pid);
                return false;
            }
        }
        if (cas64(s.owner, o, owner_word())) {
            store64(s.start, (static_cast<uint64_t>(token_) << 32) | start_time_);
            log_edge_now(id, 0);
            store(s.lines, 0);
            own_lines_[id] = stored_lines_[id] = 0;
            dirty_ = static_cast<uint8_t>(dirty_ & ~id_bit(id));
            bump_own(s.writes);
            bump(seg_->header.claims);
            owned_ = static_cast<uint8_t>(owned_ | id_bit(id));
            own_changed();
            cache_valid_ = false;  // a slot of the others' OR is ours now
            touch();
            return true;
        }
    }
    if (error) *error = "SCSI ID " + std::to_string(id) + " on bus " + name_ + " could not be claimed";
    return false;
}

void SharedBusBacking::unclaim(int id) {
    if (!owns(id)) return;
    L::Slot& s = seg_->slots[id];
    const bool was_free = is_bus_free(combined());
    log_edge_now(id, 0);
    store(s.lines, 0);
    logged_[id] = 0;
    own_lines_[id] = stored_lines_[id] = 0;
    dirty_ = static_cast<uint8_t>(dirty_ & ~id_bit(id));
    bump_own(s.writes);
    cas64(s.owner, owner_word(), 0);
    bump(seg_->header.claims);
    owned_ = static_cast<uint8_t>(owned_ & ~id_bit(id));
    own_changed();
    cache_valid_ = false;
    note_free(was_free);
    touch();
}

bool SharedBusBacking::claimed(int id) const { return id >= 0 && id < BUS_IDS && load64(seg_->slots[id].owner) != 0; }

void SharedBusBacking::set_slot(int id, const BusLines& drive) {
    if (!owns(id)) return;
    const uint32_t v = (drive.signals & L::SIGNAL_MASK) | (static_cast<uint32_t>(drive.data) << 16);
    const uint32_t old = own_lines_[id];
    if (old == v) return;
    const bool was_free = is_bus_free(combined());
    own_lines_[id] = v;
    own_changed();
    dirty_ = static_cast<uint8_t>(dirty_ | id_bit(id));
    // Within a group the lines wait for its end or for a record; a reset
    // goes out at once.
    const bool reset_edge = ((v ^ old) & sig::RST) != 0;
    if (group_ == 0 || reset_edge) store_lines();
    if ((v & sig::RST) && !(old & sig::RST)) {
        // Our reset goes out: the others reset their side when they see the count move.
        const uint32_t before = bump(seg_->header.resets);
        if (before == seen_resets_) seen_resets_ = before + 1;
    }
    note_free(was_free);
    if (group_ == 0) touch();
}

// The lines that changed since they were last stored; one that changed back
// is not written again.  Inside a group the change word moves at its end.
void SharedBusBacking::store_lines() {
    if (log_edges_) [[unlikely]] {
        store_lines_logged();
        return;
    }
    for (unsigned ids = dirty_ & owned_; ids; ids &= ids - 1) {
        const int id = std::countr_zero(ids);
        const uint32_t v = own_lines_[id];
        if (v == stored_lines_[id]) continue;
        L::Slot& s = seg_->slots[id];
        store(s.lines, v);
        bump_own(s.writes);
        stored_lines_[id] = v;
        touched_ = true;  // the change word must move
    }
    dirty_ = 0;
}

void SharedBusBacking::end_group() {
    if (group_ == 0 || --group_ > 0) return;
    put_lines();
    if (touched_) touch();
}

void SharedBusBacking::note_free(bool was_free) {
    if (was_free || !is_bus_free(combined())) return;
    put_lines();  // the lines that left it free are out before the count moves
    const uint32_t before = bump(seg_->header.frees);
    if (before == seen_frees_) seen_frees_ = before + 1;
}

bool SharedBusBacking::take_remote_free() {
    const uint32_t f = load(seg_->header.frees);
    if (f == seen_frees_) return false;
    seen_frees_ = f;
    return true;
}

BusLines SharedBusBacking::slot(int id) const {
    if (id < 0 || id >= BUS_IDS) return BusLines{};
    L::Slot& s = seg_->slots[id];
    uint32_t v = own_lines_[id];
    if (!owns(id)) {
        if (load64(s.owner) == 0) return BusLines{};
        v = load(s.lines);
    }
    return BusLines{static_cast<uint16_t>(v & L::SIGNAL_MASK), static_cast<uint8_t>(v >> 16)};
}

BusLines SharedBusBacking::combined() const {
    const uint32_t g = load(seg_->header.changes);
    if (!cache_valid_ || g != cached_changes_) {
        BusLines c{};
        for (int id = 0; id < BUS_IDS; ++id) {
            if (owns(id)) continue;
            const BusLines s = slot(id);
            c.signals |= s.signals;
            c.data |= s.data;
        }
        others_ = c;
        cached_changes_ = g;
        cache_valid_ = true;
        log_edges_ = load(seg_->edges.captures) != 0;
    }
    return BusLines{static_cast<uint16_t>(others_.signals | own_.signals),
                    static_cast<uint8_t>(others_.data | own_.data)};
}

// What we drive changed, or which slots are ours: the others' OR is made again.
void SharedBusBacking::own_changed() {
    BusLines c{};
    for (int id = 0; id < BUS_IDS; ++id) {
        if (!owns(id)) continue;
        c.signals |= static_cast<uint16_t>(own_lines_[id] & L::SIGNAL_MASK);
        c.data |= static_cast<uint8_t>(own_lines_[id] >> 16);
    }
    own_ = c;
}

void SharedBusBacking::release_all(int keep_id) {
    for (int id = 0; id < BUS_IDS; ++id) {
        if (!owns(id)) continue;
        BusLines keep{};
        if (id == keep_id) keep.signals = slot(id).signals & sig::RST;
        set_slot(id, keep);
    }
    if (link_) link_->clear();
}

BusLink* SharedBusBacking::link() { return link_.get(); }

void SharedBusBacking::announce_reset() {
    const uint32_t before = bump(seg_->header.resets);
    if (before == seen_resets_) seen_resets_ = before + 1;
    touch();
}

uint8_t SharedBusBacking::sweep() {
    uint8_t cleared = 0;
    for (int id = 0; id < BUS_IDS; ++id) {
        if (owns(id)) continue;
        L::Slot& s = seg_->slots[id];
        const uint64_t o = load64(s.owner);
        if (o == 0) continue;
        const uint32_t pid = static_cast<uint32_t>(o >> 32);
        const uint32_t token = static_cast<uint32_t>(o);
        const uint64_t sw = load64(s.start);
        const bool check_start = token != 0 && static_cast<uint32_t>(sw >> 32) == token;
        if (!owner_gone(pid, check_start, static_cast<uint32_t>(sw))) continue;
        const bool was_free = is_bus_free(combined());
        if (!cas64(s.owner, o, 0)) continue;
        log_edge_now(id, 0);
        store(s.lines, 0);
        bump_own(s.writes);
        bump(seg_->header.claims);
        cache_valid_ = false;
        note_free(was_free);
        cleared = static_cast<uint8_t>(cleared | id_bit(id));
    }
    if (cleared) touch();
    return cleared;
}

bool SharedBusBacking::take_remote_reset() {
    const uint32_t r = load(seg_->header.resets);
    if (r == seen_resets_) return false;
    seen_resets_ = r;
    return true;
}

uint32_t SharedBusBacking::claims() const { return load(seg_->header.claims); }

// The change word and the sleepers' flag, as a Dekker pair: a writer bumps
// the word and then looks at the flag; a sleeper sets the flag and then looks
// at the word (all sequentially consistent), so either the sleeper sees the
// new count or the writer sees the flag.  The futex is a shared one: the
// word sits in memory that other processes map.
void SharedBusBacking::touch() {
    if (group_ > 0) {
        touched_ = true;
        return;
    }
    touched_ = false;
    L::Header& h = seg_->header;
    const uint32_t before = std::atomic_ref<uint32_t>(h.changes).fetch_add(1, std::memory_order_seq_cst);
    // Nobody else wrote since the last look: what we took in, and the
    // others' OR, still hold (a write that changed the others' slots, a
    // sweep or a claim, drops the OR itself).
    if (before == taken_changes_) taken_changes_ = before + 1;
    if (before == cached_changes_) cached_changes_ = before + 1;
    std::atomic_ref<uint32_t> sleepers(h.sleepers);
    if (sleepers.load(std::memory_order_seq_cst) != 0 && sleepers.exchange(0, std::memory_order_seq_cst) != 0)
        ::syscall(SYS_futex, &h.changes, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

uint32_t SharedBusBacking::activity() const { return load(seg_->header.changes); }

bool SharedBusBacking::wait_for_activity(uint32_t seen, std::chrono::nanoseconds max) {
    L::Header& h = seg_->header;
    std::atomic_ref<uint32_t> changes(h.changes);
    if (changes.load(std::memory_order_seq_cst) != seen) return true;
    if (max.count() <= 0) return false;
    std::atomic_ref<uint32_t>(h.sleepers).store(1, std::memory_order_seq_cst);
    if (changes.load(std::memory_order_seq_cst) != seen) return true;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(max.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(max.count() % 1'000'000'000);
    // Relative time-out on the monotonic clock; EAGAIN: the word had moved.
    ::syscall(SYS_futex, &h.changes, FUTEX_WAIT, seen, &ts, nullptr, 0);
    return changes.load(std::memory_order_seq_cst) != seen;
}

// The other processes on the bus are the owners of the slots that are not
// of this process (another attachment of ours ends with us).
int SharedBusBacking::activity_fd(uint32_t seen, bool* all_watched) {
    *all_watched = false;
    if (lost_) return -1;
    if (!wake_) wake_ = std::make_unique<SharedBusWake>(*seg_);
    std::array<uint32_t, BUS_IDS> peers{};
    for (int id = 0; id < BUS_IDS; ++id) {
        const auto pid = static_cast<uint32_t>(load64(seg_->slots[id].owner) >> 32);
        if (pid != static_cast<uint32_t>(pid_)) peers[id] = pid;
    }
    return wake_->arm(seen, claims(), peers, all_watched);
}

}  // namespace emu
