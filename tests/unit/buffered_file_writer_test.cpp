// The buffered file writer: pieces held in memory, written out in order at
// flush(), when full and at the end; written out from a signal handler with
// nothing lost or repeated; a failing file reported, never retried.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "emu/scsi/buffered_file_writer.h"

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

}  // namespace
}  // namespace emu
