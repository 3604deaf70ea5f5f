// The SCSI command menu and the main-menu keys that run initiator commands,
// against a fake chip on which the tests' selections time out.
#include "support/bench_fixture.h"

#include <algorithm>

namespace {

using benchtest::BenchTest;
using benchtest::count_of;
using benchtest::FakeChip;
using namespace xr71;
using Bytes = std::vector<uint8_t>;

// Starts from an initialised bench and calls scsi_menu() directly, so a test sees just the menu's
// own chip writes and output. Tests with several cases call SetUp() again by hand to begin the
// next case from the same state.
class ScsiMenu : public BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        chip = &fake();
        init();
        // init() has already written to the chip. Clearing both records here lets the tests
        // compare whole command and FIFO sequences and rely on front() being the menu's first
        // command.
        chip->commands.clear();
        chip->fifo_written.clear();
        script("");
        // Drops what init() printed.
        take_output();
    }
    // Runs the menu with the typed opcode; the selection it starts times out.
    std::string run(const std::string& typed, uint8_t selection) {
        // The reaction must be queued before the menu runs, because the menu issues the selection
        // and waits for its interrupt within the one call. 0x20 is the interrupt value that the
        // bench reports as a time-out.
        chip->react(selection, {0x80, 0x20});
        script(typed + "\n");
        take_output();
        scsi_menu();
        return take_output();
    }
    // Not owned. It has to be fetched again whenever fake() sets up another chip, which SetUp()
    // does.
    FakeChip* chip = nullptr;
};

// The two transfer sizes show how the block count is packed. 300 is 0x012C: the ten-byte commands
// carry both bytes, 01 2C, while the six-byte read has one count byte and carries 2C. Typing "zz"
// gives the same command as "00".
TEST_F(ScsiMenu, EntriesBuildTheirCommands) {
    struct Case {
        const char* typed;
        uint16_t blksize, blkcount;
        uint8_t selection;
        Bytes fifo;  // identify byte, then the command block
        const char* banner;
    } cases[] = {
        {"00", 512, 3, 0x42, {0x80, 0, 0, 0, 0, 0, 0}, "\nTest Unit Ready Command\n"},
        {"zz", 512, 3, 0x42, {0x80, 0, 0, 0, 0, 0, 0}, "\nTest Unit Ready Command\n"},
        {"01", 512, 3, 0x42, {0x80, 0x08, 0x00, 0x01, 0x00, 0x03, 0x01}, ""},
        {"03",
         512,
         3,
         0x42,
         {0x80, 0x03, 0x00, 0x00, 0x00, 0xFF, 0x00},
         "\nRequest Sense  (display buffer memory to see sense data)\n"},
        {"08", 512, 3, 0x42, {0x80, 0x08, 0x00, 0x01, 0x00, 0x03, 0x00}, ""},
        {"a", 512, 3, 0x42, {0x80, 0x0A, 0x00, 0x01, 0x00, 0x03, 0x00}, ""},
        {"0A", 512, 3, 0x42, {0x80, 0x0A, 0x00, 0x01, 0x00, 0x03, 0x00}, ""},
        {"28", 512, 3, 0x42, {0x80, 0x28, 0, 0, 0, 0x01, 0, 0, 0x00, 0x03, 0}, ""},
        {"2A", 32, 300, 0x42, {0x80, 0x2A, 0, 0, 0, 0x01, 0, 0, 0x01, 0x2C, 0}, ""},
        {"2a", 32, 300, 0x42, {0x80, 0x2A, 0, 0, 0, 0x01, 0, 0, 0x01, 0x2C, 0}, ""},
        {"08", 32, 300, 0x42, {0x80, 0x08, 0x00, 0x01, 0x00, 0x2C, 0x00}, ""},
        {"50", 512, 3, 0x43, {0x80, 0x01, 0x03, 0x01, 0x32, 0x00}, "\n\nSynchronous Negotiation"},
    };
    for (const auto& c : cases) {
        // The case needs fresh parms and empty records; otherwise the FIFO bytes of the previous
        // case would still be in the comparison.
        SetUp();
        parms.blksize = c.blksize;
        parms.blkcount = c.blkcount;
        scsi_error = 1;
        // Set beforehand so that the check for 0 below proves that the menu clears it for an
        // opcode it offers.
        cmd_error = 1;
        std::string out = run(c.typed, c.selection);
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(chip->fifo_written, c.fifo);
        EXPECT_EQ(chip->commands.front(), 0x80) << "no bus action first";
        EXPECT_EQ(chip->commands.back(), c.selection);
        EXPECT_EQ(cmd_error, 0);
        EXPECT_EQ(scsi_error, 1) << "the time-out";
        EXPECT_EQ(pause_flag, 1);
        size_t menu_end = out.find("\n\n ? ");
        ASSERT_NE(menu_end, std::string::npos);
        // The banner starts after the five characters of the prompt, the echoed opcode and its
        // newline. For "00" that is 5 + 2 + 1 = 8 characters past menu_end.
        EXPECT_EQ(out.substr(menu_end + 5 + std::string(c.typed).size() + 1, std::string(c.banner).size()), c.banner);
    }
}

