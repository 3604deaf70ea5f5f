// The synchronous negotiation against a fake target: the SDTR sent, the
// answer judged and loaded, and the Test Unit Ready that may follow.
#include "support/bench_fixture.h"

namespace {

using benchtest::BenchTest;
using benchtest::FakeChip;
using namespace xr71;
using Bytes = std::vector<uint8_t>;

// Plays the target's side of a synchronous negotiation by queueing chip reactions, then calls
// sync_nego() with a period in ns and an offset. target_answers() queues one exchange: selection,
// the SDTR going out, the reply bytes and, if the target then asks for a command, a Test Unit
// Ready. The tests compare the bytes put in the FIFO, the chip commands, the registers loaded and
// the values left in parms. An answer that cannot be kept leads to a second exchange, so such
// tests queue two. Reactions must be queued before sync_nego() is called.
class SyncNego : public BenchTest {
protected:
    // Also called inside the table loops, to give each row a fresh chip state, the default parms
    // and empty logs. Settings for a row must come after it, because init() would overwrite them.
    void SetUp() override {
        BenchTest::SetUp();
        chip = &fake();
        init();
        // A known pattern, 30h to 3Fh, by which a test can tell that the negotiation left the
        // command buffer alone.
        for (uint16_t k = 0; k < 16; k++) cdb[k] = static_cast<uint8_t>(0x30 + k);
        chip->commands.clear();
        chip->fifo_written.clear();
        ports().clear();
        script("");
        take_output();
    }
    // Selection and the SDTR out, then `reply` byte by byte, after which the
    // target enters `next_phase` (2: command, asking for a command).
    void target_answers(const Bytes& reply, uint8_t next_phase) {
        // The low three bits of the first value are the bus phase: 6 is message out, 7 is message
        // in.
        chip->react(0x43, {0x86, 0x18, 1});
        chip->react(0x10, {0x87, 0x10, 0, 0});
        // Each reply byte takes two commands, 0x10 to bring it in and 0x12 to accept it. The bytes
        // pile up in the FIFO, with the count rising by one each time, and are supplied together
        // with the last 0x12.
        for (size_t k = 0; k < reply.size(); k++) {
            chip->react(0x10, {0x87, 0x08, 0, static_cast<uint8_t>(k + 1)});
            // While bytes remain the target stays in message in, phase 7; accepting the last one
            // moves it to next_phase.
            if (k + 1 < reply.size()) chip->react(0x12, {0x87, 0x10});
            else
                chip->react(0x12,
                            {static_cast<uint8_t>(0x80 | next_phase), 0x10, 0, static_cast<uint8_t>(reply.size())},
                            reply);
        }
        // The three steps of the Test Unit Ready: command out, then status and message as two zero
        // bytes, then the disconnect once the message is accepted. For another phase nothing is
        // queued after the reply.
        if (next_phase == 2) {
            chip->react(0x98, {0x83, 0x10});
            chip->react(0x11, {0x87, 0x08, 0, 2}, {0x00, 0x00});
            chip->react(0x12, {0x80, 0x20});
        }
    }
    // The values written to one register, in order, so a test sees how often it was loaded as well
    // as with what.
    std::vector<uint8_t> register_writes(uint16_t reg) const {
        Bytes v;
        for (auto [r, value] : chip_writes())
            if (r == reg) v.push_back(value);
        return v;
    }
    FakeChip* chip = nullptr;
};

TEST_F(SyncNego, AnErrorOfAnEarlierStepDoesNotEndTheNegotiationAfterItsSelection) {
    // The automatic test goes on after a failed step (a target that died in
    // a read): the next test's negotiation is a new one.  Stopped after the
    // selection by the error before, it would leave the target in MESSAGE
    // OUT with ATN up and report a negotiation that never failed.
    target_answers({0x01, 0x03, 0x01, 50, 0}, 2);
    scsi_error = 1;
    sync_nego(200, 0);
    EXPECT_EQ(scsi_error, 0) << take_output();
    EXPECT_EQ(chip->fifo_written, (Bytes{0x80, 0x01, 0x03, 0x01, 0x32, 0x00}));
    const Bytes& c = chip->commands;
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ((Bytes{c[1], c[2]}), (Bytes{0x43, 0x10})) << "the SDTR bytes follow the selection";
}

TEST_F(SyncNego, AgreementIsLoadedAndATestUnitReadyFollows) {
    parms.detail = 'y';
    // Factor 50 stands for 50 * 4 = 200 ns, which is 5 clocks of 40 ns at 25 MHz.
    target_answers({0x01, 0x03, 0x01, 50, 15}, 2);
    sync_nego(200, 15);
    EXPECT_EQ(take_output(),
              "\n\nSelect with ATN and stop ... complete"
              "\nSDTR message ... sent"
              "\nMessage in ... 01h 03h 01h 32h 0Fh "
              "\n  SDTR message received  03 01 32 0F"
              "\n  Period: 200nS   Offset: 15"
              "\n  Synchronous Transfer Period Register set to: 5 (200 ns)"
              "\n  Synchronous Offset Register set to: 15\n"
              "\n\nTest Unit Ready\n\nCommand Out ... complete"
              "\nStatus and Message ... good"
              "\nDisconnected\n");
    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(pause_flag, 1);
    // The ID message byte goes first, then the five SDTR bytes; 0x32 is 200 / 4.
    EXPECT_EQ(chip->fifo_written, (Bytes{0x80, 0x01, 0x03, 0x01, 0x32, 0x0F}));
    // After the first 0x01 in the middle come five pairs of 0x10 and 0x12, one for each reply
    // byte. The Test Unit Ready begins at 0x98.
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x43, 0x10, 0x01, 0x10, 0x12, 0x10, 0x12, 0x10, 0x12, 0x10,
                                     0x12, 0x10, 0x12, 0x01, 0x98, 0x01, 0x11, 0x80, 0x01, 0x12}));
    EXPECT_EQ(register_writes(REG_SYNC_PERIOD), Bytes{5});
    EXPECT_EQ(register_writes(REG_SYNC_OFFSET), Bytes{0x0F});
    for (uint16_t k = 0; k < 16; k++) EXPECT_EQ(cdb[k], 0x30 + k) << "the command buffer is not touched";
    // The reply is kept after the exchange, with the period factor at index 3.
    EXPECT_EQ(SDTR_in[3], 50);
}

