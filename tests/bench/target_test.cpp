// Target mode on a fake chip: the command read after a selection, the
// handlers' port orders, the length checks, disconnect / reselect, the SDTR
// answer and the ways the loop ends.
#include "support/bench_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using benchtest::BenchTest;
using benchtest::FakeChip;
using namespace xr71;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t BUS_ID_BYTE = 0x01;  // the initiator at ID 0
const Bytes SENSE = {0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00};
// ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE (20/00).
const Bytes INVALID_OPCODE_SENSE = {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00};
// ILLEGAL REQUEST, INVALID FIELD IN CDB (24/00): a length the buffer cannot take.
const Bytes INVALID_FIELD_SENSE = {0x70, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00};

class Target : public BenchTest {
public:
    void SetUp() override {
        BenchTest::SetUp();
        // Runs after the base fixture is set up. Table tests call fresh() again for each row, so a
        // row starts from the same state as a test's first lines.
        fresh();
    }
    // A new chip and the bench as after init, for each case of a table.
    void fresh() {
        reset_state();
        // The pointer is fetched again because the chip is new after the reset. Reactions queued
        // before fresh() do not carry over, so a test calls fresh() first and builds its session
        // afterwards.
        chip = &fake();
        dmabyte = FarPtr{DMA_BUF_SEG, 0};
        cdb = FarPtr{CDB_BUF_SEG, 0};
        // The values are positional and must follow the order of the struct's fields. Tests lean
        // on several of them as defaults: a block size of 512, a block count of 3, a sync period
        // of 5, a configured sync offset of 0 and detail switched off.
        parms = parameters{0, 7, 'y', 0x80, 0, 5, 512, 3, 153, 'y', 5, 'n', 'n', 'n', 'n', 0, 'y'};
        script("");
        // Output printed so far is taken and dropped, so that a later take_output() holds just the
        // text of the case itself.
        take_output();
    }

    // An initiator selects the chip and sends this command; without ATN no
    // identify message comes with it.  The chip holds the bus ID byte, the
    // identify message and the CDB; the flags count the CDB alone (what the
    // bench reads them for).
    void selection(bool atn, uint8_t identify, const Bytes& command, uint8_t id_byte = BUS_ID_BYTE) {
        Bytes fifo = {id_byte};
        if (atn) fifo.push_back(identify);
        fifo.insert(fifo.end(), command.begin(), command.end());
        chip->react(0x44, {0x8A, static_cast<uint8_t>(atn ? 0x02 : 0x01), 2, static_cast<uint8_t>(command.size())},
                    fifo);
    }
    void data_phase_done(uint8_t command) { chip->react(command, {0x90, 0x08}); }
    void status_sent() { chip->react(0x24, {0x80, 0x28, 2}); }
    void disconnected() { chip->react(0x23, {0x80, 0x28, 2}); }
    void reselected() { chip->react(0x40, {0x87, 0x08}); }

    // Runs target mode; a key pressed once the chip has nothing more to say
    // ends it.
    void run() {
        // The script is set here, after the session has been queued. Tests in which the loop ends
        // without this key, or which need another key, set their own script and call target_mode()
        // directly.
        script("@{2000}x");
        target_mode();
    }
    // Port 0x0B is the mode register of the PC's first 8237. An empty result means that no DMA
    // transfer was set up, which is how the refusal tests use it.
    Bytes dma_mode() const { return writes_to(0x0B); }

    // Not owned; fresh() points it at the current fake chip.
    FakeChip* chip = nullptr;
};