// A block count of 0: the 6-byte forms would ask for 256 blocks and the
// chip and the DMA channel would be set for 64 KiB, so no read or write is
// sent; the step says so at once and fails.
TEST_F(ScsiMenu, BlockCountZeroSendsNoReadOrWrite) {
    const char refused[] = "\n  ERROR!  Block count 0: no data to move, the command is not sent";
    for (const char* typed : {"01", "08", "0a", "28", "2a"}) {
        SetUp();
        parms.blkcount = 0;
        load_regs();
        SCOPED_TRACE(typed);
        const std::string out = run(typed, 0x42);
        EXPECT_EQ(chip->commands, Bytes{0x80}) << "nothing after no bus action";
        EXPECT_TRUE(chip->fifo_written.empty());
        EXPECT_EQ(scsi_error, 1);
        EXPECT_EQ(cmd_error, 0);
        EXPECT_EQ(pause_flag, 1);
        EXPECT_EQ(out.substr(out.size() - std::string(refused).size()), refused);
    }
    // The DMA'd command block (key c) too.
    SetUp();
    parms.blkcount = 0;
    load_regs();
    script("");
    DMA_CDB('r');
    EXPECT_TRUE(chip->commands.empty());
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(take_output(), refused);
}

TEST_F(ScsiMenu, ShowsTheNegotiationStateAndProposesTheCurrentSettings) {
    std::string out = run("50", 0x43);
    // The prompt marks the end of the menu text; what follows it depends on the typed opcode.
    EXPECT_EQ(out.substr(0, out.find("\n\n ? ")),
              "\f\n****************************** SCSI Command Menu *****************************\n"
              "\n  00 ............................. Test Unit Ready"
              "\n  03 ............................. Request Sense"
              "\n  08 ............................. Read"
              "\n  0a ............................. Write"
              "\n  28 ............................. Extended Read"
              "\n  2a ............................. Extended Write"
              "\n  50 ...Synchronous Negotiation... Asynchronous"
              "\n  01 ............................. Delay Between Reqs");
    EXPECT_STREQ(synch_string, "Asynchronous");

    SetUp();
    // A nonzero offset is what turns the menu's line from Asynchronous to Synchronous.
    parms.sync_offset = 7;
    parms.sync_period = 10;
    parms.FASTclk = 'y';  // 10 x 25 ns = 250 ns
    out = run("50", 0x43);
    EXPECT_NE(out.find("\n  50 ...Synchronous Negotiation... Synchronous \n"), std::string::npos);
    // The period goes out in units of 4 ns, rounded down: 250 / 4 is 62, which stands for 248 ns.
    EXPECT_EQ(chip->fifo_written, (Bytes{0x80, 0x01, 0x03, 0x01, 250 / 4, 7}));
}

TEST_F(ScsiMenu, UnofferedOpcodeSendsNothing) {
    // 1000a, 10008, 10000: beyond 16 bits, not the 0a, 08 or 00 of their
    // low bits.
    for (const char* typed : {"99", "0b", "2b", "51", "1000a", "10008", "10000", "ffffffff0a"}) {
        SetUp();
        // A reaction to 0x42 is queued although no selection is expected. A selection sent by
        // mistake would show up as a second entry after 0x80.
        run(typed, 0x42);
        EXPECT_EQ(cmd_error, 1) << typed;
        EXPECT_EQ(chip->commands, Bytes{0x80}) << typed;
        EXPECT_EQ(scsi_error, 0) << typed;
        EXPECT_EQ(pause_flag, 0) << typed;
    }
}

// Drives the whole main menu through run_main(), with the keys of a session in one script. init()
// is left to run_main(), so the recorded chip writes include the start-up ones.
class MenuKeys : public BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        chip = &fake();
    }
    FakeChip* chip = nullptr;
};

