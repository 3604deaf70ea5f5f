// shared_wake.h - a file descriptor that tells a sleeping copy that the
// shared bus moved (shared_bus.h): for shared_bus.cpp and shared_wake.cpp
// only.
//
// A process that has nothing to do until a key, another process's write to
// the bus or the end of another process waits in poll() on the terminal and
// on this descriptor at once.  A futex cannot be polled, so a thread of our
// own stands in: armed with the value of the change word the process has
// taken in, it sleeps on the word (a futex shared between processes, which
// every writer wakes while `sleepers` says that someone sleeps) and, once
// the word has moved, makes an eventfd readable.  A process killed with
// SIGKILL writes nothing: the processes that hold the other slots are
// watched by a pidfd each, readable once the process has ended.  The
// eventfd and the pidfds sit in one epoll set, the descriptor handed out.
//
// The thread sleeps on the bus only while armed: a process that is busy
// costs the writers nothing (nobody sleeps), and one that sleeps wakes only
// when the bus moves.  Armed once, the thread fires once; the next arm
// takes back what an earlier one left readable.
#ifndef EMU_SHARED_WAKE_H
#define EMU_SHARED_WAKE_H

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "emu/scsi/scsi_bus.h"

namespace emu {

namespace shared_layout {
struct Segment;
}

class SharedBusWake {
public:
    explicit SharedBusWake(shared_layout::Segment& seg) : seg_(seg) { pidfds_.fill(-1); }
    ~SharedBusWake();
    SharedBusWake(const SharedBusWake&) = delete;
    SharedBusWake& operator=(const SharedBusWake&) = delete;

    // Arms the thread for a change word that differs from `seen` and returns
    // the descriptor to poll (readable: the word moved, or a watched process
    // ended), -1 when it cannot be had (no thread, no eventfd).  `peers`:
    // the pids of the other processes on the bus, as of `claims` (the set
    // is made again when that count moved); *all_watched false when one of
    // them could not be watched (the caller bounds its sleep then).
    int arm(uint32_t seen, uint32_t claims, const std::array<uint32_t, BUS_IDS>& peers, bool* all_watched);

private:
    static void* run(void* self);
    void watch(const std::array<uint32_t, BUS_IDS>& peers);
    void stop();

    shared_layout::Segment& seg_;
    int epoll_fd_ = -1;
    int event_fd_ = -1;
    bool failed_ = false;  // a descriptor or the thread could not be made: never again
    // The thread: started by the first arm, in this process (a child of
    // fork() has none, and leaves the parent's alone).
    pthread_t thread_{};
    int thread_pid_ = 0;
    // The arm: the value to wait past, then its count (the thread's futex
    // while it waits for an arm); `quit` ends the thread.
    std::atomic<uint32_t> seen_{0};
    std::atomic<uint32_t> arms_{0};
    std::atomic<uint32_t> quit_{0};
    std::atomic<uint32_t> ended_{0};
    // The watched processes: pid and pidfd for each slot.
    uint32_t claims_ = 0;
    bool watched_once_ = false;
    bool all_watched_ = true;
    std::array<uint32_t, BUS_IDS> pids_{};
    std::array<int, BUS_IDS> pidfds_{};
};

}  // namespace emu

#endif