// Runs one complete command per row and checks both ends of the transfer: the ports of the 8237
// and the chip's own transfer counter have to get the same length.
TEST_F(Target, ReadAndWriteMoveTheReceivedLengthByDma) {
    struct Case {
        const char* name;
        Bytes command;
        uint16_t blkcount;
        uint8_t data_command;  // the chip's DMA data command
        // The order matters, not just the set. In the Read(6) row 0x44 waits for the selection,
        // 0xA2 moves the data, 0x24 sends status and message, and the second 0x44 shows the loop
        // waiting for the next initiator.
        Bytes commands;        // everything written to REG_CMD
        // The direction is seen from memory. A SCSI read sends the buffer out, so the 8237 reads
        // memory (0x4B), while a SCSI write fills the buffer (0x47). Both values select channel 3
        // in single transfer mode.
        uint8_t mode;          // the 8237 mode byte
    };
    const Case cases[] = {
        {"Read(6) of 3 blocks",
         {0x08, 0x00, 0x01, 0x00, 0x03, 0x00},
         3,
         0xA2,
         {0x01, 0x44, 0x01, 0x80, 0xA2, 0x01, 0x24, 0x44},
         0x4B},
        {"Write(6) of 3 blocks",
         {0x0A, 0x00, 0x01, 0x00, 0x03, 0x00},
         3,
         0xAA,
         {0x01, 0x44, 0x01, 0xAA, 0x01, 0x24, 0x44},
         0x47},
        {"Read(10) of 2 blocks",
         {0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00},
         2,
         0xA2,
         {0x01, 0x44, 0x01, 0x80, 0xA2, 0x01, 0x24, 0x44},
         0x4B},
        {"Write(10) of 64 blocks fills the buffer exactly",
         {0x2A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x40, 0x00},
         64,
         0xAA,
         {0x01, 0x44, 0x01, 0xAA, 0x01, 0x24, 0x44},
         0x47},
    };
    for (const auto& c : cases) {
        fresh();
        selection(true, 0x80, c.command);
        data_phase_done(c.data_command);
        status_sent();
        run();
        // Three blocks give 1536, or 0x0600, so the low byte is 0x00 and the high byte 0x06. The
        // largest row gives 64 * 512 = 32768, or 0x8000, which still fits in 16 bits.
        const uint32_t length = 512u * c.blkcount;
        EXPECT_EQ(scsi_error, 0) << c.name << "\n" << take_output();
        EXPECT_EQ(parms.blkcount, c.blkcount) << c.name;
        EXPECT_EQ(byte_count, length) << c.name;
        EXPECT_EQ(chip->commands, c.commands) << c.name;
        EXPECT_EQ(dma_mode(), Bytes{c.mode}) << c.name;
        // Port 0x07 is channel 3's count register. It takes two writes, low byte first, so the
        // order of the two expected bytes is part of the check.
        EXPECT_EQ(writes_to(0x07), (Bytes{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)})) << c.name;
        EXPECT_EQ(writes_to(0x82), Bytes{0x02}) << c.name << ": dma_buf's page";
        EXPECT_EQ(writes_to(CHIP_BASE + REG_TCLO), Bytes{static_cast<uint8_t>(length)}) << c.name;
        EXPECT_EQ(writes_to(CHIP_BASE + REG_TCMID), Bytes{static_cast<uint8_t>(length >> 8)}) << c.name;
        EXPECT_EQ(chip->fifo_written, (Bytes{0x00, 0x00})) << c.name << ": status GOOD, COMMAND COMPLETE";
        EXPECT_EQ(statbyte, 0) << c.name;
        EXPECT_EQ(iocount, 1u) << c.name;
        EXPECT_EQ(temp, 'x') << c.name << ": the key that ended target mode";
    }
}

