// The automatic test: buffer compare, the driver's header, pause points and
// settings cycle, and the cases on a bus where the selection goes unanswered.
#include "support/bench_fixture.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using benchtest::BenchTest;
using benchtest::count_of;
using namespace xr71;

std::string format(const char* fmt, unsigned a, unsigned b = 0) {
    char line[160];
    std::snprintf(line, sizeof line, fmt, a, b);
    return line;
}

// check_buf's report of the first difference.
std::string difference(unsigned location, unsigned start, unsigned value, unsigned expect) {
    return "ERROR!" + format("\n  error beginning at location %04X", location) +
           format("\n  buffer start = %04X", start) +
           format("\n  buffer value = %04X    expected %04X\n", value, expect);
}

class CheckBuf : public BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        fake();
        dmabyte = FarPtr{DMA_BUF_SEG, 0};
    }
    // The pattern check_buf expects, written independently of fillbuff.
    static void pattern(uint16_t seed, uint32_t count) {
        for (uint32_t k = 0; k < count; k++)
            platform::installed_memory()[dmabyte.linear() + k] = static_cast<uint8_t>(seed + k);
    }
    static void poke(uint32_t offset, uint8_t value) {
        platform::installed_memory()[dmabyte.linear() + offset] = value;
    }
};

TEST_F(CheckBuf, ReportsOnlyTheFirstDifference) {
    struct Case {
        const char* name;
        uint16_t seed;
        std::vector<uint32_t> corrupt;  // offsets given the value 0xAA
        std::string report;
    };
    const Case cases[] = {
        {"sound buffer, the pattern wraps every 256 bytes", 0x10, {}, ""},
        {"last byte only", 0x10, {1535}, difference(0x05FF, 0x0010, 0xAA, 0x0F)},
        {"many differences: the first is reported",
         0x10,
         {0x100, 0x101, 0x500},
         difference(0x0100, 0x0010, 0xAA, 0x10)},
        {"first byte; the seed is shown as given", 0x1FF, {0}, difference(0x0000, 0x01FF, 0xAA, 0xFF)},
    };
    for (const auto& c : cases) {
        byte_count = 1536;
        pattern(c.seed, byte_count);
        for (uint32_t at : c.corrupt) poke(at, 0xAA);
        test_error = c.corrupt.empty() ? 1 : 0;  // the check sets its own verdict
        take_output();
        check_buf(c.seed);
        EXPECT_EQ(take_output(), c.report) << c.name;
        EXPECT_EQ(test_error, c.corrupt.empty() ? 0 : 1) << c.name;
    }
}

TEST_F(CheckBuf, ComparesOnlyTheTransferAndNeverPastTheBuffer) {
    pattern(0x00, DMA_BUF_SIZE);
    poke(0, 0x55);
    byte_count = 0;
    test_error = 1;
    check_buf(0x00);
    EXPECT_EQ(test_error, 0) << "nothing to compare";
    EXPECT_EQ(take_output(), "");

    // A length the buffer cannot hold (a target-mode command can leave one):
    // the compare stops at the end of the 32 768-byte buffer.
    pattern(0x00, DMA_BUF_SIZE);
    poke(DMA_BUF_SIZE, 0x55);
    poke(DMA_BUF_SIZE + 100, 0x55);
    byte_count = 40000;
    check_buf(0x00);
    EXPECT_EQ(test_error, 0);
    EXPECT_EQ(take_output(), "");
}

// ------------------------------------------------------------------ driver

// A clock that gives the listed readings in turn and then keeps the last.
class ListClock final : public platform::ClockSource {
public:
    explicit ListClock(std::vector<int64_t> readings) : readings_(std::move(readings)) {}
    int64_t seconds() override {
        int64_t v = readings_[std::min(next_, readings_.size() - 1)];
        ++next_;
        return v;
    }

private:
    std::vector<int64_t> readings_;
    size_t next_ = 0;
};

constexpr int64_t MAR_5_2024_0807 = 1709626020;  // 2024-03-05 08:07:00

const std::string BANNER = "\n\n*+*+*+*+*+*+*+*+*+*+*+*+*+*  SPX71 Automatic Test *+*+*+*+*+*+*+*+*+*+*+*+*+*";
const std::string PROMPT = "\n\nspace bar to continue or q to quit";

class Driver : public BenchTest {
protected:
    void TearDown() override {
        platform::install_clock(nullptr);
        BenchTest::TearDown();
    }
    // The bench as at program start, on a machine with these settings.
    void start(const emu::MachineConfig& config = {}) {
        machine(config);
        init();
    }
    // A chip whose FIFO test fails, so the first pause point comes at once.
    static emu::MachineConfig failing_fifo() {
        emu::MachineConfig c;
        c.chip.faults.fifo_full_reads_15 = true;
        return c;
    }
};

