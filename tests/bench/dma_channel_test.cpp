// Programming of DMA channel 3: the address split and the port sequence.
#include "support/bench_fixture.h"

namespace {

using benchtest::BenchTest;
using platform::FarPtr;
using Access = support::RecordingPorts::Access;

// Checks how a segment and offset become a physical address and how that address reaches DMA
// channel 3. calc_abs_adrs computes segment times 16 plus offset, so 1234:0010 gives 0x12350,
// split into 0x01, 0x23 and 0x50; a carry past 20 bits is kept, as in 0x10FFEF. initIBMdma leaves
// the same result in abs_adrs and writes its bytes to the ports, which the later tests read back
// from the recorded log.
TEST(CalcAbsAdrs, SplitsThePhysicalAddress) {
    struct Case {
        FarPtr ptr;
        uint32_t abs;
        uint8_t ms, md, ls;
    } cases[] = {
        {{0x1234, 0x0010}, 0x12350, 0x01, 0x23, 0x50},
        {{0xFFFF, 0x0010}, 0x100000, 0x10, 0x00, 0x00},
        {{0xFFFF, 0xFFFF}, 0x10FFEF, 0x10, 0xFF, 0xEF},
        {{0x2000, 0x0000}, 0x20000, 0x02, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        xr71::reset_state();
        xr71::calc_abs_adrs(c.ptr);
        EXPECT_EQ(xr71::abs_adrs, c.abs) << std::hex << c.ptr.segment << ":" << c.ptr.offset;
        EXPECT_EQ(xr71::seg, c.ptr.segment);
        EXPECT_EQ(xr71::off, c.ptr.offset);
        EXPECT_EQ(xr71::msB, c.ms);
        EXPECT_EQ(xr71::mdB, c.md);
        EXPECT_EQ(xr71::lsB, c.ls);
    }
}

class InitIBMdma : public BenchTest {};

TEST_F(InitIBMdma, WritesTheChannelInOrder) {
    fake();
    xr71::parms.burst = 'n';
    xr71::initIBMdma(FarPtr{0x1234, 0x0010}, 7, 'w');
    // The writes to 0x0C reset the controller's byte pointer, so the two writes that follow to
    // 0x06 or 0x07 are taken as low byte, then high byte. The last write enables the channel,
    // after address, page, count and mode are in place.
    std::vector<Access> want = {
        {true, 0x09, 0x03}, {true, 0x0A, 0x43}, {true, 0x0C, 0x00}, {true, 0x06, 0x50},
        {true, 0x06, 0x23}, {true, 0x82, 0x01}, {true, 0x0C, 0x00}, {true, 0x07, 0x07},
        {true, 0x07, 0x00}, {true, 0x0B, 0x4B}, {true, 0x0A, 0x03},
    };
    EXPECT_EQ(ports().log(), want) << log_text();
    EXPECT_EQ(xr71::abs_adrs, 0x12350u);
}

TEST_F(InitIBMdma, ModeByteAndCount) {
    fake();
    struct Case {
        uint16_t burst;
        char rw;
        uint32_t count;
        uint8_t mode, count_lo, count_hi;
    } cases[] = {
        {'y', 'w', 1536, 0x0B, 0x00, 0x06},   {'y', 'r', 1536, 0x07, 0x00, 0x06},
        {'n', 'r', 0x1234, 0x47, 0x34, 0x12}, {'n', 'w', 0x10000, 0x4B, 0x00, 0x00},  // only 16 bits of the count
        {'x', 'r', 7, 0x47, 0x07, 0x00},                                              // anything but 'y' is single mode
        {'y', 'q', 7, 0x0B, 0x07, 0x00},                                              // anything but 'r' reads memory
    };
    // Burst 'y' drops bit 0x40 from the mode, and the direction picks 0x07 or 0x0B as the rest.
    // The count goes out low byte first: 1536 is 0x0600, sent as 0x00, 0x06.
    for (const auto& c : cases) {
        ports().clear();
        xr71::parms.burst = c.burst;
        xr71::initIBMdma(FarPtr{0x2000, 0}, c.count, c.rw);
        EXPECT_EQ(writes_to(0x0B), std::vector<uint8_t>{c.mode}) << char(c.burst) << c.rw;
        EXPECT_EQ(writes_to(0x07), (std::vector<uint8_t>{c.count_lo, c.count_hi})) << c.count;
    }
}

}  // namespace
