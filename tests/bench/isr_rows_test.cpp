// The phase rows of isr: which snapshots each phase accepts, what it prints
// and does, its time-out, and the form of its failure report.
#include "support/bench_fixture.h"

namespace {

using benchtest::BenchTest;
using benchtest::FakeChip;
using namespace xr71;

// Checks the phase rows of isr() one at a time with made-up snapshots. run() prepares a fake chip
// with a snapshot, FIFO bytes and fixed register values, drops old output, calls isr() and returns
// what it printed; the tests then read the commands from chip and the results from the globals.
// Outcomes covers acceptance and rejection, FailureReportForms the exact dump text, and the others
// quiet mode, the bytes left for the caller and the two-step phase 6. chip is null until run() or
// the test itself sets it.
class IsrRows : public BenchTest {
protected:
    // Puts the snapshot in front of isr(phase) and runs it.
    std::string run(int16_t phase, FakeChip::Snapshot s, std::vector<uint8_t> fifo = {}, char detail = 'y',
                    uint8_t error_before = 0) {
        chip = &fake();
        chip->snapshot(s);
        chip->fifo.assign(fifo.begin(), fifo.end());
        // Known values that the reports print as 42, 17, 08, 00 and 04, so a dump that mixes up
        // two registers shows in the text.
        chip->reg[REG_CMD] = 0x42;
        chip->reg[REG_CONFIG1] = 0x17;
        chip->reg[REG_CONFIG2] = 0x08;
        chip->reg[REG_CONFIG3] = 0x00;
        chip->reg[REG_CONFIG4] = 0x04;
        // With 'y' an accepted phase prints its text; with 'n' phases 2 and 10 stay silent, while
        // failures and time-outs are printed either way.
        parms.detail = static_cast<uint16_t>(detail);
        dmabyte = FarPtr{DMA_BUF_SEG, 0};
        // Planted before the call, because a row that accepts its snapshot must not clear an error
        // from an earlier step; the quiet phase 2 run checks this with 1.
        scsi_error = error_before;
        // No key is waiting, so isr() can't take the keyboard abort and goes on to judge the
        // phase.
        script("");
        take_output();
        isr(phase);
        return take_output();
    }
    FakeChip* chip = nullptr;
};

TEST_F(IsrRows, Outcomes) {
    // Rows pair snapshots that a phase accepts with near misses. In phase 14 the fields depend on
    // each other: with status 0x90 a transfer count of 5 fails and 0 passes, but with 0x97 the
    // same count of 5 passes.
    struct Case {
        int16_t phase;
        // Braces give status, interrupt, sequence step, FIFO flags and transfer count in that
        // order; fields left out at the end count as 0.
        FakeChip::Snapshot s;
        // Phase 3 wants exactly two bytes: 00 00 is good, 02 00 is a check condition without an
        // error, 08 00 is rejected, and a flag count of 3 fails even with zero bytes.
        std::vector<uint8_t> fifo;
        const char* printed;  // whole output, or its start when it ends in '*'
        // scsi_error after the call, which starts from 0. Interrupt 0x20 shows how it depends on
        // the phase: a time-out with error 1 in phase 0, but the expected disconnect with error 0
        // in phase 4 when the status is 0x80.
        uint8_t error;
        // The full list of command writes, so an empty one means that the row must write nothing.
        // Phase 2 writes 0x80 and phase 10 writes 0x12, both only on acceptance.
        std::vector<uint8_t> commands;
    } cases[] = {
        {0, {0x80, 0x18, 4}, {}, "complete", 0, {}},
        {0, {0x87, 0x18, 4}, {}, "complete", 0, {}},
        {0, {0x80, 0x20, 0}, {}, "Timeout\n\n\n\n", 1, {}},
        {0, {0x87, 0x20, 4}, {}, "Timeout\n\n\n\n", 1, {}},
        {0, {0x80, 0x18, 3}, {}, "ERROR isr(0)\n*", 1, {}},
        {1, {0x81, 0x18, 4}, {}, "complete", 0, {}},
        {1, {0x80, 0x18, 4}, {}, "ERROR isr(1)\n*", 1, {}},
        {2, {0x93, 0x10}, {}, "complete", 0, {0x80}},
        {2, {0x91, 0x10}, {}, "ERROR isr(2)\n*", 1, {}},
        {3, {0x87, 0x08, 0, 2}, {0x00, 0x00}, "good", 0, {}},
        {3, {0x87, 0x08, 0, 2}, {0x02, 0x00}, "status = 02 CHECK CONDITION", 0, {}},
        {3, {0x87, 0x08, 0, 2}, {0x08, 0x00}, "ERROR isr(3)\n*", 1, {}},
        {3, {0x87, 0x08, 0, 3}, {0x00, 0x00, 0x00}, "ERROR isr(3)\n*", 1, {}},
        {4, {0x80, 0x20}, {}, "\nDisconnected\n", 0, {}},
        {4, {0x87, 0x20}, {}, "\nMessage Accepted Command ERROR isr(4)\n*", 1, {}},
        {5, {0x83, 0x18}, {}, "complete", 0, {}},
        {5, {0x83, 0x20}, {}, "Timeout\n\n\n\n", 1, {}},
        {5, {0x87, 0x18}, {}, "ERROR isr(5)\n*", 1, {}},
        {7, {0x91, 0x18}, {}, "", 0, {}},
        {7, {0x80, 0x10}, {}, "", 0, {}},
        {7, {0x82, 0x10}, {}, "ERROR isr(7)\n*", 1, {}},
        {7, {0x80, 0x08}, {}, "ERROR isr(7)\n*", 1, {}},
        {7, {0xA0, 0x10}, {}, "Parity ERROR isr(7)ERROR isr(7)\n*", 1, {}},
        {8, {0x87, 0x08}, {0x04}, "complete", 0, {}},
        {8, {0x87, 0x10}, {}, "ERROR ! isr(8)*", 1, {}},
        {9, {0x87, 0x10}, {}, "message accepted", 0, {}},
        {9, {0x87, 0x08}, {}, "ERROR ! isr(9)*", 1, {}},
        {10, {0x87, 0x0C}, {0x01, 0x80}, "\nReSelected by device 01  ID Message = 80", 0, {0x12}},
        {10, {0x87, 0x0C}, {0x01, 0x00}, "ERROR isr(10)\n*", 1, {}},
        {10, {0x87, 0x08}, {0x01, 0x80}, "ERROR isr(10)\n*", 1, {}},
        {11, {0x81, 0x10}, {}, "\nfunction complete", 0, {}},
        {11, {0x80, 0x10}, {}, "ERROR isr(11)\n*", 1, {}},
        {12, {0x80, 0x10}, {}, "\nfunction complete", 0, {}},
        {12, {0x81, 0x10}, {}, "ERROR isr(12)\n*", 1, {}},
        {13, {0x91, 0x10}, {}, "complete", 0, {}},
        {13, {0x93, 0x10}, {}, "ERROR isr(13)\n*", 1, {}},
        {14, {0x90, 0x18, 4, 0, 0}, {}, "complete", 0, {}},
        {14, {0x90, 0x18, 4, 0, 5}, {}, "ERROR isr(14)\n*", 1, {}},
        {14, {0x97, 0x18, 4, 0, 5}, {}, "complete", 0, {}},
        {14, {0x90, 0x20, 0}, {}, "Timeout\n\n\n\n", 1, {}},
        {15, {0x91, 0x18, 4, 0, 9}, {}, "complete", 0, {}},
        {15, {0x97, 0x18, 4}, {}, "complete", 0, {}},
        {15, {0x91, 0x18, 2}, {}, "ERROR isr(15)\n*", 1, {}},
        {16, {0x86, 0x18, 1}, {}, "complete", 0, {}},
        {16, {0x86, 0x18, 4}, {}, "ERROR isr(16)\n*", 1, {}},
        {16, {0x80, 0x20}, {}, "Timeout, cannot select device\n\n", 1, {}},
        {17, {0x87, 0x10, 0, 0}, {}, "sent", 0, {}},
        {17, {0x87, 0x10, 0, 1}, {0x55}, "ERROR isr(17)\n*", 1, {}},
        {18, {0x87, 0x08, 0, 3}, {}, "", 0, {}},
        {18, {0x86, 0x08}, {}, "ERROR isr(18)\n*", 1, {}},
        {19, {0x83, 0x10}, {}, "complete", 0, {}},
        {19, {0x87, 0x10}, {}, "ERROR isr(19)*", 1, {}},
        {20, {0x80, 0x10, 0, 0}, {}, "", 0, {}},
        {20, {0x80, 0x10, 0, 2}, {1, 2}, "ERROR isr(20)*", 1, {}},
        {21, {0x83, 0x10}, {}, "complete", 0, {}},
        {21, {0x80, 0x10}, {}, "ERROR isr(21)*", 1, {}},
        {52, {0x91, 0x08}, {}, "complete", 0, {}},
        {52, {0x92, 0x08}, {}, "ERROR ! isr(52)*", 1, {}},
        {53, {0x97, 0x08}, {}, "complete", 0, {}},
        {53, {0x90, 0x18}, {}, "ERROR ! isr(53)*", 1, {}},
        {54, {0x8F, 0x28, 2}, {}, "good\nDisconnected", 0, {}},
        {54, {0x80, 0x28, 3}, {}, "ERROR !  isr(54)*", 1, {}},
        {55, {0x97, 0x08}, {}, "complete", 0, {}},
        {55, {0x87, 0x08}, {}, "complete", 0, {}},
        {55, {0xA7, 0x08}, {}, "ERROR ! isr(55)*", 1, {}},
        {56, {0x92, 0x08}, {}, "complete", 0, {}},
        {56, {0x92, 0x20}, {}, "  Time Out", 1, {}},
        {56, {0x97, 0x18}, {}, "ERROR!  isr(56)*", 1, {}},
        {57, {0x96, 0x18}, {}, "", 0, {}},
        {57, {0x86, 0x08}, {}, "", 0, {}},
        {57, {0x87, 0x08}, {}, "ERROR!  isr(57)*", 1, {}},
    };
    for (const auto& c : cases) {
        std::string out = run(c.phase, c.s, c.fifo);
        std::string want = c.printed;
        SCOPED_TRACE(testing::Message() << "phase " << c.phase << " status " << std::hex << int(c.s.status)
                                        << " intstat " << int(c.s.intstat));
        // The empty check comes first because back() on an empty string is undefined, and some
        // rows, such as phase 7 with 0x91 and 0x18, expect no output. Otherwise a final star is
        // dropped and the rest has to open the output.
        if (!want.empty() && want.back() == '*') {
            want.pop_back();
            EXPECT_EQ(out.substr(0, want.size()), want) << out;
            // The heading alone would not prove a dump, so a register line is looked for too.
            // Time-outs are compared whole instead, which rules out a dump after them.
            EXPECT_NE(out.find("\n  Config 3 register  = 00"), std::string::npos) << "a register dump";
        } else {
            EXPECT_EQ(out, want);
        }
        EXPECT_EQ(scsi_error, c.error);
        EXPECT_EQ(chip->commands, c.commands);
        // Failures and time-outs leave pause_flag at 0, unlike the keyboard abort, which sets it
        // to 1.
        EXPECT_EQ(pause_flag, 0);
    }
}

TEST_F(IsrRows, AcceptanceIsSilentWithoutDetailAndKeepsAnEarlierError) {
    EXPECT_EQ(run(2, {0x93, 0x10}, {}, 'n', 1), "");
    EXPECT_EQ(chip->commands, std::vector<uint8_t>{0x80}) << "the 0x80 is written when quiet too";
    EXPECT_EQ(scsi_error, 1);
    // The check condition is printed without detail too, yet it does not count as an error.
    EXPECT_EQ(run(3, {0x87, 0x08, 0, 2}, {0x02, 0x00}, 'n'), "status = 02 CHECK CONDITION");
    EXPECT_EQ(scsi_error, 0);
    // The reselection line depends on detail but the command does not: 0x12 is written in quiet
    // mode as well.
    EXPECT_EQ(run(10, {0x87, 0x0C}, {0x01, 0x80}, 'n'), "");
    EXPECT_EQ(chip->commands, std::vector<uint8_t>{0x12});
    EXPECT_EQ(run(0, {0x80, 0x20}, {}, 'n'), "Timeout\n\n\n\n") << "a time-out is always reported";
}

TEST_F(IsrRows, RowsLeaveWhatTheyTookForTheCaller) {
    run(3, {0x87, 0x08, 0, 2}, {0x02, 0x00});
    EXPECT_EQ(statbyte, 2);
    EXPECT_EQ(msg, 0);
    // With a flag count of 1 phase 3 does not take the byte as a status. Both variables read FF,
    // so the 2 and 0 of the run above can't be mistaken for a new reply.
    run(3, {0x87, 0x08, 0, 1}, {0x00});
    EXPECT_EQ(statbyte, 0xFF);
    EXPECT_EQ(msg, 0xFF);
    run(8, {0x87, 0x08}, {0x04});
    EXPECT_EQ(temp1, 0x04);
    // The first FIFO byte goes to temp1 and the second to temp2, which keeps it whole as C0.
    run(10, {0x87, 0x0C}, {0x01, 0xC0});
    EXPECT_EQ(temp1, 0x01);
    EXPECT_EQ(temp2, 0xC0);
}

// Exact reports: the common dump with each phase's notes and deviations.
TEST_F(IsrRows, FailureReportForms) {
    // The forms differ by phase in order, spacing and fields, so the text is compared whole. Phase
    // 9 puts the command register before the transfer count, phase 18 lacks the blank line that
    // phase 0 has after its heading, and phases 14, 15, 17 and 18 add config 4.
    struct Case {
        int16_t phase;
        // Status bit 0x20 adds PARITY ERROR to the status line: 0xA1 in phase 7, 0xA7 in phase 17
        // and 0xB1 in phase 52. Phases 7 and 17 name it in the heading too.
        FakeChip::Snapshot s;
        // Holds as many bytes as the FIFO flags say. With a count of 0 there is no contents line,
        // and phase 15 ends in a lone line break instead.
        std::vector<uint8_t> fifo;
        // The expected figures are fixed text and not the whole acceptance rule: phase 0 prints
        // 80h, though Outcomes has it accept 0x87 as well.
        const char* report;
    } cases[] = {
        {0,
         {0x80, 0x18, 3, 0, 0x0600},
         {},
         "ERROR isr(0)\n"
         "\n  Status Register    = 80   expected 80h"
         "\n  Interrupt Register = 18   expected 18h"
         "\n  Sequence Step Reg  = 03   expected 04h"
         "\n  FIFO flags         = 00"
         "\n  Transfer Count     = 0600"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"},
        {3,
         {0x87, 0x08, 0, 3},
         {0x00, 0x01, 0x02},
         "ERROR isr(3)\n"
         "\n  Status Register    = 87   expected 87h"
         "\n  Interrupt Register = 08   expected 08h"
         "\n  Status Byte        = FF   expected 00"
         "\n  Message Byte       = FF   expected 00"
         "\n  FIFO flags         = 03"
         "\n  Transfer Count     = 0000"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"
         "\n  FIFO contents = 00 01 02 "},
        {7,
         {0xA1, 0x10},
         {},
         "Parity ERROR isr(7)ERROR isr(7)\n"
         "\n  Status Register    = A1   expected 100X 000X b  PARITY ERROR"
         "\n  Interrupt Register = 10   expected XXX1 XXXX b"
         "\n  FIFO flags         = 00"
         "\n  Transfer Count     = 0000"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"},
        {9,
         {0x81, 0x10, 0, 0, 0x0010},
         {},
         "ERROR ! isr(9)"
         "\n  Status Register    = 81    expected 87 H"
         "\n  Interrupt Register = 10    expected 10 H"
         "\n  FIFO flags         = 00"
         "\n  Command Register   = 42"
         "\n  Transfer Count    = 0010"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"},
        {14,
         {0x90, 0x18, 4, 1, 0x0003},
         {0xEE},
         "ERROR isr(14)\n"
         "\n  Status Register    = 90   expected 90h"
         "\n  Interrupt Register = 18   expected 18h"
         "\n  Sequence Step Reg  = 04   expected 04h"
         "\n  FIFO flags         = 01   expected  0"
         "\n  Transfer Count     = 0003   expected 0"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"
         "\n  Config 4 register  = 04"
         "\n  FIFO contents = EE "},
        {15,
         {0x81, 0x18, 4, 0},
         {},
         "ERROR isr(15)\n"
         "\n  Status Register    = 81   expected 91h"
         "\n  Interrupt Register = 18   expected 18h"
         "\n  Sequence Step Reg  = 04   expected 04h"
         "\n  FIFO flags         = 00   expected  0"
         "\n  Transfer Count     = 0000"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"
         "\n  Config 4 register  = 04"
         "\n"},
        {15,
         {0x81, 0x18, 4, 2},
         {0xAB, 0xCD},
         "ERROR isr(15)\n"
         "\n  Status Register    = 81   expected 91h"
         "\n  Interrupt Register = 18   expected 18h"
         "\n  Sequence Step Reg  = 04   expected 04h"
         "\n  FIFO flags         = 02   expected  0"
         "\n  Transfer Count     = 0000"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"
         "\n  Config 4 register  = 04"
         "  FIFO contents      = AB CD \n"},
        {17,
         {0xA7, 0x10},
         {},
         "ERROR isr(17)\n  PARITY ERROR"
         "\n  Status Register    = A7   expected 87h  PARITY ERROR"
         "\n  Interrupt Register = 10   expected 10h"
         "\n  FIFO flags         = 00   expected  0"
         "\n  Transfer Count     = 0000"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"
         "\n  Config 4 register  = 04"},
        {18,
         {0x86, 0x08},
         {},
         "ERROR isr(18)\n"
         "  Status Register    = 86   expected 87h"
         "\n  Interrupt Register = 08   expected 08h"
         "\n  FIFO flags         = 00   expected  0"
         "\n  Transfer Count   = 0000"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"
         "\n  Config 4 register  = 04"},
        {20,
         {0x80, 0x10, 0, 1},
         {0x33},
         "ERROR isr(20)"
         "\n  Status Register    = 80   expected 80h"
         "\n  Interrupt Register = 10   expected 10h"
         "\n  FIFO flags         = 01   expected 00 "
         "\n  Transfer Count   = 0000"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"
         "\n  FIFO contents = 33 "},
        {54,
         {0x8F, 0x28, 3},
         {},
         "ERROR !  isr(54)"
         "\n  Status Register    = 8F"
         "\n  Interrupt Register = 28    expected 28 H"
         "\n  Sequence Step      = 03    expected 02 H"
         "\n  FIFO flags         = 00"
         "\n  Transfer Count     = 0000"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"},
        {56,
         {0x87, 0x18, 4, 1, 0x0200},
         {0x80},
         "ERROR!  isr(56)"
         "\n  Status Register    = 87    expected 97 or 87 H"
         "\n  Interrupt Register = 18    expected 08 H"
         "\n  Sequence Step      = 04"
         "\n  FIFO flags         = 01"
         "\n  Transfer Count    = 0200"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"
         "  FIFO contents = 80 "},
        {52,
         {0xB1, 0x08, 0, 1},
         {0x70},
         "ERROR ! isr(52)"
         "\n  Status Register    = B1    expected 90 H  PARITY ERROR"
         "\n  Interrupt Register = 08    expected 08 H"
         "\n  FIFO flags         = 01"
         "\n  Transfer Count   = 0000"
         "\n  Command Register   = 42"
         "\n  Config 1 register  = 17"
         "\n  Config 2 register  = 08"
         "\n  Config 3 register  = 00"
         "\n  FIFO contents = 70 "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.phase, c.s, c.fifo), c.report) << "phase " << c.phase;
        EXPECT_TRUE(chip->fifo.empty()) << "phase " << c.phase << ": the dump reads the FIFO as its flags say";
    }
}

TEST_F(IsrRows, Phase3DumpReadsTheFifoAgainAfterTakingTheBytes) {
    // The row takes 08 and 00 as status and message and rejects the 08. The dump then reads two
    // bytes more, as the flag count in the snapshot is still 2, so four bytes are supplied and AA
    // BB are printed.
    std::string out = run(3, {0x87, 0x08, 0, 2}, {0x08, 0x00, 0xAA, 0xBB});
    EXPECT_NE(out.find("\n  Status Byte        = 08   expected 00\n  Message Byte       = 00   expected 00"),
              std::string::npos);
    EXPECT_NE(out.find("\n  FIFO contents = AA BB "), std::string::npos) << out;
}

// Phase 6: more sense bytes than the 8-byte header are fetched after it,
// then judged as phase 2.
TEST_F(IsrRows, ExtendedSenseReply) {
    // Set up by hand, since run() has no parameter for the reaction, which must be in place before
    // isr() starts.
    chip = &fake();
    chip->snapshot(0x91, 0x10);  // the target still in data in after 8 bytes
    // Once 0x90 is written the chip shows 0x93 and 0x10, which phase 2 accepts. The second half of
    // the test answers with 0x91 again and so fails.
    chip->react(0x90, {0x93, 0x10});
    dmabyte = FarPtr{DMA_BUF_SEG, 0};
    // Byte 7, the last of the header, is the additional length in SCSI sense data; a value above 0
    // announces bytes beyond the first 8.
    dmabyte[7] = 10;
    parms.detail = 'y';
    parms.burst = 'n';
    script("");
    isr(6);
    EXPECT_EQ(take_output(), "extended reply\nData In ... complete");
    EXPECT_EQ(scsi_error, 0);
    // 0x90 belongs to the fetch and 0x80 is phase 2's write on acceptance, so the order shows that
    // the reply is judged after the fetch.
    EXPECT_EQ(chip->commands, (std::vector<uint8_t>{0x90, 0x80}));
    // Low byte first: 08 00 is offset 8, and with page 02 the address is 020008, just behind the
    // header at 020000.
    EXPECT_EQ(writes_to(0x06), (std::vector<uint8_t>{0x08, 0x00})) << "from the ninth byte";
    EXPECT_EQ(writes_to(0x82), std::vector<uint8_t>{0x02});
    EXPECT_EQ(writes_to(0x07), (std::vector<uint8_t>{10, 0}));
    EXPECT_EQ(writes_to(0x0B), std::vector<uint8_t>{0x47});

    // The nested phase 2 reports its own failure.
    chip = &fake();
    chip->snapshot(0x91, 0x10);
    chip->react(0x90, {0x91, 0x10});
    parms.detail = 'n';
    take_output();
    isr(6);
    std::string out = take_output();
    // The 14 characters of the first text, 12 of phase 2's heading and two line breaks make 28.
    // The Data In text is absent because detail is 'n'.
    EXPECT_EQ(out.substr(0, 28), "extended replyERROR isr(2)\n\n");
    EXPECT_EQ(scsi_error, 1);

    // A sound 8-byte reply is phase 2's acceptance.
    EXPECT_EQ(run(6, {0x93, 0x10}, {}, 'y'), "complete");
    // With 0x93 in the first snapshot nothing more is fetched, so 0x90 is missing here.
    EXPECT_EQ(chip->commands, std::vector<uint8_t>{0x80});
}

}  // namespace