TEST_F(Target, LengthTheBufferCannotTakeGetsCheckConditionWithoutDataPhase) {
    struct Case {
        const char* name;
        uint16_t blksize;
        Bytes command;
    };
    const Case cases[] = {
        {"Read(6) of 0 blocks: 256 of 512 bytes", 512, {0x08, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"Write(6) of 0 blocks: 256 of 512 bytes", 512, {0x0A, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"Read(6) one block past the buffer", 512, {0x08, 0x00, 0x01, 0x00, 0x41, 0x00}},
        {"Read(10) of 256 blocks", 512, {0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
        {"Write(10) whose length is 0 in 16 bits", 512, {0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00}},
        {"Write(6) of 9 4096-byte blocks", 4096, {0x0A, 0x00, 0x01, 0x00, 0x09, 0x00}},
    };
    for (const auto& c : cases) {
        fresh();
        parms.blksize = c.blksize;
        byte_count = 1536;
        // Disconnection allowed: a refused command does not disconnect either.
        selection(true, 0xC0, c.command);
        status_sent();
        selection(true, 0x80, {0x03, 0x00, 0x00, 0x00, 0xFF, 0x00});
        chip->react(0x22, {0x90, 0x08});
        status_sent();
        run();
        EXPECT_EQ(scsi_error, 0) << c.name << "\n" << take_output();
        EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44, 0x01, 0x24, 0x44, 0x01, 0x22, 0x01, 0x24, 0x44})) << c.name;
        Bytes fifo = {0x02, 0x00};  // CHECK CONDITION, COMMAND COMPLETE
        fifo.insert(fifo.end(), INVALID_FIELD_SENSE.begin(), INVALID_FIELD_SENSE.end());
        fifo.insert(fifo.end(), {0x00, 0x00});
        EXPECT_EQ(chip->fifo_written, fifo) << c.name << ": then Request Sense says INVALID FIELD IN CDB";
        EXPECT_TRUE(writes_to(0x0B).empty()) << c.name << ": the DMA channel is not touched";
        EXPECT_EQ(iocount, 2u) << c.name;
        // Nothing of the refused length is kept for later fills and transfers.
        EXPECT_EQ(parms.blkcount, 3) << c.name;
        EXPECT_EQ(byte_count, 1536u) << c.name;
    }
}

// Read(6) and Write(6) of 0 blocks move 256 blocks; a 10-byte one of 0 blocks
// moves nothing and is GOOD, without a disconnect.
TEST_F(Target, TransferLengthZeroAsTheCommandsMeanIt) {
    struct Case {
        const char* name;
        Bytes command;
        uint8_t data_command;  // 0: no data phase
    };
    const Case cases[] = {
        {"Read(6) of 0 blocks: 256", {0x08, 0x00, 0x00, 0x00, 0x00, 0x00}, 0xA2},
        {"Write(6) of 0 blocks: 256", {0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}, 0xAA},
        {"Read(10) of 0 blocks", {0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
        {"Write(10) of 0 blocks", {0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
    };
    for (const auto& c : cases) {
        fresh();
        parms.blksize = 128;
        selection(true, 0xC0, c.command);
        if (c.data_command) {
            disconnected();
            reselected();
            data_phase_done(c.data_command);
        }
        status_sent();
        run();
        EXPECT_EQ(scsi_error, 0) << c.name << "\n" << take_output();
        EXPECT_EQ(chip->fifo_written.size() >= 2 ? Bytes(chip->fifo_written.end() - 2, chip->fifo_written.end())
                                                 : Bytes{},
                  (Bytes{0x00, 0x00}))
            << c.name << ": GOOD";
        if (c.data_command) {
            EXPECT_EQ(parms.blkcount, 256) << c.name;
            EXPECT_EQ(byte_count, 32768u) << c.name;
            EXPECT_EQ(writes_to(CHIP_BASE + REG_TCLO), Bytes{0x00}) << c.name;
            EXPECT_EQ(writes_to(CHIP_BASE + REG_TCMID), Bytes{0x80}) << c.name;
        } else {
            EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44, 0x01, 0x24, 0x44})) << c.name << ": no data, no disconnect";
            EXPECT_TRUE(writes_to(0x0B).empty()) << c.name;
            EXPECT_EQ(parms.blkcount, 3) << c.name;
        }
    }
}

TEST_F(Target, HandlersRefuseALengthTheBufferCannotTake) {
    // The handlers refuse such a length by themselves too.
    for (void (*handler)() : {Tread, Twrite}) {
        fresh();
        parms.blkcount = 0;
        ID_msg = 0xC0;
        handler();
        EXPECT_EQ(statbyte, 2);
        EXPECT_TRUE(chip_writes().empty());
        EXPECT_TRUE(writes_to(0x0B).empty());
    }
}

TEST_F(Target, SelectionWithoutAtnHasNoIdentifyAndNoDisconnect) {
    struct Case {
        const char* name;
        bool atn;
        uint8_t identify;
        uint8_t id_msg;
        Bytes commands;
    };
    const Case cases[] = {
        {"without ATN", false, 0, 0x80, {0x01, 0x44, 0x01, 0x80, 0xA2, 0x01, 0x24, 0x44}},
        {"with ATN, disconnection allowed",
         true,
         0xC0,
         0xC0,
         {0x01, 0x44, 0x01, 0x23, 0x44, 0x40, 0x01, 0x80, 0xA2, 0x01, 0x24, 0x44}},
    };
    for (const auto& c : cases) {
        fresh();
        selection(c.atn, c.identify, {0x08, 0x00, 0x01, 0x00, 0x01, 0x00});
        disconnected();
        reselected();
        data_phase_done(0xA2);
        status_sent();
        if (!c.atn) chip->reactions.erase(chip->reactions.begin() + 1, chip->reactions.begin() + 3);
        run();
        EXPECT_EQ(scsi_error, 0) << c.name << "\n" << take_output();
        EXPECT_EQ(ID_msg, c.id_msg) << c.name;
        EXPECT_EQ(cdb[0], 0x08) << c.name << ": the first CDB byte is the opcode";
        EXPECT_EQ(parms.blkcount, 1) << c.name;
        EXPECT_EQ(chip->commands, c.commands) << c.name;
    }
    // With ATN the identify byte and the disconnect messages went out.
    EXPECT_EQ(chip->fifo_written, (Bytes{0x02, 0x04, 0x80, 0x00, 0x00}));
}

TEST_F(Target, FailedReselectionEndsWithoutDataOrStatus) {
    selection(true, 0xC0, {0x0A, 0x00, 0x01, 0x00, 0x03, 0x00});
    disconnected();
    chip->react(0x40, {0x80, 0x20});  // the initiator never answers
    statbyte = 0x55;
    script("");
    target_mode();
    EXPECT_EQ(scsi_error, 1);
    EXPECT_NE(take_output().find("  Time Out"), std::string::npos);
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44, 0x01, 0x23, 0x44, 0x40}));
    EXPECT_TRUE(writes_to(0x0B).empty());
    EXPECT_EQ(statbyte, 0x55) << "a failed reselection leaves the status byte";
    EXPECT_EQ(iocount, 0u);
}

// A bus reset while a disconnected command waits for its reselection ends
// that command (no data, no status): it is reported, the registers are
// reloaded and target mode waits for the next selection.
TEST_F(Target, ResetWhileWaitingToReselectEndsTheCommandNotTargetMode) {
    T_sync_offset[0] = 8;
    selection(true, 0xC0, {0x0A, 0x00, 0x01, 0x00, 0x03, 0x00});
    disconnected();
    chip->react(0x40, {0x80, 0x80});
    run();
    const std::string out = take_output();
    EXPECT_EQ(scsi_error, 0) << out;
    EXPECT_NE(out.find("\n SCSI Reset Detected"), std::string::npos) << out;
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44, 0x01, 0x23, 0x44, 0x40, 0x01, 0x44}))
        << "the identify byte for the reselection emptied from the FIFO";
    EXPECT_TRUE(writes_to(0x0B).empty()) << "no data phase";
    EXPECT_EQ(iocount, 0u);
    EXPECT_EQ(T_sync_offset[0], 0) << "asynchronous again";
    EXPECT_EQ(writes_to(CHIP_BASE + REG_CONFIG1), Bytes{0x17}) << "load_regs ran";
}

