#include "emu/scsi/shared_wake.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "emu/scsi/shared_bus.h"

namespace emu {

namespace {

long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout = nullptr) {
    return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// The thread's sleep on the change word ends at least this often, so that
// it ends even when the segment's memory was replaced under it (a segment
// cut short): once a second costs nothing.
constexpr timespec WATCH_LIMIT{1, 0};
uint32_t* word_of(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }

int open_pidfd(uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u)); }

}  // namespace

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

SharedBusWake::~SharedBusWake() {
    stop();
    for (int& fd : pidfds_)
        if (fd >= 0) ::close(fd);
    if (event_fd_ >= 0) ::close(event_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

// The thread may be on its way into either wait: it is woken until it says
// it has ended.  Its wait on the change word is woken by a wake of the word
// (the other processes' sleepers, if any, look and sleep again).
void SharedBusWake::stop() {
    if (thread_pid_ == 0 || thread_pid_ != ::getpid()) return;
    quit_.store(1, std::memory_order_seq_cst);
    uint32_t* changes = &seg_.header.changes;
    while (ended_.load(std::memory_order_seq_cst) == 0) {
        futex(word_of(arms_), FUTEX_WAKE_PRIVATE, INT_MAX);
        futex(changes, FUTEX_WAKE, INT_MAX);
        ::usleep(100);
    }
    ::pthread_join(thread_, nullptr);
    thread_pid_ = 0;
}

void* SharedBusWake::run(void* self) {
    auto& w = *static_cast<SharedBusWake*>(self);
    std::atomic_ref<uint32_t> changes(w.seg_.header.changes);
    std::atomic_ref<uint32_t> sleepers(w.seg_.header.sleepers);
    uint32_t fired = 0;  // the arm last answered
    while (w.quit_.load(std::memory_order_seq_cst) == 0) {
        const uint32_t arm = w.arms_.load(std::memory_order_seq_cst);
        if (arm == fired) {
            futex(word_of(w.arms_), FUTEX_WAIT_PRIVATE, arm);
            continue;
        }
        const uint32_t seen = w.seen_.load(std::memory_order_seq_cst);
        // The sleepers' flag, then the word (a Dekker pair with the writers'
        // move of the word, then their look at the flag: touch()).
        sleepers.store(1, std::memory_order_seq_cst);
        if (changes.load(std::memory_order_seq_cst) == seen && w.arms_.load(std::memory_order_seq_cst) == arm &&
            w.quit_.load(std::memory_order_seq_cst) == 0)
            futex(&w.seg_.header.changes, FUTEX_WAIT, seen, &WATCH_LIMIT);
        if (changes.load(std::memory_order_seq_cst) == seen) continue;  // woken for nothing, or armed again
        fired = arm;
        const uint64_t one = 1;
        ssize_t ignored = ::write(w.event_fd_, &one, sizeof one);
        (void)ignored;
    }
    w.ended_.store(1, std::memory_order_seq_cst);
    return nullptr;
}

// The processes on the other slots: a pidfd each, in the epoll set.  A pid
// that cannot be watched (it has just ended, or pidfds are not to be had)
// leaves the set incomplete: the caller bounds its sleep.
void SharedBusWake::watch(const std::array<uint32_t, BUS_IDS>& peers) {
    all_watched_ = true;
    for (int id = 0; id < BUS_IDS; ++id) {
        if (peers[id] == pids_[id] && (peers[id] == 0 || pidfds_[id] >= 0)) continue;
        if (pidfds_[id] >= 0) {
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, pidfds_[id], nullptr);
            ::close(pidfds_[id]);
            pidfds_[id] = -1;
        }
        pids_[id] = peers[id];
        if (peers[id] == 0) continue;
        const int fd = open_pidfd(peers[id]);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(id);
        if (fd >= 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        pidfds_[id] = fd;
    }
    for (int id = 0; id < BUS_IDS; ++id)
        if (pids_[id] != 0 && pidfds_[id] < 0) all_watched_ = false;
}

int SharedBusWake::arm(uint32_t seen, uint32_t claims, const std::array<uint32_t, BUS_IDS>& peers, bool* all_watched) {
    if (failed_) return -1;
    if (epoll_fd_ < 0) {
        epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
        event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = BUS_IDS;
        if (epoll_fd_ < 0 || event_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev) != 0) {
            failed_ = true;
            return -1;
        }
    }
    if (thread_pid_ != ::getpid()) {
        // A copy of fork(): the parent's thread is not ours.  Ours takes no
        // signal: they are the program's.
        sigset_t all, old;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        quit_.store(0);
        ended_.store(0);
        const int made = ::pthread_create(&thread_, nullptr, &SharedBusWake::run, this);
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (made != 0) {
            failed_ = true;
            return -1;
        }
        thread_pid_ = ::getpid();
    }
    if (!watched_once_ || claims != claims_) {
        claims_ = claims;
        watched_once_ = true;
        watch(peers);
    }
    // What an earlier arm left readable goes first.
    uint64_t count = 0;
    while (::read(event_fd_, &count, sizeof count) > 0) {}
    seen_.store(seen, std::memory_order_seq_cst);
    arms_.fetch_add(1, std::memory_order_seq_cst);
    futex(word_of(arms_), FUTEX_WAKE_PRIVATE, 1);
    *all_watched = all_watched_;
    return epoll_fd_;
}

}  // namespace emu
