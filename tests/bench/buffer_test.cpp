// Buffer fill patterns and the paged buffer display.
#include "support/bench_fixture.h"

namespace {

using benchtest::BenchTest;
using benchtest::count_of;
using benchtest::dma_bytes;
using namespace xr71;

// Exercises fillbuff, check_buf and dumpbuf on a transfer inside the data buffer. The fixture
// first paints the whole buffer with 0x5A, so a byte that a fill did not touch can be recognised.
// fillbuff derives the length from blksize times blkcount and leaves it in byte_count, which
// check_buf and dumpbuf then use as their limit. The display tests queue the keys before calling
// dumpbuf and judge it by the captured output.
class Buffer : public BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        fake();
        dmabyte = FarPtr{DMA_BUF_SEG, 0};
        parms.blksize = 512;
        parms.blkcount = 3;
        for (uint32_t k = 0; k < DMA_BUF_SIZE; k++) dmabyte[static_cast<uint16_t>(k)] = 0x5A;
    }
};

// All values wrap at 8 bits: a start of 0x1FE is written as 0xFE, and counting up from 0x10 ends
// at 0x10 + 0x5FF = 0x60F, stored as 0x0F. Pattern 'j' alternates 0x00 and 0xFF and ignores the
// start value.
TEST_F(Buffer, FillPatterns) {
    struct Case {
        char pattern;
        uint16_t start;
        std::vector<uint8_t> head;  // first bytes
        uint8_t last;               // byte 1535
    } cases[] = {
        {'i', 0x1FE, {0xFE, 0xFF, 0x00, 0x01}, static_cast<uint8_t>(0xFE + 1535)},
        {'i', 0x10, {0x10, 0x11, 0x12}, static_cast<uint8_t>(0x10 + 1535)},
        {'d', 0x10, {0x10, 0x0F}, static_cast<uint8_t>(0x10 - 1535)},
        {'d', 0xFF, {0xFF, 0xFE, 0xFD}, static_cast<uint8_t>(0xFF - 1535)},
        {'j', 0x77, {0x00, 0xFF, 0x00, 0xFF}, 0xFF},
    };
    for (const auto& c : cases) {
        // Repaints the buffer by hand, because the check of byte 1536 needs 0x5A there again for
        // every case.
        SetUp();
        fillbuff(c.pattern, c.start);
        EXPECT_EQ(dma_bytes(0, static_cast<uint16_t>(c.head.size())), c.head) << c.pattern;
        EXPECT_EQ(dmabyte[1535], c.last) << c.pattern;
        EXPECT_EQ(dmabyte[1536], 0x5A) << c.pattern << ": past the transfer";
        EXPECT_EQ(byte_count, 1536u);
    }
    SetUp();
    fillbuff('d', 0x10);
    // Counting down from 0x10 reaches 0x01 at byte 15 and 0x00 at byte 16, then wraps to 0xFF.
    EXPECT_EQ(dma_bytes(15, 4), (std::vector<uint8_t>{0x01, 0x00, 0xFF, 0xFE}));
}

// Every byte of a fill, also of a buffer whose offset wraps within its
// segment part way; the compare finds a byte that differs beyond the wrap.
TEST_F(Buffer, FillAndCompareHoldEveryByteWhereTheOffsetWraps) {
    // Offset 0xFF00 wraps after 256 bytes and 0xFFF3 after 13, so the wrap falls once on an even
    // and once on an odd index.
    for (uint16_t offset : {uint16_t{0}, uint16_t{0xFF00}, uint16_t{0xFFF3}}) {
        for (char pattern : {'i', 'd', 'j'}) {
            SetUp();
            dmabyte = FarPtr{DMA_BUF_SEG, offset};
            parms.blkcount = 20;  // 10 KiB
            fillbuff(pattern, 0x37);
            for (uint32_t k = 0; k < 10240; k++) {
                const uint8_t want = pattern == 'i'   ? static_cast<uint8_t>(0x37 + k)
                                     : pattern == 'd' ? static_cast<uint8_t>(0x37 - k)
                                                      : (k & 1 ? 0xFF : 0x00);
                ASSERT_EQ(dmabyte[static_cast<uint16_t>(k)], want) << pattern << " offset " << offset << " byte " << k;
            }
        }
        // The loop left pattern 'j' behind, and check_buf accepts only the counting-up pattern.
        fillbuff('i', 0x37);
        take_output();
        check_buf(0x37);
        EXPECT_EQ(test_error, 0) << offset;
        // Byte 0x1234 (4660) lies beyond both wrap points and within the 10240 bytes compared.
        // Flipping one bit makes it differ whatever its value was.
        dmabyte[0x1234] ^= 1;
        check_buf(0x37);
        EXPECT_EQ(test_error, 1) << offset;
        EXPECT_NE(take_output().find("error beginning at location 1234"), std::string::npos) << offset;
    }
}