TEST_F(Target, RequestSenseReportsFailureInStatbyte) {
    // Interrupt 0x08 is the normal end of the transfer and 0x10 makes it fail. The status_sent()
    // reaction is queued in both rows, though the failing one ends before it is used.
    for (uint8_t interrupt : {0x08, 0x10}) {
        fresh();
        selection(true, 0x80, {0x03, 0x00, 0x00, 0x00, 0x12, 0x00});
        chip->react(0x22, {0x90, interrupt});
        status_sent();
        run();
        // The 8 sense bytes are already in the FIFO when 0x22 is issued, so they are found there
        // in both rows. Only the first 8 are compared, because status and message follow them just
        // in the good row.
        EXPECT_EQ(Bytes(chip->fifo_written.begin(), chip->fifo_written.begin() + 8), SENSE);
        EXPECT_EQ(statbyte, interrupt == 0x08 ? 0 : 2);
        EXPECT_EQ(scsi_error, interrupt == 0x08 ? 0 : 1);
        EXPECT_EQ(iocount, interrupt == 0x08 ? 1u : 0u) << "no status phase after a failure";
    }
}

// Request Sense moves no more than its allocation length; 0 means 4 bytes.
TEST_F(Target, RequestSenseKeepsToTheAllocationLength) {
    struct Case {
        uint8_t allocation;
        bool after_unsupported;
        // The smaller of the allocation length and the sense length, with 0 taken as 4. For
        // example, 18 gives min(18, 8) = 8 in the plain case and 13 gives min(13, 14) = 13 after
        // an unsupported command.
        size_t bytes;
    };
    const Case cases[] = {
        {0, false, 4},   {1, false, 1}, {4, false, 4}, {7, false, 7},  {8, false, 8},  {18, false, 8},
        {255, false, 8}, {0, true, 4},  {8, true, 8},  {13, true, 13}, {14, true, 14}, {255, true, 14},
    };
    for (const auto& c : cases) {
        fresh();
        // Opcode 0x5A is not served, so the sense data that follows is the 14-byte form. This
        // extra command puts its own status and message, 02 00, in front of the expected bytes.
        if (c.after_unsupported) {
            selection(true, 0x80, {0x5A, 0x00, 0x00, 0x00, 0x00, 0x00});
            status_sent();
        }
        selection(true, 0x80, {0x03, 0x00, 0x00, 0x00, c.allocation, 0x00});
        chip->react(0x22, {0x90, 0x08});
        status_sent();
        run();
        const Bytes& sense = c.after_unsupported ? INVALID_OPCODE_SENSE : SENSE;
        Bytes fifo;
        if (c.after_unsupported) fifo = {0x02, 0x00};  // CHECK CONDITION
        fifo.insert(fifo.end(), sense.begin(), sense.begin() + static_cast<long>(c.bytes));
        fifo.insert(fifo.end(), {0x00, 0x00});
        EXPECT_EQ(chip->fifo_written, fifo) << int(c.allocation) << (c.after_unsupported ? " after 5A" : "");
    }
}

// An operation code target mode does not serve: CHECK CONDITION whatever the
// command before left, and the next Request Sense says INVALID COMMAND
// OPERATION CODE; once, and only right after it.
TEST_F(Target, UnsupportedCommandIsCheckConditionAndTheNextSenseSaysWhy) {
    const Bytes tur = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes inquiry = {0x12, 0x00, 0x00, 0x00, 0x24, 0x00};
    const Bytes sense = {0x03, 0x00, 0x00, 0x00, 0xFF, 0x00};
    // The seven commands answer in turn: GOOD, CHECK CONDITION, the 14-byte sense, the plain
    // sense, CHECK CONDITION, GOOD, and the plain sense again. The Test Unit Ready between the
    // last Inquiry and its Request Sense is what clears the pending condition.
    selection(true, 0x80, tur);
    status_sent();
    selection(true, 0x80, inquiry);
    status_sent();
    selection(true, 0x80, sense);
    chip->react(0x22, {0x90, 0x08});
    status_sent();
    selection(true, 0x80, sense);  // the condition was reported
    chip->react(0x22, {0x90, 0x08});
    status_sent();
    selection(true, 0x80, inquiry);
    status_sent();
    selection(true, 0x80, tur);  // another command ends it
    status_sent();
    selection(true, 0x80, sense);
    chip->react(0x22, {0x90, 0x08});
    status_sent();
    run();
    std::string out = take_output();
    EXPECT_EQ(scsi_error, 0) << out;
    EXPECT_NE(out.find("\nTest Unit Ready"), std::string::npos) << "printed with detail off";
    EXPECT_NE(out.find("\n unsupported command12 00 00 00 24 00 "), std::string::npos) << out;
    Bytes fifo = {0x00, 0x00, 0x02, 0x00};  // GOOD; CHECK CONDITION
    fifo.insert(fifo.end(), INVALID_OPCODE_SENSE.begin(), INVALID_OPCODE_SENSE.end());
    fifo.insert(fifo.end(), {0x00, 0x00});
    fifo.insert(fifo.end(), SENSE.begin(), SENSE.end());
    // Three status and message pairs in a row: the end of the second Request Sense, the CHECK
    // CONDITION of the second Inquiry, and the GOOD of the Test Unit Ready.
    fifo.insert(fifo.end(), {0x00, 0x00, 0x02, 0x00, 0x00, 0x00});
    fifo.insert(fifo.end(), SENSE.begin(), SENSE.end());
    fifo.insert(fifo.end(), {0x00, 0x00});
    EXPECT_EQ(chip->fifo_written, fifo);
    EXPECT_EQ(iocount, 7u);
    EXPECT_NE(out.find("\rnumber IO's =        7 h               7 d"), std::string::npos) << out;
}

