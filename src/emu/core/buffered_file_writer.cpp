#include "emu/core/buffered_file_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace emu {

namespace {

thread_local bool t_writing_behind = false;  // on a writer's own thread

}  // namespace

// The buffers are filled in turn: the one of sequence number s is
// blocks[s % BLOCKS].  Those of [head, tail) are handed over, in order; the
// one being filled is `filling` (tail, or tail - 1 for a moment while it is
// handed over and the next is taken).
//
// A signal handler (flush_from_signal) takes no lock: it raises `halt` and
// waits while `busy` says that the thread is inside a write(2).  The thread
// raises busy before it looks at halt, and the handler halt before it looks
// at busy, so once the handler goes on, the thread writes nothing more and
// each buffer's `written` says where the file stands.
struct BufferedFileWriter::Behind {
    static constexpr uint64_t BLOCKS = 4;

    struct Block {
        std::unique_ptr<char[]> data;
        std::atomic<size_t> size{0};
        std::atomic<size_t> written{0};
    };

    Block blocks[BLOCKS];
    std::atomic<uint64_t> head{0};
    std::atomic<uint64_t> tail{0};
    std::atomic<uint64_t> filling{0};
    std::atomic<bool> busy{false};
    std::atomic<bool> halt{false};
    bool quit = false;  // under mutex
    std::mutex mutex;
    std::condition_variable work;  // to the thread: a buffer handed over, or quit
    std::condition_variable done;  // from the thread: a buffer written
    std::thread thread;
};

std::unique_ptr<BufferedFileWriter> BufferedFileWriter::create(const std::string& path, size_t capacity, Mode mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return std::make_unique<BufferedFileWriter>(fd, true, capacity, mode);
}

