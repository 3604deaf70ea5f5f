// Register display and the chip self-tests (FIFO, transfer counter).
#include "support/bench_fixture.h"

namespace {

using benchtest::BenchTest;
using benchtest::count_of;
using namespace xr71;

// Checks the register display and two chip self-tests by comparing the printed text, the port
// accesses and the result variables with fixed expectations. The display runs on a fake chip whose
// registers hold known values. The self-tests run on an emulated machine that start() builds anew
// with the chosen faults. Their verdict is read twice, from test_error and from the pass or FAIL
// that ends the output.
class ReadRegs : public BenchTest {};

TEST_F(ReadRegs, ReadsEachRegisterOnceInOrder) {
    auto& chip = fake();
    // Each register holds A0h plus its own number, so a value shown on the wrong line is noticed:
    // register 0Bh must print AB.
    for (uint16_t r = 0; r < 16; r++) chip.reg[r] = static_cast<uint8_t>(0xA0 + r);
    // The FIFO line must show this byte and not the A2 that the loop put in reg[2].
    chip.fifo = {0x3C};
    chip.sticky_interrupt = true;
    script("k");
    read_regs();
    // Twelve reads serve fourteen printed lines, because 09 and 0A are shown as write only and
    // must not be read.
    EXPECT_EQ(chip_reads(),
              (std::vector<uint16_t>{REG_TCLO, REG_TCMID, REG_FIFO, REG_CMD, REG_STATUS, REG_INTSTAT, REG_SEQSTEP,
                                     REG_FIFOFLAGS, REG_CONFIG1, REG_CONFIG2, REG_CONFIG3, REG_TCHI}));
    EXPECT_EQ(take_output(),
              "\f\n\nThe current SPXR7A/B register contents are: \n"
              "\n00  Transfer Counter                 =   A0"
              "\n01  Transfer Counter                 =   A1"
              "\n02  FIFO                             =   3C"
              "\n03  Command Register                 =   A3"
              "\n04  Status Register                  =   A4"
              "\n04  Interrupt Status Register        =   A5"
              "\n06  Sequence Step Register           =   A6"
              "\n07  FIFO Flags                       =   A7"
              "\n08  Configuration 1 Register         =   A8"
              "\n09  Clock Conversion Factor              write only"
              "\n0A  Test Register                        write only"
              "\n0B  Configuration 2 Register         =   AB"
              "\n0C  Configuration 3 Register         =   AC"
              "\n0E  TC High/ID Register              =   AE"
              "\n\nHit any key to return to menu"
              "k");
    EXPECT_EQ(temp, 'k');
}

// The self-tests on the emulated chip, sound or with a fault set.
class SelfTest : public BenchTest {
protected:
    // Faults go into the configuration before the machine is built from it. Output and port log
    // are emptied last, so that what init() printed or wrote is not counted as part of the
    // self-test.
    void start(const emu::ChipFaults& faults, char detail) {
        emu::MachineConfig config;
        config.chip.faults = faults;
        machine(config);
        init();
        parms.detail = static_cast<uint16_t>(detail);
        take_output();
        ports().clear();
    }
};

TEST_F(SelfTest, FifoPassesOnASoundChip) {
    start({}, 'y');
    // Preset to the failing value, so the 0 expected below proves that a pass clears it.
    test_error = 1;
    FIFO_Test();
    EXPECT_EQ(take_output(), "\n\nTesting FIFO ............................. pass");
    EXPECT_EQ(test_error, 0);
    // 16 cycles of 16 bytes each.
    EXPECT_EQ(writes_to(CHIP_BASE + REG_FIFO).size(), 256u);
}

TEST_F(SelfTest, FifoThatCountsFifteenWhenFullFails) {
    emu::ChipFaults faults;
    faults.fifo_full_reads_15 = true;
    start(faults, 'y');
    FIFO_Test();
    std::string out = take_output();
    EXPECT_EQ(test_error, 1);
    // The data byte is right in this report; the count alone makes the cycle fail.
    const std::string first =
        "\n\nTesting FIFO ............................. "
        "\nERROR  FIFO  = 00 h  should be 00 h"
        "\n       flags = 15 d  should be 16 d\n";
    EXPECT_EQ(out.substr(0, first.size()), first);
    EXPECT_EQ(count_of(out, "should be 16 d"), 16u) << "one report per cycle";
    EXPECT_EQ(out.substr(out.size() - 4), "FAIL");

    // Same fault on a fresh machine with detail off: the reports vanish, the verdict stays.
    start(faults, 'n');
    FIFO_Test();
    EXPECT_EQ(take_output(), "\n\nTesting FIFO ............................. FAIL");
}

TEST_F(SelfTest, CounterPassesOnASoundChip) {
    start({}, 'y');
    test_error = 1;
    x_count_test();
    EXPECT_EQ(take_output(), "\nTesting Transfer Counter ................. pass");
    EXPECT_EQ(test_error, 0);
    EXPECT_EQ(pause_flag, 1);
    // The values run from 1 to FFFFh, 65535 in all; 0 is not among them.
    EXPECT_EQ(writes_to(CHIP_BASE + REG_CMD), std::vector<uint8_t>(65535, 0x80)) << "0x80 after every value";
}

TEST_F(SelfTest, CounterWithAStuckBitFails) {
    emu::ChipFaults faults;
    // Bit 0 reads as 0, so 1 comes back as 0 and 3 as 2, while even values still match. That
    // leaves 32768 failures.
    faults.counter_stuck_bit = 0;
    faults.counter_stuck_at = false;
    start(faults, 'y');
    x_count_test();
    std::string out = take_output();
    EXPECT_EQ(test_error, 1);
    const std::string first =
        "\nTesting Transfer Counter ................. "
        "\nERROR  Counter value = 0000    expected 0001"
        "\nERROR  Counter value = 0002    expected 0003";
    EXPECT_EQ(out.substr(0, first.size()), first);
    EXPECT_EQ(count_of(out, "\nERROR  Counter value"), 32768u) << "every odd value";
    EXPECT_NE(out.find("\nERROR  Counter value = FFFE    expected FFFF"), std::string::npos);

    // With bit 15 stuck at 1 the values below 8000h fail instead, 0001 reading as 8001.
    faults.counter_stuck_bit = 15;
    faults.counter_stuck_at = true;
    start(faults, 'n');
    x_count_test();
    EXPECT_EQ(take_output(), "\nTesting Transfer Counter ................. FAIL");
    EXPECT_EQ(test_error, 1);
}

}  // namespace