TEST_F(SyncNego, RepliesAndTheirClockCounts) {
    struct Case {
        uint16_t FASTclk;
        uint8_t factor, offset;
        uint16_t period, sync_offset, FAST_SCSI;
        uint8_t error;
        const char* text;  // printed whatever the detail switch says
    } cases[] = {
        {'n', 50, 15, 5, 15, 'n', 0, ""},
        {'n', 62, 8, 7, 8, 'n', 0, ""},  // 248 ns: 7 clocks, never 6 (240 ns)
        {'n', 100, 0, 10, 0, 'n', 0, ""},
        {'n', 194, 3, 20, 3, 'n', 0, ""},
        {'n', 250, 3, 25, 3, 'n', 0, ""},
        {'n', 49, 15, 5, 15, 'n', 1,
         "\nERROR! Synchronous Period too small\n  200ns is the smallest permisible period with a 25MHz clock"
         "\n  period = 196 ns"},
        {'y', 25, 15, 4, 15, 'y', 0, ""},
        {'y', 29, 15, 5, 15, 'y', 0, ""},
        {'y', 38, 15, 7, 15, 'y', 0, ""},  // 152 ns: 7 clocks, never 6 (150 ns)
        {'y', 62, 15, 10, 15, 'n', 0, ""},
        {'y', 50, 15, 8, 15, 'n', 0, ""},
        {'y', 200, 15, 32, 15, 'n', 0, ""},  // 32 clocks: 0 in the register's five bits
        {'y', 218, 15, 35, 15, 'n', 0, ""},  // the longest period the register holds
        {'y', 24, 15, 5, 15, 'n', 1,
         "\nERROR! Synchronous Period too small\n  100ns minimum with a 40MHz clock\n  period = 96 ns"},
        {'n', 50, 17, 5, 0, 'n', 1, "\n  ERROR!  Synchronous Offset out of range"},
        // Offset 0 is asynchronous: a period too short for the clock is no
        // error, and the period register keeps what it held.
        {'n', 0, 0, 5, 0, 'n', 0, ""},
        {'n', 49, 0, 5, 0, 'n', 0, ""},
        {'y', 24, 0, 5, 0, 'n', 0, ""},
    };
    for (const auto& c : cases) {
        SetUp();
        parms.FASTclk = c.FASTclk;
        parms.detail = 'n';
        target_answers({0x01, 0x03, 0x01, c.factor, c.offset}, 2);
        sync_nego(100, 15);
        SCOPED_TRACE(testing::Message() << "factor " << int(c.factor) << " offset " << int(c.offset) << " clock "
                                        << char(c.FASTclk));
        EXPECT_EQ(take_output(), c.text);
        EXPECT_EQ(scsi_error, c.error);
        EXPECT_EQ(parms.sync_period, c.period);
        EXPECT_EQ(parms.sync_offset, c.sync_offset);
        EXPECT_EQ(parms.FAST_SCSI, c.FAST_SCSI);
        if (c.error) {
            EXPECT_TRUE(register_writes(REG_SYNC_PERIOD).empty()) << "nothing loaded";
            EXPECT_EQ(chip->commands.back(), 0x12);
        } else {
            EXPECT_EQ(register_writes(REG_SYNC_PERIOD), Bytes{static_cast<uint8_t>(c.period)});
            EXPECT_EQ(register_writes(REG_SYNC_OFFSET), Bytes{c.offset});
            EXPECT_TRUE(chip->reactions.empty()) << "the Test Unit Ready ran";
        }
    }
}

