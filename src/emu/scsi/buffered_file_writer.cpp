#include "emu/scsi/buffered_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace emu {

std::unique_ptr<BufferedFileWriter> BufferedFileWriter::create(const std::string& path, size_t capacity) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    return std::make_unique<BufferedFileWriter>(fd, true, capacity);
}

BufferedFileWriter::BufferedFileWriter(int fd, bool owns_fd, size_t capacity)
    : fd_(fd), owns_fd_(owns_fd), capacity_(capacity ? capacity : 1), buffer_(new char[capacity_]) {}

BufferedFileWriter::~BufferedFileWriter() {
    flush();
    if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

void BufferedFileWriter::write(std::string_view text) {
    while (!text.empty()) {
        if (size_ == capacity_) make_room();
        const size_t n = std::min(text.size(), capacity_ - size_);
        std::memcpy(buffer_.get() + size_, text.data(), n);
        std::atomic_signal_fence(std::memory_order_release);
        size_ = size_ + n;
        text.remove_prefix(n);
    }
}

void BufferedFileWriter::make_room() {
    write_out(false);
    if (size_ == capacity_) {  // the write failed: what is held is dropped
        written_ = 0;
        size_ = 0;
    }
}

bool BufferedFileWriter::flush() {
    write_out(false);
    return !failed_;
}

void BufferedFileWriter::flush_from_signal() { write_out(true); }

void BufferedFileWriter::write_out(bool from_signal) {
    while (written_ < size_ && !failed_) {
        const ssize_t n = ::write(fd_, buffer_.get() + written_, size_ - written_);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            break;
        }
        written_ = written_ + static_cast<size_t>(n);
    }
    if (from_signal) return;  // the program ends: nothing more to keep in order
    if (failed_ || written_ == size_) {
        size_ = 0;
        std::atomic_signal_fence(std::memory_order_release);
        written_ = 0;
    }
}

}  // namespace emu