BufferedFileWriter::BufferedFileWriter(int fd, bool owns_fd, size_t capacity, Mode mode)
    : fd_(fd), owns_fd_(owns_fd), capacity_(capacity ? capacity : 1) {
    if (mode == Mode::WriteBehind) {
        behind_ = std::make_unique<Behind>();
        for (Behind::Block& b : behind_->blocks) b.data.reset(new char[capacity_]);
        // The thread takes no signal: those meant for the process go to its
        // other threads, whose handlers may write out what is held.
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        try {
            behind_->thread = std::thread([this] { write_behind(); });
        } catch (const std::system_error&) {
            behind_.reset();  // no thread: written inline
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    if (behind_) {
        buffer_ = behind_->blocks[0].data.get();
    } else {
        storage_.reset(new char[capacity_]);
        buffer_ = storage_.get();
    }
}

BufferedFileWriter::~BufferedFileWriter() {
    flush();
    if (behind_) {
        {
            std::lock_guard<std::mutex> lock(behind_->mutex);
            behind_->quit = true;
        }
        behind_->work.notify_one();
        behind_->thread.join();
    }
    if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

size_t BufferedFileWriter::held() const {
    size_t n = size_ - written_;
    if (behind_ && !behind_->halt.load()) {
        for (uint64_t s = behind_->head.load(); s < behind_->tail.load(); ++s) {
            const Behind::Block& b = behind_->blocks[s % Behind::BLOCKS];
            n += b.size.load() - b.written.load();
        }
    }
    return n;
}

void BufferedFileWriter::write(std::string_view text) {
    // A piece that fits in a buffer is not split across two: a buffer ends
    // where a piece does (a line, for text made of lines).
    if (text.size() > capacity_ - size_ && text.size() <= capacity_) make_room();
    while (!text.empty()) {
        if (size_ == capacity_) make_room();
        const size_t n = std::min(text.size(), capacity_ - size_);
        std::memcpy(buffer_ + size_, text.data(), n);
        std::atomic_signal_fence(std::memory_order_release);
        size_ = size_ + n;
        text.remove_prefix(n);
    }
}

void BufferedFileWriter::make_room() {
    if (behind_ && !behind_->halt.load() && !failed()) {
        hand_over();
        return;
    }
    write_out(false);
    if (size_ == capacity_) {  // the write failed: what is held is dropped
        written_ = 0;
        size_ = 0;
    }
}

void BufferedFileWriter::hand_over() {
    Behind& b = *behind_;
    const uint64_t seq = b.filling.load(std::memory_order_relaxed);
    Behind::Block& full = b.blocks[seq % Behind::BLOCKS];
    full.written.store(written_);
    full.size.store(size_);
    {
        std::unique_lock<std::mutex> lock(b.mutex);
        b.tail.store(seq + 1);  // from here on the thread's, and no longer the one being filled
        b.work.notify_one();
        // The next buffer in turn is free once its last filling is written.
        b.done.wait(lock, [&b] { return b.tail.load() - b.head.load() < Behind::BLOCKS || b.halt.load(); });
    }
    size_ = 0;
    written_ = 0;
    buffer_ = b.blocks[(seq + 1) % Behind::BLOCKS].data.get();
    std::atomic_signal_fence(std::memory_order_release);
    b.filling.store(seq + 1);
}

void BufferedFileWriter::wait_written() {
    Behind& b = *behind_;
    if (b.head.load() == b.tail.load()) return;
    std::unique_lock<std::mutex> lock(b.mutex);
    b.done.wait(lock, [&b] { return b.head.load() == b.tail.load() || b.halt.load(); });
}

void BufferedFileWriter::write_behind() {
    t_writing_behind = true;
    Behind& b = *behind_;
    std::unique_lock<std::mutex> lock(b.mutex);
    for (;;) {
        b.work.wait(lock, [&b] { return b.quit || b.head.load() != b.tail.load(); });
        const uint64_t seq = b.head.load();
        if (seq == b.tail.load()) return;  // quit, with everything written
        lock.unlock();
        Behind::Block& block = b.blocks[seq % Behind::BLOCKS];
        for (;;) {
            const size_t from = block.written.load(), to = block.size.load();
            if (from >= to || failed()) break;  // a buffer after a failed write is dropped
            b.busy.store(true);
            if (b.halt.load()) {  // the signal handler writes the rest
                b.busy.store(false);
                { const std::lock_guard<std::mutex> wake(b.mutex); }
                b.done.notify_all();
                return;
            }
            const ssize_t n = write_some(block.data.get() + from, to - from, false);
            if (n >= 0) {
                block.written.store(from + static_cast<size_t>(n));
                b.busy.store(false);
                continue;
            }
            const int error = errno;
            if (error != EINTR) failed_.store(true);
            b.busy.store(false);
            // What an inline write would have raised on the writing thread.
            if (error == EPIPE) ::kill(::getpid(), SIGPIPE);
            if (error == EFBIG) ::kill(::getpid(), SIGXFSZ);
        }
        lock.lock();
        b.head.store(seq + 1);
        b.done.notify_all();
    }
}

bool BufferedFileWriter::flush() {
    if (behind_ && !behind_->halt.load()) wait_written();
    write_out(false);
    return !failed();
}

void BufferedFileWriter::flush_from_signal() {
    if (behind_) {
        Behind& b = *behind_;
        b.halt.store(true);
        if (!t_writing_behind) {
            while (b.busy.load()) {
                const timespec pause{0, 20'000};
                ::nanosleep(&pause, nullptr);
            }
        }
        for (uint64_t s = b.head.load(); s < b.tail.load() && !failed(); ++s) {
            Behind::Block& block = b.blocks[s % Behind::BLOCKS];
            size_t at = block.written.load();
            const size_t to = block.size.load();
            while (at < to) {
                const ssize_t n = write_some(block.data.get() + at, to - at, false);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    failed_.store(true);
                    break;
                }
                at += static_cast<size_t>(n);
                block.written.store(at);
            }
            if (failed()) break;
        }
        if (b.filling.load() < b.tail.load()) {  // the one being filled was just handed over
            end_on_line();
            return;
        }
    }
    write_out(true);
    end_on_line();
}

void BufferedFileWriter::set_limit(uint64_t max_bytes, std::string notice, int notice_fd) {
    limit_ = max_bytes;
    notice_ = std::move(notice);
    notice_fd_ = notice_fd;
}

ssize_t BufferedFileWriter::write_some(const char* p, size_t n, bool ending) {
    if (capped()) return static_cast<ssize_t>(n);  // past the bound: dropped
    const uint64_t at = file_bytes_.load(std::memory_order_relaxed);
    size_t m = n;
    bool cut = false;
    if (limit_) {
        const uint64_t room = limit_ > at ? limit_ - at : 0;
        if (m > room) {
            m = static_cast<size_t>(room);
            cut = true;
        }
    }
    const bool whole = cut || (ending && lines_);
    if (whole && lines_)
        while (m > 0 && p[m - 1] != '\n') --m;
    size_t done = 0;
    do {
        const ssize_t k = m > done ? ::write(fd_, p + done, m - done) : 0;
        if (k < 0) {
            if (errno == EINTR && whole) continue;
            if (done == 0) return -1;
            break;
        }
        done += static_cast<size_t>(k);
        const uint64_t now = at + done;
        file_bytes_.store(now, std::memory_order_relaxed);
        if (k > 0 && p[done - 1] == '\n') line_end_.store(now, std::memory_order_relaxed);
        else if (k > 0 && lines_) {
            const void* nl = ::memrchr(p + done - static_cast<size_t>(k), '\n', static_cast<size_t>(k));
            if (nl)
                line_end_.store(at + static_cast<size_t>(static_cast<const char*>(nl) - p) + 1,
                                std::memory_order_relaxed);
        }
        if (!whole) return k;
    } while (done < m);
    if (cut) reach_bound();
    return static_cast<ssize_t>(n);  // the rest of what ends the file (a part line) is dropped
}

void BufferedFileWriter::reach_bound() {
    if (capped_.exchange(true)) return;
    end_on_line();
    if (notice_fd_ >= 0 && !notice_.empty()) {
        size_t at = 0;
        while (at < notice_.size()) {
            const ssize_t k = ::write(notice_fd_, notice_.data() + at, notice_.size() - at);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            at += static_cast<size_t>(k);
        }
    }
}

void BufferedFileWriter::end_on_line() {
    if (!lines_) return;
    const uint64_t end = line_end_.load(std::memory_order_relaxed);
    if (file_bytes_.load(std::memory_order_relaxed) == end) return;
    // A pipe cannot be cut back; a file can (the signal-safe ftruncate).
    // The descriptor's offset comes back with it (a later write would
    // leave a hole); the file is assumed written from its start.
    if (::ftruncate(fd_, static_cast<off_t>(end)) == 0 && ::lseek(fd_, static_cast<off_t>(end), SEEK_SET) >= 0)
        file_bytes_.store(end, std::memory_order_relaxed);
}

void BufferedFileWriter::write_out(bool from_signal) {
    while (written_ < size_ && !failed()) {
        const ssize_t n = write_some(buffer_ + written_, size_ - written_, from_signal);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_.store(true);
            break;
        }
        written_ = written_ + static_cast<size_t>(n);
    }
    if (from_signal) return;  // the program ends: nothing more to keep in order
    if (failed() || written_ == size_) {
        size_ = 0;
        std::atomic_signal_fence(std::memory_order_release);
        written_ = 0;
    }
}

}  // namespace emu