TEST_F(Target, CommandReadStaysInsideTheCommandBuffer) {
    // A FIFO that claims more bytes than the command buffer holds.
    Bytes command(20, 0x11);
    // Opcode 0 is Test Unit Ready, so the overlong command is served like any other and the test
    // reaches its normal end.
    command[0] = 0x00;
    // The far pointer is turned into an index into the installed memory. The 8 bytes just behind
    // the buffer are filled with 0xEE, and they must survive 20 command bytes being offered.
    uint8_t* after = &platform::installed_memory()[cdb.linear() + CDB_BUF_SIZE];
    std::fill(after, after + 8, 0xEE);
    selection(true, 0x80, command);
    status_sent();
    run();
    EXPECT_EQ(Bytes(after, after + 8), Bytes(8, 0xEE));
    // Bytes that do fit are still stored, so the command is cut at the end of the buffer and not
    // dropped.
    EXPECT_EQ(cdb[15], 0x11);
}

TEST_F(Target, WaitEndsOnKeyResetOrStrayInterrupt) {
    // A key while waiting for a selection: read, and no error.
    script("@k");
    target_mode();
    EXPECT_EQ(temp, 'k');
    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44}));

    // A bus reset is reported, the registers reloaded, and the wait goes on.
    fresh();
    chip->react(0x44, {0x80, 0x80});
    run();
    std::string out = take_output();
    EXPECT_NE(out.find("\n SCSI Reset Detected"), std::string::npos);
    EXPECT_EQ(writes_to(CHIP_BASE + REG_CONFIG1), Bytes{0x17}) << "load_regs ran";
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44, 0x01, 0x44})) << "the FIFO emptied after the reset";
    EXPECT_EQ(scsi_error, 0);

    // Any other interrupt ends target mode with the registers shown.
    fresh();
    chip->react(0x44, {0x93, 0x10, 3, 0});
    script("");
    target_mode();
    EXPECT_EQ(take_output(),
              "\f\n\n     Target Mode\nhit any key to Exit\n\n"
              "\nInterrupt detected, but not Selection or Reselection"
              "\n  Status Register    = 93\n  Interrupt Register = 10\n  Sequence Step      = 03"
              "\n  FIFO Flags         = 00\n  Command Register   = 44");
    EXPECT_EQ(scsi_error, 1);
}

TEST_F(Target, ReservedCommandGroupIsShownAndEndsAfterAKey) {
    // Opcode 0x61 arrives with status 0x82 and a count of 3, where selection() gives 0x8A and the
    // length of the CDB. The three bytes are shown and no answer goes out, so the command list
    // ends at 0x44.
    chip->react(0x44, {0x82, 0x02, 2, 3}, {0x61, 0x62, 0x63});
    script("z");
    target_mode();
    EXPECT_NE(take_output().find("\n  group 2, 3 or 4 Reserved Command !  61 62 63"), std::string::npos);
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44}));
}

TEST_F(Target, QtvSendsThreeBytesBackToBackThenAbortsOnTheKey) {
    // This Read(6) differs from the others here in its block address of 0 and its last byte of
    // 0xAA. It gets three bytes through 0x22 and no DMA data command.
    selection(true, 0x80, {0x08, 0x00, 0x00, 0x00, 0x01, 0xAA});
    status_sent();
    script("@{100}x");
    target_mode();
    std::string out = take_output();
    EXPECT_NE(out.find("\n\nQTV Testing\n\n"), std::string::npos);
    EXPECT_EQ(parms.blkcount, 1);
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44, 0x22, 0x22, 0x22, 0x01, 0x24}));
    // Three data bytes, then the status and the message, all of them zero. The I/O is still not
    // counted, because the key breaks off the wait before the status phase is taken as complete.
    EXPECT_EQ(chip->fifo_written, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_NE(out.find("Keyboard hit while waiting for interrupt: isr(54)"), std::string::npos);
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(iocount, 0u);
}