// An answer the chip cannot keep to leaves it asynchronous, and a second
// SDTR asking for offset 0 takes the target there too.
TEST_F(SyncNego, AnswerThatCannotBeKeptFallsBackToAsynchronous) {
    // The first two rows break the offer itself. In the third the answer equals the offer but 16
    // does not fit the register. In the last two the clock count is too high: 219 * 4 = 876 ns is
    // 35.04 clocks of 25 ns, rounded up to 36.
    struct Case {
        const char* what;
        uint16_t FASTclk, period, offset;  // offered
        uint8_t factor, answer_offset;
        const char* why;  // printed with detail on
    } cases[] = {
        {"offset above the offer", 'n', 200, 7, 50, 8, "\n  Offset 8 is larger than the 7 offered"},
        {"period below the offer", 'n', 400, 7, 50, 7, "\n  Period 200 ns is shorter than the 400 ns offered"},
        {"offset 16", 'n', 200, 16, 50, 16, "\n  Offset 16 is more than the offset register holds (15)"},
        {"36 clocks at 40 MHz", 'y', 200, 15, 219, 15,
         "\n  Period 876 ns takes 36 clocks, more than the period register holds (35)"},
        {"40 clocks at 40 MHz", 'y', 200, 15, 250, 15,
         "\n  Period 1000 ns takes 40 clocks, more than the period register holds (35)"},
    };
    for (const auto& c : cases) {
        SetUp();
        SCOPED_TRACE(c.what);
        parms.FASTclk = c.FASTclk;
        // A nonzero nibble, to show that falling back clears the offset without losing the REQ/ACK
        // timing.
        parms.REQ_ACK = 3;
        parms.detail = 'y';
        target_answers({0x01, 0x03, 0x01, c.factor, c.answer_offset}, 2);
        // The answer to the second SDTR: offset 0, so the target agrees to asynchronous transfer.
        target_answers({0x01, 0x03, 0x01, c.factor, 0}, 2);
        sync_nego(c.period, c.offset);
        const std::string out = take_output();
        EXPECT_EQ(scsi_error, 0) << out;
        // The text is matched in two parts around the time in ns, which depends on the clock: 5
        // clocks are 200 ns at 25 MHz but 125 ns at 40 MHz.
        EXPECT_NE(out.find(std::string(c.why) +
                           ": asynchronous transfer\n  Synchronous Transfer Period Register set to: 5 ("),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(" ns)\n  Synchronous Offset Register set to: 0\n"), std::string::npos) << out;
        EXPECT_TRUE(chip->reactions.empty()) << "both exchanges and their Test Unit Ready ran";
        // The second SDTR: the same period, offset 0.
        const uint8_t factor = static_cast<uint8_t>(c.period / 4);
        EXPECT_EQ(chip->fifo_written, (Bytes{0x80, 0x01, 0x03, 0x01, factor, static_cast<uint8_t>(c.offset), 0x80, 0x01,
                                             0x03, 0x01, factor, 0x00}));
        // REQ_ACK 3 is the high nibble and offset 0 the low one. There is one write for each
        // exchange.
        EXPECT_EQ(register_writes(REG_SYNC_OFFSET), (Bytes{0x30, 0x30})) << "never a synchronous offset";
        EXPECT_EQ(register_writes(REG_SYNC_PERIOD), (Bytes{5, 5}));
        EXPECT_EQ(parms.sync_offset, 0);
        EXPECT_EQ(parms.sync_period, 5);
        EXPECT_EQ(parms.FAST_SCSI, 'n');
    }
}

