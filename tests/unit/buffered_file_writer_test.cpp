// The buffered file writer: pieces held in memory, written out in order at
// flush(), when full and at the end; written out from a signal handler with
// nothing lost or repeated; a failing file reported, never retried.  Written
// behind (full buffers by a thread of its own) the same holds at every
// flush and from a signal handler while the thread is behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "emu/core/buffered_file_writer.h"

namespace emu {
namespace {

class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/xr71-writer-test-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    std::string contents() const {
        std::string s;
        char buf[4096];
        const int fd = ::open(path_.c_str(), O_RDONLY);
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return s;
    }

private:
    int fd_ = -1;
    std::string path_;
};

TEST(BufferedFileWriter, HoldsPiecesUntilFlushedAndKeepsTheirOrder) {
    TempFile f;
    ASSERT_GE(f.fd(), 0);
    {
        BufferedFileWriter w(f.fd(), false);
        w.write("ARBITRATION");
        w.put(' ');
        w.write("ID 7");
        w.put('\n');
        EXPECT_EQ(f.contents(), "") << "nothing reaches the file before a flush";
        EXPECT_EQ(w.held(), 17u);
        EXPECT_TRUE(w.flush());
        EXPECT_EQ(f.contents(), "ARBITRATION ID 7\n");
        EXPECT_EQ(w.held(), 0u);
        w.write("BUS FREE\n");
    }
    EXPECT_EQ(f.contents(), "ARBITRATION ID 7\nBUS FREE\n") << "the end writes out the rest";
}

TEST(BufferedFileWriter, AFullBufferIsWrittenOutAndNothingIsLost) {
    TempFile f;
    std::string expected;
    {
        BufferedFileWriter w(f.fd(), false, 8);
        for (int i = 0; i < 50; ++i) {
            const std::string piece = std::to_string(i * 37) + (i % 3 ? "," : ";;;;;;;;;;;;;;\n");
            w.write(piece);
            expected += piece;
            w.put('|');
            expected += '|';
            EXPECT_LE(w.held(), 8u);
        }
        EXPECT_EQ(f.contents(), expected.substr(0, expected.size() - w.held()));
    }
    EXPECT_EQ(f.contents(), expected);
}

TEST(BufferedFileWriter, WrittenOutFromASignalHandlerOnceOnly) {
    TempFile f;
    {
        BufferedFileWriter w(f.fd(), false);
        w.write("held when the signal came\n");
        BufferedFileWriter::flush_from_signal(&w);
        EXPECT_EQ(f.contents(), "held when the signal came\n");
        w.write("after\n");
    }
    EXPECT_EQ(f.contents(), "held when the signal came\nafter\n");
}

TEST(BufferedFileWriter, CreateEmptiesTheFileAndAFailingFileIsReported) {
    TempFile f;
    ASSERT_EQ(::write(f.fd(), "old contents", 12), 12);
    {
        auto w = BufferedFileWriter::create(f.path());
        ASSERT_NE(w, nullptr);
        w->write("new");
    }
    EXPECT_EQ(f.contents(), "new");
    EXPECT_EQ(BufferedFileWriter::create("/nonexistent-dir/trace.txt"), nullptr);

    auto full = BufferedFileWriter::create("/dev/full", 4);
    ASSERT_NE(full, nullptr);
    full->write("more than four bytes");
    EXPECT_TRUE(full->failed());
    EXPECT_FALSE(full->flush());
    EXPECT_EQ(full->held(), 0u) << "what could not be written is dropped, not kept growing";
}

using Mode = BufferedFileWriter::Mode;

// Text made of lines ends on a whole line however a signal finds it: the
// part of a line put so far stays out, and a buffer written out whole that
// ended inside a line is cut back to the line before.
TEST(BufferedFileWriterLines, ASignalLeavesTheFileOnAWholeLine) {
    for (const Mode mode : {Mode::Inline, Mode::WriteBehind}) {
        TempFile f;
        BufferedFileWriter w(f.fd(), false, 16, mode);
        w.set_lines(true);
        w.write("#1000\n1!\n");
        w.write("#2000\n0!\n");
        for (char c : std::string("#300"))  // a time stamp half put, over a buffer's end
            w.put(c);
        ASSERT_GT(w.held(), 0u);
        BufferedFileWriter::flush_from_signal(&w);
        EXPECT_EQ(f.contents(), "#1000\n1!\n#2000\n0!\n") << static_cast<int>(mode);
    }
    // Put a character at a time, the line in progress crossing buffers:
    // every cut falls on a line's end.
    for (size_t cut = 1; cut < 40; ++cut) {
        TempFile f;
        const std::string text = "#12345\n1\"\n0#\n#123456789\n1!\n0\"\n";
        {
            BufferedFileWriter w(f.fd(), false, 8, Mode::WriteBehind);
            w.set_lines(true);
            for (size_t i = 0; i < cut && i < text.size(); ++i) w.put(text[i]);
            BufferedFileWriter::flush_from_signal(&w);
        }
        const std::string got = f.contents();
        const size_t whole = text.substr(0, std::min(cut, text.size())).rfind('\n');
        EXPECT_EQ(got, whole == std::string::npos ? "" : text.substr(0, whole + 1)) << "after " << cut;
    }
}

// A bound stops the file on the last whole line within it, says so once,
// and drops the rest without calling it a failure.
TEST(BufferedFileWriterLines, ABoundStopsTheFileOnAWholeLineAndSaysSoOnce) {
    for (const Mode mode : {Mode::Inline, Mode::WriteBehind}) {
        TempFile f, said;
        {
            BufferedFileWriter w(f.fd(), false, 64, mode);
            w.set_lines(true);
            w.set_limit(100, "bound reached\n", said.fd());
            for (int i = 0; i < 50; ++i) w.write("line " + std::to_string(1000 + i) + " of the capture\n");  // 25 bytes
            EXPECT_TRUE(w.flush());
            EXPECT_TRUE(w.capped());
            EXPECT_FALSE(w.failed());
            w.write("more\n");
        }
        const std::string got = f.contents();
        EXPECT_EQ(got.size(), 100u) << "four lines of 25 bytes";
        EXPECT_EQ(got.substr(75), "line 1003 of the capture\n");
        EXPECT_EQ(said.contents(), "bound reached\n");
    }
    // Lines that do not meet the bound exactly: the last whole one before it.
    TempFile f, said;
    {
        BufferedFileWriter w(f.fd(), false, 1000);
        w.set_lines(true);
        w.set_limit(60, "full\n", said.fd());
        for (int i = 0; i < 10; ++i) w.write("0123456789abcdefghi\n");  // 20 bytes: 3 fit
    }
    EXPECT_EQ(f.contents().size(), 60u);
    // Without lines, the bound is a byte count.
    TempFile g;
    {
        BufferedFileWriter w(g.fd(), false, 7);
        w.set_limit(30, "", -1);
        for (int i = 0; i < 10; ++i) w.write("0123456789");
    }
    EXPECT_EQ(g.contents(), "012345678901234567890123456789");
}

TEST(BufferedFileWriterBehind, EveryFlushFindsAllThatWasPutInTheFileInOrder) {
    TempFile f;
    std::string expected;
    {
        BufferedFileWriter w(f.fd(), false, 16, Mode::WriteBehind);
        for (int i = 0; i < 3000; ++i) {
            // Pieces shorter and longer than a buffer, and lines made in place.
            const std::string piece = std::to_string(i * 7919) + std::string(static_cast<size_t>(i % 23), 'a' + i % 26);
            w.write(piece);
            expected += piece;
            char* p = w.room(3);
            ASSERT_NE(p, nullptr);
            std::memcpy(p, "|;\n", 3);
            w.commit(i % 3 + 1);
            expected.append("|;\n", static_cast<size_t>(i % 3 + 1));
            if (i % 97 == 0) {
                ASSERT_TRUE(w.flush());
                ASSERT_EQ(w.held(), 0u);
                ASSERT_EQ(f.contents(), expected) << "after piece " << i;
            }
        }
        EXPECT_LE(f.contents().size(), expected.size());
    }
    EXPECT_EQ(f.contents(), expected) << "the end writes out the rest";
}

// The thread stuck in a write to a full pipe with two more buffers handed
// over and a third being filled: the handler waits for that write, writes
// the rest once and in order, and what comes after is written inline.
TEST(BufferedFileWriterBehind, FromASignalHandlerWhileTheThreadIsBehind) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    const int pipe_size = ::fcntl(fds[1], F_GETPIPE_SZ);
    const std::string filler(static_cast<size_t>(pipe_size), 'F');
    ASSERT_EQ(::write(fds[1], filler.data(), filler.size()), pipe_size);  // the pipe is full