TEST_F(MenuKeys, UnsupportedCommandReturnsWithoutAPause) {
    for (const char* typed : {"99", "1000a"}) {
        SetUp();
        // The script holds no key for a pause: q must reach the main menu directly.
        script(std::string("e") + typed + "\nq");
        EXPECT_EQ(run_main(), 0);
        std::string out = take_output();
        EXPECT_NE(out.find(std::string(typed) + "\n\n   Unsupported Command !\f"), std::string::npos) << out;
        EXPECT_EQ(count_of(out, "hit any key"), 0u);
    }
}

TEST_F(MenuKeys, FailedActionIsFollowedByResetReloadAndPause) {
    chip->react(0x42, {0x80, 0x20});
    // 'e' opens the command menu, 'k' answers the pause and 'q' leaves the main menu.
    script("e00\nkq");
    EXPECT_EQ(run_main(), 0);
    std::string out = take_output();
    EXPECT_NE(out.find("Timeout\n\n\n\n\nhit any key to return to main menu\f"), std::string::npos) << out;
    // After the selection: bus reset, chip reset, no bus action, then load_regs.
    std::vector<std::pair<uint16_t, uint8_t>> w = chip_writes();
    size_t at = 0;
    // Without a break the loop keeps the last match, which is the selection itself.
    for (size_t k = 0; k < w.size(); k++)
        if (w[k] == std::pair<uint16_t, uint8_t>{REG_CMD, 0x42}) at = k;
    // Thirteen writes follow the selection: three commands, then ten registers from load_regs, at
    // + 4 to at + 13. The size is asserted first so that the indexing below stays in range.
    ASSERT_EQ(w.size(), at + 14);
    EXPECT_EQ(w[at + 1], (std::pair<uint16_t, uint8_t>{REG_CMD, 0x03}));
    EXPECT_EQ(w[at + 2], (std::pair<uint16_t, uint8_t>{REG_CMD, 0x02}));
    EXPECT_EQ(w[at + 3], (std::pair<uint16_t, uint8_t>{REG_CMD, 0x80}));
    EXPECT_EQ(w[at + 4].first, REG_CLOCKCONV);
    EXPECT_EQ(w[at + 13].first, REG_CONFIG3);
}

TEST_F(MenuKeys, DmaCdbAsksForTheDirection) {
    chip->react(0xC2, {0x80, 0x20});
    // 'x' and 'Q' are not accepted and the question is asked again, so with 'w' it appears three
    // times. The space answers the pause.
    script("cxQw q");
    EXPECT_EQ(run_main(), 0);
    std::string out = take_output();
    EXPECT_EQ(count_of(out, "\nread or write ? "), 3u);
    EXPECT_EQ(cdb[1], 0x0A) << "a write";
    // The recovery after the time-out adds three commands, 0x03, 0x02 and 0x80, which puts the
    // selection fourth from the end.
    EXPECT_EQ(chip->commands.at(chip->commands.size() - 4), 0xC2);
}

TEST_F(MenuKeys, QtvTest) {
    // Both selections time out. The read is still attempted after the failed negotiation, so both
    // reactions are needed.
    chip->react(0x43, {0x80, 0x20});
    chip->react(0x42, {0x80, 0x20});
    script("akq");
    EXPECT_EQ(run_main(), 0);
    std::string out = take_output();
    EXPECT_NE(out.find("a\f\nSync Nego...\n\nSelect with ATN and stop ... Timeout, cannot select device\n\n"
                       "Complete\n\nDoing QTV Test...Timeout\n\n\n\nComplete\n\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(chip->fifo_written, (Bytes{0x80, 0x01, 0x03, 0x01, 0xF4, 0x0F,           // SDTR for 2000 ns, offset 15
                                         0x80, 0x08, 0x00, 0x00, 0x00, 0x01, 0xAA}));  // the QTV read
    // The test leaves its own settings in parms. A period of 50 clocks of 40 ns is the 2000 ns
    // named above.
    EXPECT_EQ(parms.detail, 'n');
    EXPECT_EQ(parms.sync_period, 50);
    EXPECT_EQ(parms.sync_offset, 15);
    EXPECT_EQ(parms.clock, 5);
    EXPECT_EQ(parms.FASTclk, 'n');
}

