// buffered_file_writer.h - text to a file through a buffer of its own.
//
// For output that comes in many small pieces (a trace line per bus event, a
// waveform change per edge): the pieces gather in memory and reach the file
// in large writes, when the buffer is full, at flush(), and when the writer
// goes.  flush_from_signal() writes out what is held from inside a signal
// handler (it calls write(2) alone), so an ending program loses nothing.
//
// Written behind (Mode::WriteBehind), a full buffer goes to a thread of the
// writer's own, which writes it while the caller fills the next one (four
// buffers in turn).  flush() still returns only once everything put so far
// is in the file, and flush_from_signal() stops the thread and writes what
// it had not yet written, in order, nothing twice.
//
// A write that fails (a full disk, a closed pipe) is not retried: what is
// held then is dropped, later output too, and failed() says so (written
// behind, from the next flush() on; the signal such a write raises, SIGPIPE
// or SIGXFSZ, goes to the process as it would from an inline write).
//
// Text made of lines (set_lines()) reaches the file as whole lines whenever
// it ends: what flush_from_signal() writes stops at the last new line put
// (a line that was only half put when the signal came is not written), and
// a file that still ends inside a line is cut back to its last whole line.
//
// A bound (set_limit()) is a capture buffer's: the file grows to at most
// that many bytes, ending on a whole line in line mode; then nothing more
// is written, and one line, given beforehand, goes to a descriptor (standard
// error) once.  What is put after it is dropped; none of it is a failure.
#ifndef EMU_BUFFERED_FILE_WRITER_H
#define EMU_BUFFERED_FILE_WRITER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <memory>
#include <string>
#include <string_view>

namespace emu {

class BufferedFileWriter {
public:
    static constexpr size_t DEFAULT_CAPACITY = 64 * 1024;

    enum class Mode {
        Inline,       // every write(2) on the caller's thread
        WriteBehind,  // full buffers written by a thread of the writer's own
    };

    // Creates `path`, or empties it, for writing (as fopen's "w" does).
    // nullptr, with errno set, when it cannot be opened.
    static std::unique_ptr<BufferedFileWriter> create(const std::string& path, size_t capacity = DEFAULT_CAPACITY,
                                                      Mode mode = Mode::Inline);
    // Writes to `fd`, which the writer closes at the end when it owns it.
    // `capacity` is the size of one buffer.
    BufferedFileWriter(int fd, bool owns_fd, size_t capacity = DEFAULT_CAPACITY, Mode mode = Mode::Inline);
    ~BufferedFileWriter();  // flushes
    BufferedFileWriter(const BufferedFileWriter&) = delete;
    BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

    void write(std::string_view text);
    void put(char c) {
        if (size_ == capacity_) make_room();
        buffer_[size_] = c;
        std::atomic_signal_fence(std::memory_order_release);
        size_ = size_ + 1;
    }
    // Room for `n` bytes after what is held, written out first when there is
    // too little; nullptr when n is more than the buffer holds.  The bytes
    // put there count from commit(n) on (n no more than asked for).
    char* room(size_t n) {
        if (capacity_ - size_ < n) [[unlikely]] {
            if (n > capacity_) return nullptr;
            make_room();
        }
        return buffer_ + size_;
    }
    // The bytes there are room for after what is held.
    size_t room_left() const { return capacity_ - size_; }
    void commit(size_t n) {
        std::atomic_signal_fence(std::memory_order_release);
        size_ = size_ + n;
    }
    // Writes out everything held (and waits for what the thread still
    // writes); false once a write has failed.
    bool flush();
    // flush() for a signal handler: write(2) only, nothing allocated, no lock
    // taken.  Written behind, the thread writes nothing more afterwards;
    // what is put later is written inline.
    void flush_from_signal();
    // The same, for a table of plain functions (platform::run_at_signal).
    static void flush_from_signal(void* writer) { static_cast<BufferedFileWriter*>(writer)->flush_from_signal(); }

    // Whole lines at every end (see above).  Before the first write.
    void set_lines(bool lines) { lines_ = lines; }
    // At most `max_bytes` in the file (0: no bound); when the bound is
    // reached, `notice` goes to `notice_fd` once.  Before the first write.
    void set_limit(uint64_t max_bytes, std::string notice, int notice_fd);
    // The bound has been reached: nothing more goes to the file.
    bool capped() const { return capped_.load(std::memory_order_relaxed); }

    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // Bytes put and not yet in the file.
    size_t held() const;

private:
    struct Behind;

    void make_room();
    void hand_over();     // the full buffer to the thread, and the next one to fill
    void wait_written();  // until the thread has written every buffer handed over
    void write_behind();  // the thread
    void write_out(bool from_signal);
    // One write(2) of what of [p, p + n) may go to the file: the count of
    // bytes taken (written, or dropped at and past the bound), or -1 with
    // errno.  `ending`: the last bytes the file gets (only whole lines).
    ssize_t write_some(const char* p, size_t n, bool ending);
    void reach_bound();
    void end_on_line();  // cuts a file that ends inside a line back to its last one

    int fd_;
    bool owns_fd_;
    size_t capacity_;
    std::unique_ptr<char[]> storage_;  // the one buffer written inline
    std::unique_ptr<Behind> behind_;   // written behind: the buffers and the thread
    char* buffer_;                     // the buffer being filled
    // buffer_[written_, size_) is held; a signal handler may write it out
    // between two statements of the writer, so both are only ever moved on
    // after the bytes they cover are in place.
    volatile size_t size_ = 0;
    volatile size_t written_ = 0;
    std::atomic<bool> failed_{false};
    bool lines_ = false;
    uint64_t limit_ = 0;  // 0: none
    std::string notice_;
    int notice_fd_ = -1;
    // The file's size as written here, and where its last whole line ends;
    // moved only by whoever writes (the caller, the thread, the handler).
    std::atomic<uint64_t> file_bytes_{0};
    std::atomic<uint64_t> line_end_{0};
    std::atomic<bool> capped_{false};
};

}  // namespace emu

#endif