    std::string expected = filler, got;
    std::thread reader;
    {
        BufferedFileWriter w(fds[1], false, 1024, Mode::WriteBehind);
        for (int i = 0; static_cast<int>(expected.size()) < pipe_size + 3 * 1024 + 512; ++i) {
            const char c = static_cast<char>('a' + i % 26);
            w.put(c);
            expected += c;
        }
        EXPECT_EQ(w.held(), 3u * 1024 + 512) << "nothing can have reached the full pipe";
        // The pipe is drained from a moment later on.
        reader = std::thread([&got, fd = fds[0]] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        });
        BufferedFileWriter::flush_from_signal(&w);
        w.write("after\n");
        expected += "after\n";
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "lost, repeated or out of order";
}

volatile sig_atomic_t g_sigpipes = 0;
extern "C" void count_sigpipe(int) { g_sigpipes = 1; }

TEST(BufferedFileWriterBehind, AFailedWriteIsReportedAndItsSignalRaised) {
    auto full = BufferedFileWriter::create("/dev/full", 4, Mode::WriteBehind);
    ASSERT_NE(full, nullptr);
    full->write("more than four bytes, in several buffers");
    EXPECT_FALSE(full->flush());
    EXPECT_TRUE(full->failed());
    EXPECT_EQ(full->held(), 0u) << "what could not be written is dropped, not kept growing";
    full->write("later output is dropped too");
    EXPECT_FALSE(full->flush());
    EXPECT_EQ(full->held(), 0u);

    // A pipe with nobody reading: SIGPIPE, as an inline write would raise.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    struct sigaction count {
    }, saved{};
    count.sa_handler = count_sigpipe;
    sigemptyset(&count.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &count, &saved), 0);
    g_sigpipes = 0;
    {
        BufferedFileWriter w(fds[1], false, 4, Mode::WriteBehind);
        w.write("nobody reads this");
        EXPECT_FALSE(w.flush());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_sigpipes == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::sigaction(SIGPIPE, &saved, nullptr);
    ::close(fds[1]);
    EXPECT_GT(g_sigpipes, 0);
}

}  // namespace
}  // namespace emu