TEST_F(Buffer, UnknownPatternWritesNothingButSetsTheLength) {
    parms.blksize = 100;
    parms.blkcount = 2;
    fillbuff('x', 0);
    EXPECT_EQ(byte_count, 200u);
    EXPECT_EQ(dma_bytes(0, 2), (std::vector<uint8_t>{0x5A, 0x5A}));
}

TEST_F(Buffer, FillStaysInsideTheBuffer) {
    parms.blksize = 512;
    parms.blkcount = 100;  // 51200 bytes, as a received command may ask
    // A guard just past the end. A fill that ran on would store 0x00 here, since 32768 is a
    // multiple of 256.
    dmabyte[DMA_BUF_SIZE] = 0xA5;
    fillbuff('i', 0);
    EXPECT_EQ(dmabyte[DMA_BUF_SIZE - 1], 0xFF);
    EXPECT_EQ(dmabyte[DMA_BUF_SIZE], 0xA5) << "the byte after the buffer";
}

// The pages-left counts printed under each page.
std::vector<int> pages_left(const std::string& out) {
    std::vector<int> left;
    const std::string mark = "\n\n   ";
    // Walks from one label to the next and takes the number between the label and the nearest mark
    // before it. std::stoi throws if that text holds no number.
    for (size_t at = out.find(" pages left."); at != std::string::npos; at = out.find(" pages left.", at + 1)) {
        size_t from = out.rfind(mark, at) + mark.size();
        left.push_back(std::stoi(out.substr(from, at - from)));
    }
    return left;
}

TEST_F(Buffer, DumpPagesThroughTheTransfer) {
    struct Case {
        uint16_t blksize, blkcount;
        const char* keys;
        std::vector<int> left;
    } cases[] = {
        {512, 3, "      ", {5, 4, 3, 2, 1, 0}},
        {600, 1, "xx", {1, 0}},  // two full pages; the last 88 bytes are not shown
        {100, 1, " ", {0}},      // fewer than 256 bytes: one page, none left
        {512, 3, "aQ", {5, 4}},
        {512, 3, "q", {5}},
    };
    for (const auto& c : cases) {
        parms.blksize = c.blksize;
        parms.blkcount = c.blkcount;
        byte_count = static_cast<uint32_t>(c.blksize) * c.blkcount;
        script(c.keys);
        take_output();
        dumpbuf();
        std::string out = take_output();
        EXPECT_EQ(pages_left(out), c.left) << c.blksize << "x" << c.blkcount;
        // A prompt follows every page shown, also the last one with 0 pages left, so each case
        // needs one key per page.
        EXPECT_EQ(count_of(out, "\n space bar to continue or q to quit"), c.left.size());
    }
}

TEST_F(Buffer, DumpShowsTheBytesOfEachPage) {
    parms.blksize = 512;
    parms.blkcount = 1;
    fillbuff('i', 0);
    script("  ");
    take_output();
    dumpbuf();
    std::string out = take_output();
    std::string first = "\f\n\n\n00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F  \n10  11  ";
    EXPECT_EQ(out.substr(0, first.size()), first);
    // The second page starts below the first, without clearing the screen.
    EXPECT_NE(out.find("\n space bar to continue or q to quit\n\n\n00  01  02"), std::string::npos) << out;
    // Only the first page is preceded by a form feed.
    EXPECT_EQ(count_of(out, "\f"), 1u);
    EXPECT_NE(out.find("F0  F1  F2  F3  F4  F5  F6  F7  F8  F9  FA  FB  FC  FD  FE  FF  \n\n   0 pages left.  "),
              std::string::npos);
}

}  // namespace