// Offset 8 is above the 7 offered, which starts the second exchange; 8 again is then above the 0
// asked for. The error is reported, yet both loads write offset 0, so the chip itself stays
// asynchronous.
TEST_F(SyncNego, TargetThatStaysSynchronousWhenAskedForAsynchronousIsAnError) {
    target_answers({0x01, 0x03, 0x01, 50, 8}, 2);
    target_answers({0x01, 0x03, 0x01, 50, 8}, 2);
    sync_nego(200, 7);
    EXPECT_EQ(take_output(), "\n  ERROR!  Target refuses asynchronous transfer");
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(register_writes(REG_SYNC_OFFSET), (Bytes{0x00, 0x00}));
    EXPECT_EQ(parms.sync_offset, 0);
}

// The factor is period / 4 cut to eight bits: 2000 / 4 = 500 = 1F4h goes out as F4h, and 1024
// gives 256 and so 00h. 1020 is the largest period here that is sent uncut. The one-byte reply
// ends the exchange without an agreement.
TEST_F(SyncNego, ProposedPeriodKeepsTheLowByteOfItsFactor) {
    for (auto [period, factor] : {std::pair<uint16_t, uint8_t>{200, 0x32}, {1024, 0x00}, {2000, 0xF4}, {1020, 0xFF}}) {
        SetUp();
        target_answers({0x08}, 0);
        sync_nego(period, 7);
        EXPECT_EQ(chip->fifo_written, (Bytes{0x80, 0x01, 0x03, 0x01, factor, 0x07})) << period;
    }
}

TEST_F(SyncNego, RejectAndOtherReplies) {
    parms.detail = 'y';
    target_answers({0x07}, 0);
    sync_nego(200, 15);
    std::string out = take_output();
    // The reject text must be the very end of the output, so nothing is printed about registers or
    // a Test Unit Ready after it.
    EXPECT_EQ(out.substr(out.size() - 18), "07h Message Reject");
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(parms.sync_period, 5);

    SetUp();
    // SDTR_in keeps the bytes of earlier replies. Clearing these two prevents an old 03 01 from
    // standing behind the short reply that follows.
    SDTR_in[1] = SDTR_in[2] = 0;
    target_answers({0x08, 0x03}, 0);
    sync_nego(200, 15);
    // Unlike a Message Reject, another message is no error, but it changes no setting either.
    EXPECT_EQ(scsi_error, 0);
    EXPECT_TRUE(register_writes(REG_SYNC_PERIOD).empty());
    EXPECT_EQ(parms.sync_period, 5);
    EXPECT_EQ(parms.sync_offset, 0);
}

TEST_F(SyncNego, SelectionTimeout) {
    // The selection ends in a disconnect instead of a phase, and the command list below shows that
    // nothing is sent to the chip afterwards.
    chip->react(0x43, {0x80, 0x20});
    sync_nego(200, 0);
    EXPECT_EQ(take_output(), "Timeout, cannot select device\n\n");
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(pause_flag, 1);
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x43}));
}

TEST_F(SyncNego, FifoReportingMoreThanSixteenBytesStaysInsideTheReply) {
    target_answers(Bytes(20, 0x08), 0);
    // The last queued reaction is the final 0x12 of the reply, because phase 0 queues no Test Unit
    // Ready behind it.
    chip->reactions.back().after.fifo_flags = 31;  // more than the FIFO holds
    sync_nego(200, 0);
    size_t fifo_reads = 0;
    for (uint16_t r : chip_reads()) fifo_reads += r == REG_FIFO;
    // Reading stops at 16 bytes, although 20 were supplied and 31 reported; index 15 is the last
    // one filled.
    EXPECT_EQ(fifo_reads, 16u);
    EXPECT_EQ(SDTR_in[15], 0x08);
    EXPECT_EQ(scsi_error, 0);
}

}  // namespace
