// output_buffer.h - a console's output, held until it is written out.
//
// The bench prints in many small pieces (a backspace, a digit); each written
// on its own would cost a system call.  They gather here and go out in one
// write at the moments the console chooses.  flush_from_signal() writes out
// what is held from inside a signal handler (write(2) alone), so that what
// the bench printed before a signal ended the program still shows.
#ifndef PLATFORM_OUTPUT_BUFFER_H
#define PLATFORM_OUTPUT_BUFFER_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

namespace platform {

class OutputBuffer {
public:
    static constexpr size_t CAPACITY = 64 * 1024;

    explicit OutputBuffer(int fd);
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    // Text that does not fit is written out first (the order stays).
    void append(std::string_view text);
    // Writes out everything held.  A write that fails (the terminal is gone)
    // drops what is held; false then.
    bool flush();
    void flush_from_signal();
    static void flush_from_signal(void* buffer) { static_cast<OutputBuffer*>(buffer)->flush_from_signal(); }
    bool empty() const { return size_ == written_; }
    // The errno of the first write that failed (0: none did), kept for the
    // program's end.
    int error() const { return error_; }

private:
    bool write_out(bool from_signal);

    int fd_;
    std::unique_ptr<char[]> bytes_;
    // bytes_[written_, size_) is held; each is moved on only once the bytes
    // it covers are in place, for a signal handler that may come between.
    volatile size_t size_ = 0;
    volatile size_t written_ = 0;
    volatile int error_ = 0;
};

}  // namespace platform

#endif
