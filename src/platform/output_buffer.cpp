#include "platform/output_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

OutputBuffer::OutputBuffer(int fd) : fd_(fd), bytes_(new char[CAPACITY]) {}

void OutputBuffer::append(std::string_view text) {
    while (!text.empty()) {
        if (size_ == CAPACITY) flush();
        const size_t n = std::min(text.size(), CAPACITY - size_);
        std::memcpy(bytes_.get() + size_, text.data(), n);
        std::atomic_signal_fence(std::memory_order_release);
        size_ = size_ + n;
        text.remove_prefix(n);
    }
}

bool OutputBuffer::flush() { return write_out(false); }

void OutputBuffer::flush_from_signal() { (void)write_out(true); }

bool OutputBuffer::write_out(bool from_signal) {
    bool ok = true;
    while (written_ < size_) {
        const ssize_t n = ::write(fd_, bytes_.get() + written_, size_ - written_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error_ == 0) error_ = errno;
            ok = false;  // the terminal is gone, the file full; what is held is dropped
            break;
        }
        if (n == 0) {  // no room, and no error said
            if (error_ == 0) error_ = ENOSPC;
            ok = false;
            break;
        }
        written_ = written_ + static_cast<size_t>(n);
    }
    if (from_signal) return ok;
    size_ = 0;
    std::atomic_signal_fence(std::memory_order_release);
    written_ = 0;
    return ok;
}

}  // namespace platform