TEST_F(Target, VerboseProgressLines) {
    struct Case {
        const char* name;
        // The lambdas capture nothing and get the fixture as an argument. They can queue a session
        // through it because the helpers of Target are public.
        std::function<void(Target&)> session;
        std::string text;  // after the screen's title
    };
    const Case cases[] = {
        {"Read(6) with disconnection",
         [](Target& t) {
             t.selection(true, 0xC0, {0x08, 0x00, 0x01, 0x00, 0x03, 0x00});
             t.disconnected();
             t.reselected();
             t.data_phase_done(0xA2);
             t.status_sent();
         },
         "\n\nSelected with ATN\nMessage In: Save Data pointers and Disconnect Message ... good\nDisconnected"
         "\n\nReSelect ... complete\nData In ... complete\nStatus and Message ... good\nDisconnected"
         "\rnumber IO's =        1 h               1 d"},
        {"Write(6) without ATN",
         [](Target& t) {
             t.selection(false, 0, {0x0A, 0x00, 0x01, 0x00, 0x03, 0x00});
             t.data_phase_done(0xAA);
             t.status_sent();
         },
         "\n\nSelected\nData Out ... complete\nStatus and Message ... good\nDisconnected"
         "\rnumber IO's =        1 h               1 d"},
        {"Request Sense",
         [](Target& t) {
             t.selection(true, 0x80, {0x03, 0x00, 0x00, 0x00, 0x08, 0x00});
             t.chip->react(0x22, {0x91, 0x08});
             t.status_sent();
         },
         "\n\nSelected with ATN\nRequest Sense Data In ... complete\nStatus and Message ... good\nDisconnected"
         "\rnumber IO's =        1 h               1 d"},
    };
    for (const auto& c : cases) {
        fresh();
        // Has to come after fresh(), which sets all of parms and would switch the detail off
        // again.
        parms.detail = 'y';
        c.session(*this);
        run();
        EXPECT_EQ(take_output(), "\f\n\n     Target Mode\nhit any key to Exit\n\n" + c.text) << c.name;
    }
}

// Only the bench's QTV test (a Read(6) with control byte AA) gets the QTV
// answer; a Write(10) or Read(10) whose block address ends in AA moves its
// data as any other.
TEST_F(Target, OnlyTheQtvReadGetsTheQtvAnswer) {
    struct Case {
        const char* name;
        Bytes command;
        uint8_t data_command;
    };
    const Case cases[] = {
        {"Write(10) at LBA 0xAA", {0x2A, 0x00, 0x00, 0x00, 0x00, 0xAA, 0x00, 0x00, 0x01, 0x00}, 0xAA},
        {"Read(10) at LBA 0xAA", {0x28, 0x00, 0x00, 0x00, 0x00, 0xAA, 0x00, 0x00, 0x01, 0x00}, 0xA2},
        {"Write(6) with control byte AA", {0x0A, 0x00, 0x00, 0x00, 0x01, 0xAA}, 0xAA},
    };
    for (const auto& c : cases) {
        fresh();
        selection(true, 0x80, c.command);
        data_phase_done(c.data_command);
        status_sent();
        run();
        const std::string out = take_output();
        EXPECT_EQ(scsi_error, 0) << c.name << "\n" << out;
        EXPECT_EQ(out.find("QTV"), std::string::npos) << c.name;
        EXPECT_EQ(writes_to(CHIP_BASE + REG_TCMID), Bytes{0x02}) << c.name << ": 512 bytes";
        EXPECT_EQ(chip->fifo_written, (Bytes{0x00, 0x00})) << c.name << ": GOOD";
        EXPECT_EQ(iocount, 1u) << c.name;
    }
}

// A disconnected command reselects the initiator the selection's bus ID
// byte names, whatever the target setting says; the setting comes back
// into the destination register afterwards.
TEST_F(Target, ReselectsTheInitiatorThatSelected) {
    for (const uint8_t initiator : {6, 0, 3}) {
        fresh();
        parms.tid = 5;
        selection(true, 0xC0, {0x08, 0x00, 0x00, 0x00, 0x01, 0x00}, static_cast<uint8_t>(0x80 | (1u << initiator)));
        disconnected();
        reselected();
        data_phase_done(0xA2);
        status_sent();
        run();
        EXPECT_EQ(scsi_error, 0) << int(initiator) << "\n" << take_output();
        EXPECT_EQ(writes_to(CHIP_BASE + REG_DEST_ID), (Bytes{initiator, 5})) << int(initiator);
    }
}

// Another initiator selects the chip while a disconnected command waits for
// its reselection: the chip gives the reselection up and answers; that
// command is served at once (no disconnect of its own), and then the
// reselection is tried again and the first command goes on.
TEST_F(Target, ASelectionWhileWaitingToReselectIsServedFirst) {
    selection(true, 0xC0, {0x0A, 0x00, 0x00, 0x00, 0x01, 0x00}, 0xC0);  // initiator 6: Write(6)
    disconnected();
    // The FIFO: our identify, then the other selection's bus ID byte (7),
    // identify with disconnection allowed and a Read(6) of 2 blocks.
    chip->react(0x40, {0x8A, 0x02 | 0x08, 4, 6}, {0x80, 0x81, 0xC0, 0x08, 0x00, 0x00, 0x00, 0x02, 0x00});
    data_phase_done(0xA2);
    status_sent();
    reselected();
    data_phase_done(0xAA);
    status_sent();
    run();
    EXPECT_EQ(scsi_error, 0) << take_output();
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44, 0x01, 0x23, 0x44, 0x40, 0x01, 0x80, 0xA2, 0x01, 0x24, 0x44, 0x40, 0x01,
                                     0xAA, 0x01, 0x24, 0x44}));
    EXPECT_EQ(writes_to(CHIP_BASE + REG_DEST_ID), (Bytes{6, 6, 0})) << "6 again after 7's command";
    // Both lengths as their commands said: 2 blocks, then 1.
    EXPECT_EQ(writes_to(CHIP_BASE + REG_TCMID), (Bytes{0x04, 0x02}));
    EXPECT_EQ(iocount, 2u);
    EXPECT_EQ(parms.blkcount, 1);
}

