// The user's files as the built program treats them: started without its
// standard descriptors, a trace that is the image, a second copy on a locked
// image, an ID already taken, and files that cannot grow.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/e2e/child.h"

namespace {

using e2e::exited_with;

using e2e::PipedOptions;
using e2e::PipedRun;
using e2e::PtyChild;
namespace fs = std::filesystem;

using e2e::MENU_PROMPT;

std::string contents(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/xr71-files-XXXXXX";
        // On failure this returns from SetUp with dir_ still empty, and googletest skips the
        // test's body.
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    // An image of `blocks` blocks of 512 bytes, every byte `fill`.
    std::string image(const char* name, size_t blocks, char fill = '\xEE') {
        // The unnamed stream is closed at the end of this statement, so all the bytes are in the
        // file before a program is started on it. 8 blocks make 4096 bytes.
        std::ofstream(path(name), std::ios::binary) << std::string(blocks * 512, fill);
        return path(name);
    }
    fs::path dir_;
};

// Started without standard output or standard error, the program must not
// open the image (or the trace) on that descriptor and print into it.
TEST_F(Files, ClosedStandardDescriptorsNeverLandInTheUsersFiles) {
    struct Case {
        const char* what;
        int closed;
        const char* input;
        int status;
    };
    // An open takes the lowest free descriptor, so with 1 or 2 closed the next file opened could
    // land there. The first case prints the menu and quits with 0; the second has no input, so it
    // has an end-of-input message to print and ends with 3.
    for (const Case& c : {Case{"screen", 1, "q", 0}, Case{"message", 2, "", 3}}) {
        SCOPED_TRACE(c.what);
        const std::string img = image("closed.img", 8);
        const std::string before = contents(img);
        PipedOptions options;
        options.closed = {c.closed};
        PipedRun run = e2e::run_piped({"--disk-image=" + img, "--trace=" + path("closed.trc")}, c.input, options);
        EXPECT_TRUE(exited_with(run.status, c.status)) << run.err;
        EXPECT_EQ(contents(img), before) << "the image changed";
        const std::string trace = contents(path("closed.trc"));
        EXPECT_EQ(trace.find("Test Menu"), std::string::npos) << trace.substr(0, 300);
        EXPECT_EQ(trace.find("end of input"), std::string::npos) << trace.substr(0, 300);
    }
}

TEST_F(Files, TraceThatIsTheImageIsRefusedBeforeEitherIsTouched) {
    const std::string img = image("same.img", 8);
    const std::string before = contents(img);
    // The link gives the same file a second name, so comparing the two options as text would not
    // find the clash.
    fs::create_symlink(img, path("other-name"));
    for (const std::string option : {"--trace", "--vcd"})  // the waveform, too
        for (const std::string& trace : {img, path("other-name")}) {
            SCOPED_TRACE(option + "=" + trace);
            PipedRun run = e2e::run_piped({option + "=" + trace, "--disk-image=" + img}, "q");
            EXPECT_TRUE(exited_with(run.status, 2)) << run.err;
            // The message must quote the name as it was given, the link's included, not the file
            // it leads to.
            EXPECT_NE(run.err.find(option + "=" + trace + ": it is the disk's image"), std::string::npos) << run.err;
            EXPECT_EQ(contents(img), before) << "the image changed";
        }
    // A new image that would be its own trace is not left behind either.
    PipedRun run = e2e::run_piped({"--trace=" + path("new.img"), "--disk-image=" + path("new.img")}, "q");
    EXPECT_TRUE(exited_with(run.status, 2)) << run.err;
    // Neither option's file existed before this run, so anything found here was made by the
    // refused program.
    EXPECT_FALSE(fs::exists(path("new.img")));
}

TEST_F(Files, SecondCopyOnALockedImageExitsTwoNamingTheLock) {
    const std::string img = image("locked.img", 8);
    PtyChild first({"--disk-image=" + img});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_for(MENU_PROMPT)) << first.screen();
    const std::string before = contents(img);
    PipedRun second = e2e::run_piped({"--disk-image=" + img}, "q");
    EXPECT_TRUE(exited_with(second.status, 2)) << second.err;
    EXPECT_NE(second.err.find("--disk-image=" + img + ": in use: another process holds the image's lock"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(contents(img), before);
    first.type("q");
    EXPECT_TRUE(exited_with(first.wait_exit(), 0));
    // Free again once the first copy has ended.
    EXPECT_TRUE(exited_with(e2e::run_piped({"--disk-image=" + img}, "q").status, 0));
}

TEST_F(Files, NewImageIsRemovedWhenTheDisksIdIsTaken) {
    const std::string bus = "xr71files" + std::to_string(getpid());
    struct Unlink {
        std::string name;
        ~Unlink() { shm_unlink(("/xr71-bus-" + name).c_str()); }
    } unlink_bus{bus};
    PtyChild first({"--bus=" + bus, "--disk"});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_for(MENU_PROMPT)) << first.screen();
    PipedRun second = e2e::run_piped({"--bus=" + bus, "--disk", "--disk-image=" + path("new.img")}, "q");
    EXPECT_TRUE(exited_with(second.status, 2)) << second.err;
    EXPECT_NE(second.err.find("is taken by another process"), std::string::npos) << second.err;
    EXPECT_FALSE(fs::exists(path("new.img")));
    first.type("q");
    EXPECT_TRUE(exited_with(first.wait_exit(), 0));
}

TEST_F(Files, DanglingSymbolicLinkIsNamedAsOne) {
    fs::create_symlink(path("missing.img"), path("link.img"));
    PipedRun run = e2e::run_piped({"--disk-image=" + path("link.img")}, "q");
    EXPECT_TRUE(exited_with(run.status, 2)) << run.err;
    EXPECT_NE(run.err.find("--disk-image=" + path("link.img") + ": a symbolic link to a file that does not exist"),
              std::string::npos)
        << run.err;
    // Creating a file through the link would make its target, so the target must still be missing.
    EXPECT_FALSE(fs::exists(path("missing.img")));
}

// Under a file-size limit: no SIGXFSZ, an image that cannot be made full
// size is refused with nothing left, a write past the limit is MEDIUM ERROR
// 03/0C/00, and a trace that cannot grow is said once with its own status.
TEST_F(Files, FilesThatCannotGrow) {
    PipedOptions limited;
    // 1048576 bytes is 2048 blocks of 512: block 3000 starts at byte 1536000, past the limit, and
    // block 10 at byte 5120, below it.
    limited.file_size_limit = 1 << 20;

    // 2097152 blocks of 512 bytes are the 1073741824 bytes named in the message, far over the
    // limit.
    PipedRun big = e2e::run_piped({"--disk-image=" + path("big.img"), "--disk-capacity=2097152"}, "q", limited);
    EXPECT_TRUE(exited_with(big.status, 2)) << big.err;
    EXPECT_NE(big.err.find("--disk-image=" + path("big.img") + ": cannot make the new image 1073741824 bytes long"),
              std::string::npos)
        << big.err;
    EXPECT_FALSE(fs::exists(path("big.img")));

    const std::string img = image("grown.img", 4096);  // 2 MiB, made before the limit
    PipedRun write = e2e::run_piped({"--disk-image=" + img, "--trace=" + path("grown.trc"),
                                     "--host=6:0:write6 lba=3000 blocks=1 expect=check; sense; write6 lba=10 blocks=1"},
                                    "t@{3000000}xq", limited);
    EXPECT_TRUE(exited_with(write.status, 0)) << write.err;
    // The first write counts as passed because its script expects the check. The third command
    // shows that the disk still takes writes after the failed one.
    EXPECT_NE(write.err.find("host 6 -> target 0: 3 commands, 3 passed, 0 failed"), std::string::npos) << write.err;
    EXPECT_NE(contents(path("grown.trc")).find("sense: key 3 MEDIUM ERROR, ASC/ASCQ 0C/00"), std::string::npos);
    const std::string after = contents(img);
    EXPECT_EQ(after.substr(3000 * 512, 512), std::string(512, '\xEE')) << "the block past the limit changed";
    EXPECT_NE(after.substr(10 * 512, 512), std::string(512, '\xEE')) << "the block below the limit was not written";

    PipedOptions tiny;
    // Only the trace is held back here, as no image is given; 100 bytes are too few for it.
    tiny.file_size_limit = 100;
    PipedRun trace =
        e2e::run_piped({"--trace=" + path("tiny.trc"), "--host=6:0:write6 lba=10 blocks=1"}, "t@{3000000}xq", tiny);
    EXPECT_TRUE(exited_with(trace.status, 5)) << trace.err;
    const std::string said = "xr71: --trace=" + path("tiny.trc") + ": the trace could not be written in full";
    const size_t at = trace.err.find(said);
    EXPECT_NE(at, std::string::npos) << trace.err;
    // Searching from one past the first match finds only a repeat.
    EXPECT_EQ(trace.err.find(said, at + 1), std::string::npos) << "said more than once: " << trace.err;
}

// A file-size limit that ends inside a block: the bench's Write(10) of
// blocks 256-258 (entry 2A) ends in CHECK CONDITION, its REQUEST SENSE
// (entry 03, shown with b) names block 257, and every block of the image
// is all old or all new.
TEST_F(Files, AWriteRefusedInsideABlockLeavesWholeBlocksAndTheSenseNamesIt) {
    const std::string img = image("torn.img", 4096);
    PipedOptions limited;
    limited.file_size_limit = 257 * 512 + 100;
    PipedRun run = e2e::run_piped({"--disk-image=" + img}, "e2a\n e03\n bqq", limited);
    EXPECT_TRUE(exited_with(run.status, 0)) << run.err;
    EXPECT_NE(run.out.find("status = 02 CHECK CONDITION"), std::string::npos) << run.out;
    // Fixed format with VALID, MEDIUM ERROR, information 00000101, 10
    // more bytes, WRITE ERROR.
    EXPECT_NE(run.out.find("\nF0  00  03  00  00  01  01  0A  00  00  00  00  0C  00  00  00  \n"), std::string::npos)
        << run.out;
    const std::string after = contents(img);
    ASSERT_EQ(after.size(), 4096u * 512);
    // The bench's buffer as filled at the start: its first 512 bytes went to block 256.
    const std::string first = after.substr(256 * 512, 512);
    EXPECT_NE(first, std::string(512, '\xEE')) << "block 256 was not written";
    for (size_t b = 0; b < 4096; ++b) {
        if (b == 256) continue;
        if (after.compare(b * 512, 512, std::string(512, '\xEE')) != 0) {
            ADD_FAILURE() << "block " << b << " changed";
            break;
        }
    }
}

}  // namespace