TEST_F(Driver, HeaderShowsStartCurrentAndElapsedTime) {
    struct Case {
        const char* name;
        int64_t later;  // seconds between entry and the first pass
        char atn;
        std::string expected;
    };
    const Case cases[] = {
        {"at entry", 0, 'y',
         "\n\npass count      =            0 d\tStart test on 03/05/2024  at 08:07"
         "\t\t\t\t\t\tcurrent loop  03/05/2024  at 08:07"
         "\n\t\t\t\t\t0 days  0 hours  0 minutes\nSelect with ATN = Yes"},
        {"one day, one hour, one minute and one second later", 90061, 'n',
         "\n\npass count      =            0 d\tStart test on 03/05/2024  at 08:07"
         "\t\t\t\t\t\tcurrent loop  03/06/2024  at 09:08"
         "\n\t\t\t\t\t1 days  1 hours  1 minutes\nSelect with ATN = No"},
    };
    for (const auto& c : cases) {
        start(failing_fifo());
        const int64_t t = MAR_5_2024_0807;
        ListClock clock({t, t, t, t + c.later, t + c.later, t + c.later});
        platform::install_clock(&clock);
        parms.atn = static_cast<uint16_t>(c.atn);
        script("q");
        take_output();
        test_driver();
        platform::install_clock(nullptr);
        std::string out = take_output();
        EXPECT_EQ(out.substr(0, 1 + BANNER.size() + c.expected.size()), "\f" + BANNER + c.expected) << c.name;
    }
}

TEST_F(Driver, PausePointAsksAgainUntilSpaceOrQuit) {
    for (char quit : {'q', 'Q'}) {
        start(failing_fifo());
        parms.atn = 'n';
        parms.DMA = 'n';
        parms.burst = 'y';
        parms.detail = 'y';
        parms.msg_byte = 0x80;
        pause_flag = 1;
        script(std::string("x\r") + quit);
        take_output();
        test_driver();
        std::string out = take_output();

        EXPECT_EQ(count_of(out, PROMPT), 3u) << quit;
        EXPECT_NE(out.find("Testing FIFO ............................. FAIL" + PROMPT), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with(PROMPT)) << "the rest of the pass does not run";
        EXPECT_EQ(out.find("All tests complete"), std::string::npos);
        EXPECT_EQ(pause_flag, 0);
        // Nothing advanced; only the two values every pass sets.
        EXPECT_EQ(parms.atn, 'n');
        EXPECT_EQ(parms.DMA, 'n');
        EXPECT_EQ(parms.burst, 'y');
        EXPECT_EQ(parms.detail, 'n');
        EXPECT_EQ(parms.msg_byte, 0xC0);
    }
}

// With nothing answering the selection every case fails at its
// negotiation; a space at each prompt runs the pass to its end, where the
// failed last step stops the loop.
TEST_F(Driver, CasesFailAtTheNegotiationWhenNoDeviceAnswers) {
    struct Case {
        const char* name;
        uint8_t part_code;
        bool scatter_gather;  // the misaligned case runs on this part
    };
    const Case cases[] = {
        {"25 MHz part", 0x12, false},
        {"part 0x91: no scatter/gather case", 0x91, false},
        {"part 0x11", 0x11, true},
        {"part 0xA2", 0xA2, true},
    };
    for (const auto& c : cases) {
        emu::MachineConfig config;
        config.chip.part_code = c.part_code;
        start(config);
        parms.tid = 5;  // no device at this ID
        parms.blksize = 1024;
        parms.blkcount = 2;
        const bool fast = c.part_code != 0x12;
        script(std::string(c.scatter_gather ? 5 : 4, ' '), 50'000'000);
        take_output();
        test_driver();
        std::string out = take_output();

        std::string expected =
            "\nTesting FIFO ............................. pass"
            "\nTesting Transfer Counter ................. pass"
            "\nInitiator Asynchronous test .............. Timeout, cannot select device\n\n"
            "\n  asynchronous negotiation failed" +
            PROMPT +
            "\nDMA the CDB Test ......................... Timeout, cannot select device\n\n"
            "\n  asynchronous negotiation failed" +
            PROMPT + PROMPT +
            "\nInitiator Synchronous test ...                            "
            "Timeout, cannot select device\n\n\n\n  failed synchronous negotiation" +
            PROMPT;
        if (c.scatter_gather)
            expected +=
                "\nMisaligned Scatter/Gather ....                            "
                "Timeout, cannot select device\n\n\n\n  failed synchronous negotiation" +
                PROMPT;
        expected += "\n\n\n All tests complete";
        size_t from = out.find("\nTesting FIFO");
        ASSERT_NE(from, std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.substr(from), expected) << c.name;

        EXPECT_EQ(pause_flag, 1) << c.name;
        EXPECT_EQ(test_error, 1) << c.name;
        EXPECT_EQ(scsi_error, 1) << c.name << ": left for the main menu's recovery";
        // One completed pass: the second pass's settings.
        EXPECT_EQ(parms.atn, 'y') << c.name;
        EXPECT_EQ(parms.DMA, 'n') << c.name;
        EXPECT_EQ(parms.burst, 'n') << c.name;
        EXPECT_EQ(parms.blksize, c.scatter_gather ? 512 : 1024) << c.name;
        EXPECT_EQ(parms.blkcount, c.scatter_gather ? 3 : 2) << c.name;
        EXPECT_EQ(parms.FASTclk, fast ? 'y' : 'n') << c.name;
    }
}

}  // namespace
