// isr's frame: the wait, the snapshot, the keyboard abort and a phase
// number without a row.
#include "support/bench_fixture.h"

namespace {

using benchtest::BenchTest;
using benchtest::FakeChip;
using namespace xr71;

// Pins down what isr() does around the phase rows rather than within them. A test loads a snapshot
// into a fake chip, scripts the keyboard, calls isr() and then checks the printed text, the chip
// reads or the globals isr() leaves behind. A key ends the call with a register dump and sets both
// scsi_error and pause_flag, while a phase number without a row sets scsi_error only.
class IsrFrame : public BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        fake();
        cdb = FarPtr{CDB_BUF_SEG, 0};
        for (uint16_t k = 0; k < 16; k++) cdb[k] = static_cast<uint8_t>(k);
    }
};

TEST_F(IsrFrame, KeyboardAbortDumpsTheRegistersAndTheCdb) {
    FakeChip& chip = fake();
    // Arguments are status, interrupt, sequence step, FIFO flags and transfer count. 0x0B keeps
    // its low three bits (03) and 0xE2 its low five (02).
    chip.snapshot(0x32, 0x00, 0x0B, 0xE2, 0x1234);  // parity bit set, no interrupt yet
    chip.reg[REG_CMD] = 0x42;
    chip.reg[REG_CONFIG1] = 0x17;
    chip.reg[REG_CONFIG2] = 0x08;
    chip.reg[REG_CONFIG3] = 0x00;
    // One byte more than the flag count of 2, so the byte left at the end shows that the dump goes
    // by the flags.
    chip.fifo = {0xAA, 0xBB, 0xCC};
    script("@x");
    isr(5);
    EXPECT_EQ(take_output(),
              "\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(5)"
              "\n  Status Register    = 32  PARITY ERROR"
              "\n  Interrupt Register = 00"
              "\n  Sequence Step Reg  = 03"
              "\n  FIFO flags         = 02"
              "\n  Transfer Count     = 1234"
              "\n  Command Register   = 42"
              "\n  Config 1 register  = 17"
              "\n  Config 2 register  = 08"
              "\n  Config 3 register  = 00"
              "\n  FIFO contents =  AA BB"
              "\nCDB = 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(pause_flag, 1);
    EXPECT_EQ(temp, 'x');
    EXPECT_EQ(kbhit(), 0) << "the key is consumed";
    // A waiting key ends the wait before the status is polled; then the
    // snapshot in its order, then the registers the dump reads.
    EXPECT_EQ(chip_reads(),
              (std::vector<uint16_t>{REG_STATUS, REG_SEQSTEP, REG_INTSTAT, REG_FIFOFLAGS, REG_TCMID, REG_TCLO, REG_CMD,
                                     REG_CONFIG1, REG_CONFIG2, REG_CONFIG3, REG_FIFO, REG_FIFO}));
    EXPECT_EQ(chip.fifo.size(), 1u);
    EXPECT_TRUE(chip.commands.empty());
    EXPECT_EQ(status, 0x32);
    EXPECT_EQ(seq, 0x03);
    EXPECT_EQ(fifo_flags, 0x02);
    EXPECT_EQ(x_count, 0x1234);
}

TEST_F(IsrFrame, KeyArrivingWithTheInterruptStillAborts) {
    FakeChip& chip = fake();
    chip.snapshot(0x93, 0x10);  // what phase 2 accepts
    script("@{1}k");            // not waiting at the first poll, waiting after the snapshot
    isr(2);
    std::string out = take_output();
    EXPECT_EQ(out.rfind("\n\nERROR!\n\nKeyboard hit while waiting for interrupt: isr(2)", 0), 0u) << out;
    EXPECT_TRUE(chip.commands.empty()) << "the phase is not judged";
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(pause_flag, 1);
}

TEST_F(IsrFrame, KeyboardDumpReadsTheFifoAsOftenAsItsFlagsSay) {
    for (uint8_t flags : {0, 1, 31}) {
        FakeChip& chip = fake();
        chip.snapshot(0x80, 0x00, 0, flags);
        // 40 bytes exceed the largest count of 31, so the FIFO never runs dry and only the flags
        // can limit the reads.
        for (int k = 0; k < 40; k++) chip.fifo.push_back(static_cast<uint8_t>(k));
        script("@x");
        take_output();
        isr(1);
        std::string out = take_output();
        size_t reads = 0;
        for (uint16_t r : chip_reads()) reads += r == REG_FIFO;
        EXPECT_EQ(reads, flags);
        EXPECT_EQ(out.find("FIFO contents") != std::string::npos, flags != 0) << int(flags);
        if (flags == 31) {
            // Counting from 00, the 31st byte is 1E, which has to be the last one before the CDB
            // line.
            EXPECT_NE(out.find(" 1D 1E\nCDB ="), std::string::npos) << out;
        }
    }
}

TEST_F(IsrFrame, PhaseWithoutARowIsAnArgumentError) {
    // These lie below 0, in the gap between the tested rows 21 and 52, and above 57.
    for (int16_t phase : {-1, 22, 23, 30, 51, 58, 60}) {
        FakeChip& chip = fake();
        chip.snapshot(0x80, 0x18, 4);
        script("");
        take_output();
        // Cleared for each phase, since the error left by the one before would otherwise satisfy
        // the check.
        scsi_error = 0;
        pause_flag = 0;
        isr(phase);
        EXPECT_EQ(take_output(), "\nInput argument error to isr().  phase = " + std::to_string(phase));
        EXPECT_EQ(scsi_error, 1) << phase;
        EXPECT_EQ(pause_flag, 0) << phase;
        // It waited for the chip and took the snapshot first.
        EXPECT_EQ(chip_reads(), (std::vector<uint16_t>{REG_STATUS, REG_STATUS, REG_SEQSTEP, REG_INTSTAT, REG_FIFOFLAGS,
                                                       REG_TCMID, REG_TCLO}))
            << phase;
        EXPECT_EQ(intstat, 0x18);
        EXPECT_EQ(seq, 4);
    }
}

TEST_F(IsrFrame, SnapshotMasksSequenceAndFifoFlags) {
    FakeChip& chip = fake();
    chip.snapshot(0xFF, 0xFF, 0xFF, 0xFF, 0xFFFF);
    script("");
    // Phase 99 has no row, so nothing acts on the all-ones snapshot and only the masks 0x07 and
    // 0x1F alter it.
    isr(99);
    EXPECT_EQ(status, 0xFF);
    EXPECT_EQ(intstat, 0xFF);
    EXPECT_EQ(seq, 0x07);
    EXPECT_EQ(fifo_flags, 0x1F);
    EXPECT_EQ(x_count, 0xFFFF);
}

}  // namespace