// Data phases are asynchronous with an initiator until it has negotiated,
// whatever offset the setup holds; then at what was agreed with it alone;
// after a bus reset asynchronous again.
TEST_F(Target, SynchronousOnlyWithTheInitiatorThatAgreed) {
    parms.sync_offset = 8;
    const Bytes tur = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    selection(true, 0x80, tur, 0xC0);  // 6, before any SDTR
    status_sent();
    // 6 negotiates 200 ns, offset 15: answered with the setup's 8.
    chip->react(0x44, {0x86, 0x12, 2, 0}, {});
    chip->react(0x28, {0x86, 0x08, 0, 7}, {0xC0, 0xC0, 0x01, 0x03, 0x01, 50, 15});
    chip->react(0x20, {0x87, 0x08});
    selection(true, 0x80, tur, 0xC0);  // 6 after its SDTR
    status_sent();
    selection(true, 0x80, tur, 0xA0);  // 5 never negotiated
    status_sent();
    chip->react(0x44, {0x80, 0x80});   // a bus reset
    selection(true, 0x80, tur, 0xC0);  // 6 after the reset
    status_sent();
    run();
    EXPECT_EQ(scsi_error, 0) << take_output();
    // load_regs writes the setup's offset; the selections write their initiator's.
    const Bytes offsets = writes_to(CHIP_BASE + REG_SYNC_OFFSET);
    EXPECT_EQ(offsets, (Bytes{0x00, 0x08, 0x08, 0x00, 0x08, 0x00})) << "selection, SDTR's load_regs, selection, "
                                                                       "selection, the reset's load_regs, selection";
    EXPECT_EQ(T_sync_offset[6], 0) << "the reset ended the agreement";
}

// --------------------------------------------------------------- serv_ATN

class Sdtr : public Target {
protected:
    // Selection with ATN and the initiator's message-out bytes.
    void message_out(const Bytes& message) {
        // The first interrupt brings just the bus ID and identify bytes. The bench then issues
        // 0x28 twice: ATN is still up after the first, and the second delivers the message. Its
        // list is the whole FIFO, so an SDTR gives 2 + 5 = 7 bytes, and here the flags count them
        // all.
        chip->react(0x44, {0x86, 0x12, 2, 2}, {BUS_ID_BYTE, 0x80});
        Bytes fifo = {BUS_ID_BYTE, 0x80};
        fifo.insert(fifo.end(), message.begin(), message.end());
        chip->react(0x28, {0x86, 0x18});  // still ATN: one more byte
        chip->react(0x28, {0x96, 0x08, 0, static_cast<uint8_t>(fifo.size())}, fifo);
    }
};

// The answer: the requested period, an offset no larger than the one asked
// for nor the one configured; the chip runs a whole number of clocks no
// shorter than the period.
TEST_F(Sdtr, AnswersWithTheRequestedPeriodAndAnOffsetNoLargerThanAsked) {
    struct Case {
        const char* name;
        char fastclk;
        uint8_t factor, offset, configured;
        uint16_t sync_period;
        char fast_scsi;
        uint8_t answer_offset;
    };
    // A factor counts 4 ns. At 25 MHz a clock is 40 ns, so factor 62 is 248 ns, or 6.2 clocks,
    // rounded up to 7. At 40 MHz a clock is 25 ns: factor 29 is 116 ns, or 4.64 clocks, so 5. In
    // the last row 40 clocks are too many; the offset becomes 0, asynchronous, and the period
    // keeps its default of 5.
    const Case cases[] = {
        {"25 MHz, 200 ns", 'n', 50, 15, 0, 5, 'n', 0},
        {"25 MHz, 248 ns rounds up", 'n', 62, 8, 8, 7, 'n', 8},
        {"25 MHz, 1000 ns", 'n', 250, 16, 15, 25, 'n', 15},
        {"40 MHz, 100 ns is fast", 'y', 25, 0, 8, 4, 'y', 0},
        {"40 MHz, 116 ns rounds up", 'y', 29, 7, 8, 5, 'y', 7},
        {"40 MHz, 152 ns rounds up", 'y', 38, 3, 8, 7, 'y', 3},
        {"40 MHz, 200 ns", 'y', 50, 15, 8, 8, 'n', 8},
        {"40 MHz, 800 ns: 32 clocks", 'y', 200, 7, 8, 32, 'n', 7},
        {"40 MHz, 1000 ns: more clocks than the register holds", 'y', 250, 7, 8, 5, 'n', 0},
    };
    for (const auto& c : cases) {
        fresh();
        parms.FASTclk = static_cast<uint16_t>(c.fastclk);
        parms.sync_offset = c.configured;
        message_out({0x01, 0x03, 0x01, c.factor, c.offset});
        // 0x20 sends the answer. Nothing is queued for the 0x27 that follows it, and the loop goes
        // straight on to 0x44.
        chip->react(0x20, {0x87, 0x08});
        run();
        EXPECT_EQ(scsi_error, 0) << c.name << "\n" << take_output();
        EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44, 0x28, 0x28, 0x20, 0x27, 0x44})) << c.name;
        EXPECT_EQ(chip->fifo_written, (Bytes{0x01, 0x03, 0x01, c.factor, c.answer_offset})) << c.name;
        EXPECT_EQ(parms.sync_period, c.sync_period) << c.name;
        EXPECT_EQ(parms.FAST_SCSI, c.fast_scsi) << c.name;
        EXPECT_EQ(writes_to(CHIP_BASE + REG_SYNC_PERIOD), Bytes{static_cast<uint8_t>(c.sync_period)})
            << c.name << ": loaded into the chip";
        EXPECT_EQ(writes_to(CHIP_BASE + REG_SYNC_OFFSET), Bytes{c.answer_offset}) << c.name << ": the agreed offset";
        EXPECT_EQ(parms.sync_offset, c.configured) << c.name << ": the configured offset stays for the next SDTR";
        // A negotiation has no status phase, so it is not counted as an I/O.
        EXPECT_EQ(iocount, 0u) << c.name;
    }
}