TEST_F(MenuKeys, LoopTestsStopOnAFailure) {
    chip->react(0x42, {0x80, 0x20});
    script("lkq");
    EXPECT_EQ(run_main(), 0);
    std::string out = take_output();
    EXPECT_NE(out.find("l\f\n\nLoop Read/Write Test\n\nTimeout\n\n\n\n\nhit any key"), std::string::npos) << out;
    EXPECT_EQ(chip->fifo_written, (Bytes{0x80, 0x0A, 0x00, 0x01, 0x00, 0x03, 0x00})) << "a write first";
    // The buffer was filled with bytes counting up from 0 before the write.
    EXPECT_EQ(benchtest::dma_bytes(0, 3), (Bytes{0x00, 0x01, 0x02}));

    // The second half needs a clean bench, and chip must then point to the new fake.
    reset_state();
    chip = &fake();
    chip->react(0x43, {0x80, 0x20});
    script("gkq");
    EXPECT_EQ(run_main(), 0);
    out = take_output();
    EXPECT_NE(out.find("g\f\n\nLoop Sync Nego/Test Unit Ready Test\n\nTimeout, cannot select device\n\n\nhit any key"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::count(chip->commands.begin(), chip->commands.end(), 0x43), 1) << "one negotiation";
}

// A key that arrives between two turns of a loop test ends the loop unread
// and answers the pause.  The delays count the keyboard polls of the turns:
// two per isr wait that finds the chip ready, one per other wait, one at the
// loop's own check.
TEST_F(MenuKeys, LoopTestsEndOnAKeyBetweenTurns) {
    // One negotiation with an answer that is neither SDTR nor a reject:
    // isr 16, 17, 18 and the wait after the accept, then the check.
    chip->react(0x43, {0x86, 0x18, 1});
    chip->react(0x10, {0x87, 0x10, 0, 0});
    chip->react(0x10, {0x87, 0x08, 0, 1});
    chip->react(0x12, {0x80, 0x10, 0, 1}, {0x08});
    // Three isr waits take 2 polls each and the wait after the accept takes 1, 7 in all. The key
    // therefore appears at the eighth poll, the loop's own check. A smaller number would interrupt
    // a wait, a larger one would let a second turn begin.
    script("g@{7}kq");
    EXPECT_EQ(run_main(), 0);
    std::string out = take_output();
    EXPECT_EQ(std::count(chip->commands.begin(), chip->commands.end(), 0x43), 1);
    EXPECT_EQ(count_of(out, "Keyboard hit"), 0u) << out;
    // The loop leaves the key unread, so 'k' answers this pause and 'q' is still there to end
    // run_main().
    EXPECT_NE(out.find("Test\n\n\nhit any key to return to main menu\f"), std::string::npos) << out;

    // Two transfers, a write then a read: isr 0 or 1, 2, 3, 4, then the check.
    reset_state();
    chip = &fake();
    const std::vector<uint8_t> status_bytes{0x00, 0x00};
    // Reactions to the same command are used in the order queued: 0x80 takes the first turn into
    // data out for the write, 0x81 the second into data in for the read.
    for (uint8_t phase : {0x80, 0x81}) {
        chip->react(0x42, {phase, 0x18, 4});
        chip->react(0x90, {0x93, 0x10});
        chip->react(0x11, {0x87, 0x08, 0, 2}, status_bytes);
        chip->react(0x12, {0x80, 0x20});
    }
    // A transfer has four isr waits, 8 polls. Two transfers and the check between them make 8 + 1
    // + 8 = 17, so the key appears at the check after the read.
    script("l@{17}kq");
    EXPECT_EQ(run_main(), 0);
    out = take_output();
    EXPECT_EQ(count_of(out, "Keyboard hit"), 0u) << out;
    // Both turns ran to their end and used up their reactions.
    EXPECT_TRUE(chip->reactions.empty());
    EXPECT_EQ(cdb[0], 0x08) << "the second transfer reads";
    EXPECT_EQ(std::count(chip->commands.begin(), chip->commands.end(), 0x42), 2);
    // The 8237 mode follows the direction: 0x4B moves memory to the device, 0x47 the device to
    // memory.
    EXPECT_EQ(writes_to(0x0B), (Bytes{0x4B, 0x4B, 0x47})) << "init, the write, the read";
}

// On the emulated machine with nothing on the bus: the chip's own selection
// time-out ends the wait.
TEST_F(MenuKeys, TestUnitReadyWithNoDeviceTimesOut) {
    // Puts the emulated machine in place of the fake chip from SetUp(), so no reaction is queued
    // here.
    machine();
    script("e00\nkq");
    EXPECT_EQ(run_main(), 0);
    std::string out = take_output();
    EXPECT_NE(out.find("00\n\nTest Unit Ready Command\nTimeout\n\n\n\n\nhit any key to return to main menu"),
              std::string::npos)
        << out;
}

}  // namespace