TEST_F(Sdtr, RefusesWhatItCannotTake) {
    struct Case {
        const char* name;
        char fastclk;
        Bytes message;
        const char* text;  // printed whatever detail says
        bool rejected;     // answered with MESSAGE REJECT, target mode goes on
    };
    // The limits are each missed by one: 17 against 16, 24 * 4 = 96 ns against 100, 251 * 4 = 1004
    // against 1000, and 49 * 4 = 196 against 200 at 25 MHz. That last case alone gets MESSAGE
    // REJECT; the others end target mode.
    const Case cases[] = {
        {"offset 17",
         'n',
         {0x01, 0x03, 0x01, 0x32, 0x11},
         "\n  ERROR! Offset out of range (zero minimum 16 maximum)",
         false},
        {"40 MHz, 96 ns",
         'y',
         {0x01, 0x03, 0x01, 0x18, 0x00},
         "\n  ERROR! Period out of range (100 ns minimum 1000 ns maximum)",
         false},
        {"40 MHz, 1004 ns",
         'y',
         {0x01, 0x03, 0x01, 0xFB, 0x00},
         "\n  ERROR! Period out of range (100 ns minimum 1000 ns maximum)",
         false},
        {"25 MHz, 196 ns",
         'n',
         {0x01, 0x03, 0x01, 0x31, 0x00},
         "\n  ERROR! Period out of range (200 ns minimum 1000 ns maximum)\n",
         true},
        {"not an SDTR",
         'n',
         {0x01, 0x02, 0x03, 0x00, 0x00},
         "\n  ERROR! Unsupported Message 01 80 01 02 03 00 00 ",
         false},
        {"too short to be an SDTR", 'n', {0x01}, "\n  ERROR! Unsupported Message 01 80 01 ", false},
    };
    for (const auto& c : cases) {
        fresh();
        // What an earlier SDTR left behind must not complete a short message.
        const uint8_t stale[] = {0x01, 0x80, 0x01, 0x03, 0x01, 0x32, 0x00};
        std::copy(std::begin(stale), std::end(stale), SDTR_in);
        parms.FASTclk = static_cast<uint16_t>(c.fastclk);
        message_out(c.message);
        chip->react(0x20, {0x87, 0x08});
        run();
        std::string out = take_output();
        EXPECT_NE(out.find(c.text), std::string::npos) << c.name << "\n" << out;
        // Still the default from fresh(), so a refused message changes no agreed period.
        EXPECT_EQ(parms.sync_period, 5) << c.name;
        if (c.rejected) {
            EXPECT_EQ(scsi_error, 0) << c.name;
            EXPECT_EQ(chip->fifo_written, Bytes{0x07}) << c.name;
            EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44, 0x28, 0x28, 0x01, 0x20, 0x27, 0x44})) << c.name;
        } else {
            EXPECT_EQ(scsi_error, 1) << c.name;
            EXPECT_TRUE(chip->fifo_written.empty()) << c.name << ": no answer";
            EXPECT_EQ(chip->commands, (Bytes{0x01, 0x44, 0x28, 0x28})) << c.name;
        }
    }
}

TEST_F(Sdtr, VerboseProgressLines) {
    struct Case {
        uint8_t factor, offset;
        std::string text;
    };
    // The first row asks for offset 15 but the configured one is 0, so the register gets 0. Its
    // 200 ns are 5 clocks of 40 ns. The second row is one factor step shorter, 196 ns, and is
    // rejected.
    const Case cases[] = {
        {50, 15,
         "\n\nSelected with ATN\nMessage Out ... complete\n  SDTR Message received 01 03 01 32 0F"
         "\n  Period = 200  Offset = 15\n  Synchronous Transfer Period register set to 5 (200 ns)"
         "\n  Synchronous Offset register set to 0\nMessage In; SDTR message ... complete\nDisconnnect\n"},
        {49, 0,
         "\n\nSelected with ATN\nMessage Out ... complete\n  SDTR Message received 01 03 01 31 00"
         "\n  Period = 196  Offset = 0\n  ERROR! Period out of range (200 ns minimum 1000 ns maximum)\n"
         "\nReject SDTR Message ... complete\nDisconnect\n"},
    };
    for (const auto& c : cases) {
        fresh();
        parms.detail = 'y';
        message_out({0x01, 0x03, 0x01, c.factor, c.offset});
        chip->react(0x20, {0x97, 0x08});
        run();
        EXPECT_EQ(take_output(), "\f\n\n     Target Mode\nhit any key to Exit\n\n" + c.text) << int(c.factor);
    }
}

}  // namespace
