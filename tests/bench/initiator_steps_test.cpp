// The initiator's bus steps and commands against a fake chip that plays the
// target's side: exact port orders, the phases waited for, and the ways a
// sequence stops.
#include "support/bench_fixture.h"

namespace {

using benchtest::BenchTest;
using benchtest::count_of;
using benchtest::FakeChip;
using namespace xr71;
using Writes = std::vector<std::pair<uint16_t, uint8_t>>;
using Bytes = std::vector<uint8_t>;

// Drives the initiator routines against a fake chip that answers each command byte with a prepared
// snapshot: status, interrupt and further register values, plus bytes to be read from the FIFO. A
// test queues these answers with react, calls one step or a whole command, and then compares the
// recorded port writes, the command list, the output and scsi_error. The low three bits of a
// status value are the SCSI phase: 0 data out, 1 data in, 3 status, 7 message in. Answers must be
// queued before the call, since the routines run to their end without returning to the test.
class Initiator : public BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        chip = &fake();
        init();  // defaults; the fake answers part code 0
        dmabyte = FarPtr{DMA_BUF_SEG, 0};
        // Data bytes count up from 0xA0 and command bytes from 0x30, so a value in the FIFO tells
        // which buffer it came from.
        for (uint16_t k = 0; k < 64; k++) dmabyte[k] = static_cast<uint8_t>(0xA0 + k);
        for (uint16_t k = 0; k < 16; k++) cdb[k] = static_cast<uint8_t>(0x30 + k);
        // Drops what init wrote, so that the logs hold only the step under test.
        ports().clear();
        chip->commands.clear();
        script("");
        take_output();
    }
    // Chip writes other than the DMA controller's.
    Writes chip_log() const { return chip_writes(); }
    // The fake in use. A test that calls fake() again stores the result here, so that its
    // reactions go to the new chip.
    FakeChip* chip = nullptr;
};

// Only 'y' selects with ATN: the message byte 0x80 then goes in front of the command bytes and
// 0x42 starts the selection. Any other value, such as 'x', sends the command bytes alone with
// 0x41. The 0x01 command comes before the FIFO is loaded, and a length of 0 loads no command
// bytes.
TEST_F(Initiator, SelectLoadsTheFifoAndStartsSelection) {
    struct Case {
        uint16_t atn;
        uint16_t len;
        char detail;
        Writes want;
        const char* banner;
    } cases[] = {
        {'y',
         6,
         'y',
         {{REG_CMD, 0x01},
          {REG_FIFO, 0x80},
          {REG_FIFO, 0x30},
          {REG_FIFO, 0x31},
          {REG_FIFO, 0x32},
          {REG_FIFO, 0x33},
          {REG_FIFO, 0x34},
          {REG_FIFO, 0x35},
          {REG_CMD, 0x42}},
         "\nSelection with ATN ... "},
        {'n',
         2,
         'y',
         {{REG_CMD, 0x01}, {REG_FIFO, 0x30}, {REG_FIFO, 0x31}, {REG_CMD, 0x41}},
         "\nSelection without ATN ... "},
        {'x', 0, 'n', {{REG_CMD, 0x01}, {REG_CMD, 0x41}}, ""},
        {'y', 0, 'n', {{REG_CMD, 0x01}, {REG_FIFO, 0x80}, {REG_CMD, 0x42}}, ""},
    };
    for (const auto& c : cases) {
        ports().clear();
        parms.atn = c.atn;
        parms.detail = static_cast<uint16_t>(c.detail);
        // Set beforehand, so the 0 expected below proves that select clears an old error.
        scsi_error = 1;
        select(c.len);
        EXPECT_EQ(chip_log(), c.want) << char(c.atn) << c.len;
        EXPECT_EQ(take_output(), c.banner);
        EXPECT_EQ(scsi_error, 0);
    }
}

TEST_F(Initiator, DmaTransferProgramsTheChannelAndTheCounter) {
    parms.detail = 'y';
    dma_xfer_data(dmabyte, 0x1234, 'r');
    // The chip's counter and the DMA channel must be given the same length, here 0x1234 as 0x34
    // and 0x12. The start command 0x90 comes after the counter is loaded.
    EXPECT_EQ(chip_log(), (Writes{{REG_TCLO, 0x34}, {REG_TCMID, 0x12}, {REG_CMD, 0x90}}));
    EXPECT_EQ(writes_to(0x07), (Bytes{0x34, 0x12}));
    EXPECT_EQ(writes_to(0x0B), Bytes{0x47});
    EXPECT_EQ(take_output(), "\nData In ... ");
    ports().clear();
    dma_xfer_data(dmabyte + 8, 255, 'w');
    // The buffer starts at 0x20000, so 8 bytes further on the low address bytes are 0x08 and 0x00.
    EXPECT_EQ(writes_to(0x06), (Bytes{0x08, 0x00}));
    EXPECT_EQ(writes_to(0x0B), Bytes{0x4B});
    EXPECT_EQ(take_output(), "\nData Out ... ");
    EXPECT_EQ(chip->commands.back(), 0x90);
}

TEST_F(Initiator, DmaTransferStaysInsideTheDataBuffer) {
    // 40000 bytes (a length left by a large command received in target mode)
    // from the start of the buffer: only its 32768 bytes are programmed.
    dma_xfer_data(dmabyte, static_cast<int16_t>(40000), 'r');
    // 40000 arrives as a negative int16_t but counts as an unsigned length, and is then cut to
    // 32768, which is 0x8000.
    EXPECT_EQ(writes_to(0x07), (Bytes{0x00, 0x80}));
    EXPECT_EQ(chip_log(), (Writes{{REG_TCLO, 0x00}, {REG_TCMID, 0x80}, {REG_CMD, 0x90}}));
    ports().clear();
    // 0x7F00 + 0x200 would end at 0x8100, so only the 0x100 bytes up to the end of the buffer are
    // left to transfer.
    dma_xfer_data(dmabyte + 0x7F00, 0x200, 'r');
    EXPECT_EQ(writes_to(0x07), (Bytes{0x00, 0x01}));
}

// Programmed-I/O writes: the chunks and the phase each one waits in.  The
// fake answers each 0x10 with what the phase meant for it accepts (and what
// the other phases refuse), so a wrong phase shows as a failure.
TEST_F(Initiator, ProgrammedWriteChunks) {
    const FakeChip::Snapshot chunk{0x80, 0x10, 0, 0};  // 20 (and 7) accept, 21 refuses
    const FakeChip::Snapshot status{0x83, 0x10};       // 21 accepts, 7 and 20 refuse
    struct Case {
        int16_t count;
        uint32_t byte_count;
        std::vector<size_t> chunks;
    } cases[] = {
        {16, 16, {16}}, {17, 17, {16, 1}}, {32, 32, {16, 16}}, {0, 0, {0}}, {0, 512, {0}}, {20, 512, {16, 4}},
    };
    for (const auto& c : cases) {
        chip = &fake();
        // Every chunk but the last is answered with data out, because more data must follow it.
        // Writing k + 1 < size avoids an unsigned subtraction.
        for (size_t k = 0; k + 1 < c.chunks.size(); k++) chip->react(0x10, chunk);
        // The last chunk is followed by status only if the count completes byte_count. With 20 of
        // 512 the target still wants data, so the phase stays data out.
        chip->react(0x10, c.count == static_cast<int16_t>(c.byte_count) ? status : chunk);
        byte_count = c.byte_count;
        parms.detail = 'y';
        scsi_error = 0;
        take_output();
        nonDMA_xfer_data(dmabyte, c.count, 'w');
        SCOPED_TRACE(testing::Message() << c.count << " of " << c.byte_count);
        EXPECT_EQ(scsi_error, 0) << take_output();
        // FIFO bytes before each 0x10.
        std::vector<size_t> sizes;
        // Counts FIFO writes since the previous 0x10, which makes each entry of sizes the length
        // of one chunk. For 17 bytes that gives 16, then 1.
        size_t n = 0;
        for (auto [reg, value] : chip_writes()) {
            if (reg == REG_FIFO) n++;
            if (reg == REG_CMD) {
                EXPECT_EQ(value, 0x10);
                sizes.push_back(n);
                n = 0;
            }
        }
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(chip->fifo_written, benchtest::dma_bytes(0, static_cast<uint16_t>(c.count)));
    }
    // Reads the output of the last case. The take_output calls streamed into the assertions above
    // run only when an assertion fails, so they leave the text in place.
    EXPECT_NE(take_output().find("\nnon-DMA Data Out ... "), std::string::npos);
}

TEST_F(Initiator, ProgrammedWriteStopsAtAFailedChunkAndRefusesReads) {
    // Phase 1, data in, where data out is needed. 48 bytes would take three chunks, but the
    // sequence must end after the first 0x10.
    chip->react(0x10, {0x81, 0x10});
    byte_count = 48;
    nonDMA_xfer_data(dmabyte, 48, 'w');
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(chip->commands, Bytes{0x10});
    EXPECT_EQ(take_output().substr(0, 13), "ERROR isr(20)");

    ports().clear();
    scsi_error = 0;
    parms.detail = 'n';
    nonDMA_xfer_data(dmabyte, 48, 'r');
    // The refusal is printed even with detail off, and it comes before any port is touched.
    EXPECT_EQ(take_output(), "\nERROR! non-DMA Data In not supported !");
    EXPECT_EQ(scsi_error, 1);
    EXPECT_TRUE(ports().log().empty());
}

// Both steps send 0x01 ahead of their own command, and only cmdcomp announces itself when detail
// is on.
TEST_F(Initiator, StatusAndMessageSteps) {
    parms.detail = 'y';
    cmdcomp();
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x11}));
    EXPECT_EQ(take_output(), "\nStatus and Message ... ");
    chip->commands.clear();
    message();
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x12}));
    EXPECT_EQ(take_output(), "");
}

TEST_F(Initiator, MessageInServesSaveDataPointersAndDisconnect) {
    parms.detail = 'y';
    chip->react(0x10, {0x87, 0x08}, {0x02});
    chip->react(0x12, {0x87, 0x10});
    // Handles one message per call: 0x10 fetches it and 0x12 accepts it. The phase is still
    // message in afterwards, and the next message is left to another call.
    Message_In('r');
    EXPECT_EQ(chip->commands, (Bytes{0x10, 0x12}));
    EXPECT_EQ(take_output(), "\nMessage In ... complete ... Save Data Pointers\nclear ACK ...message accepted");
    EXPECT_EQ(scsi_error, 0);

    // Disconnect makes the same call go on: after the bus is released it sends 0x44, waits to be
    // reselected, reads the device number and ID message from the FIFO, and accepts with a second
    // 0x12.
    for (char rw : {'r', 'w'}) {
        chip = &fake();
        chip->react(0x10, {0x87, 0x08}, {0x04});
        chip->react(0x12, {0x80, 0x20});
        chip->react(0x44, {0x87, 0x0C}, {0x01, 0x80});
        // After the reselection the phase must match the direction: data in for a read, data out
        // for a write.
        chip->react(0x12, rw == 'r' ? FakeChip::Snapshot{0x81, 0x10} : FakeChip::Snapshot{0x80, 0x10});
        take_output();
        Message_In(rw);
        EXPECT_EQ(chip->commands, (Bytes{0x10, 0x12, 0x44, 0x12})) << rw;
        EXPECT_EQ(take_output(),
                  "\nMessage In ... complete ... Disconnect Message\nDisconnected\n"
                  "\nReSelected by device 01  ID Message = 80\nfunction complete")
            << rw;
        EXPECT_EQ(scsi_error, 0) << rw;
    }
}

TEST_F(Initiator, MessageInFailures) {
    // An unsupported message is reported and not accepted.
    parms.detail = 'n';
    chip->react(0x10, {0x87, 0x08}, {0x00});
    Message_In('r');
    EXPECT_EQ(take_output(), " ... received unsupported message = 00 hex");
    EXPECT_EQ(scsi_error, 1);
    // No 0x12 follows, so the unsupported message stays unaccepted.
    EXPECT_EQ(chip->commands, Bytes{0x10});

    // A failed reselection is not looked at before the data-phase wait.
    chip = &fake();
    chip->sticky_interrupt = true;
    chip->react(0x10, {0x87, 0x08}, {0x04});
    chip->react(0x12, {0x80, 0x20});
    // The ID byte is 0x00 here, against 0x80 in the successful reselection.
    chip->react(0x44, {0x87, 0x0C}, {0x01, 0x00});
    scsi_error = 0;
    Message_In('w');
    std::string out = take_output();
    EXPECT_NE(out.find("ERROR isr(10)\n"), std::string::npos);
    EXPECT_NE(out.find("ERROR isr(12)\n"), std::string::npos) << out;
    // The list ends at 0x44: the closing 0x12 of a good reselection is not sent.
    EXPECT_EQ(chip->commands, (Bytes{0x10, 0x12, 0x44}));
}

// A target for a whole command: reactions per command byte.
struct Step {
    // The command byte that triggers this answer.
    uint8_t command;
    // What the chip shows once the command has been given.
    FakeChip::Snapshot after;
    // Bytes the routine can then read from the FIFO, such as a message, or status followed by
    // message.
    Bytes fifo;
};

// Adds whole-command scripts to the fixture: play queues the target's answers in order, and the
// constants below are the steps that several tests share.
class Commands : public Initiator {
protected:
    void play(const std::vector<Step>& steps) {
        // Several answers may be queued for the same command byte; they are used up in the order
        // given, which the repeated 0x10 and 0x12 steps rely on.
        for (const auto& s : steps) chip->react(s.command, s.after, s.fifo);
    }
    const Step selected_data_in{0x42, {0x81, 0x18, 4}, {}};
    const Step selected_data_out{0x42, {0x80, 0x18, 4}, {}};
    // Ends in the status phase. Its status also carries bit 0x10, which the programmed-I/O answers
    // do not have.
    const Step dma_done{0x90, {0x93, 0x10}, {}};
    const Step good_status{0x11, {0x87, 0x08, 0, 2}, {0x00, 0x00}};
    const Step disconnected{0x12, {0x80, 0x20}, {}};
};

TEST_F(Commands, TestUnitReady) {
    play({{0x42, {0x83, 0x18, 4}, {}}, good_status, disconnected});
    parms.detail = 'n';
    tur();
    EXPECT_EQ(take_output(), "\nTest Unit Ready Command\n");
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x42, 0x01, 0x11, 0x01, 0x12}));
    // The message byte and six zeros: tur builds its own command block, so nothing of the
    // fixture's 0x30 pattern may appear.
    EXPECT_EQ(chip->fifo_written, (Bytes{0x80, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(scsi_error, 0);
    // Set after a successful command too, as well as after a failed one.
    EXPECT_EQ(pause_flag, 1);
    // An answer left over would mean that the routine stopped early or skipped a step.
    EXPECT_TRUE(chip->reactions.empty());
}

TEST_F(Commands, ReadWithDisconnectBeforeTheData) {
    play({{0x42, {0x87, 0x18, 4}, {}},   // message in after the command
          {0x10, {0x87, 0x08}, {0x02}},  // Save Data Pointers
          {0x12, {0x87, 0x10}, {}},
          {0x10, {0x87, 0x08}, {0x04}},  // Disconnect
          {0x12, {0x80, 0x20}, {}},
          {0x44, {0x87, 0x0C}, {0x00, 0x80}},  // reselected
          {0x12, {0x81, 0x10}, {}},            // data in
          dma_done,
          good_status,
          disconnected});
    DATA_DRIVER('r', 6, 1536);
    EXPECT_EQ(scsi_error, 0) << take_output();
    // Each message costs a 0x10 and a 0x12, and the data transfer 0x90 starts only after the
    // reselection has been accepted. The closing 0x01, 0x11, 0x01, 0x12 are the status and message
    // steps.
    EXPECT_EQ(chip->commands,
              (Bytes{0x01, 0x42, 0x10, 0x12, 0x10, 0x12, 0x44, 0x12, 0x90, 0x80, 0x01, 0x11, 0x01, 0x12}));
    EXPECT_EQ(writes_to(0x0B), Bytes{0x47});
    EXPECT_EQ(writes_to(0x07), (Bytes{0x00, 0x06}));
    EXPECT_EQ(pause_flag, 1);
}

TEST_F(Commands, WriteByDmaOrByProgrammedIo) {
    play({selected_data_out, {0x90, {0x93, 0x10}, {}}, good_status, disconnected});
    DATA_DRIVER('w', 6, 1536);
    EXPECT_EQ(scsi_error, 0) << take_output();
    EXPECT_EQ(writes_to(0x0B), Bytes{0x4B});

    chip = &fake();
    parms.DMA = 'n';
    // Must equal the count passed below. With a larger value the last chunk would wait for data
    // out instead of status.
    byte_count = 32;
    // 32 bytes go out as two chunks of 16, so 0x10 is answered twice: first data out, then status.
    play({selected_data_out, {0x10, {0x80, 0x10}, {}}, {0x10, {0x83, 0x10}, {}}, good_status, disconnected});
    DATA_DRIVER('w', 6, 32);
    EXPECT_EQ(scsi_error, 0) << take_output();
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x42, 0x10, 0x10, 0x01, 0x11, 0x01, 0x12}));
    EXPECT_TRUE(writes_to(0x0B).empty()) << "no DMA";

    // A read still moves by DMA.
    chip = &fake();
    // parms.DMA is still 'n' here, but it applies to writes only, because programmed reads are not
    // supported.
    play({selected_data_in, dma_done, good_status, disconnected});
    DATA_DRIVER('r', 10, 32);
    EXPECT_EQ(scsi_error, 0) << take_output();
    EXPECT_EQ(writes_to(0x0B), Bytes{0x47});
    // The message byte plus a ten-byte command.
    EXPECT_EQ(chip->fifo_written.size(), 11u);
}

TEST_F(Commands, SelectionTimeoutEndsTheSequence) {
    play({{0x42, {0x80, 0x20}, {}}});
    DATA_DRIVER('w', 6, 1536);
    EXPECT_EQ(take_output(), "Timeout\n\n\n\n");
    EXPECT_EQ(scsi_error, 1);
    // Neither data nor status steps may follow, since no target is connected.
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x42}));
    EXPECT_EQ(pause_flag, 1);
}

TEST_F(Commands, CheckConditionGoesOnToTheMessage) {
    // The first FIFO byte is the status, 0x02. It is reported but does not count as a sequence
    // error, so the message is still accepted.
    play({{0x42, {0x83, 0x18, 4}, {}}, {0x11, {0x87, 0x08, 0, 2}, {0x02, 0x00}}, disconnected});
    tur();
    EXPECT_EQ(scsi_error, 0);
    EXPECT_NE(take_output().find("status = 02 CHECK CONDITION"), std::string::npos);
    EXPECT_EQ(chip->commands.back(), 0x12);
}

TEST_F(Commands, RequestSenseAsksForEightBytes) {
    play({selected_data_in, dma_done, good_status, disconnected});
    rqsense(6);
    EXPECT_EQ(scsi_error, 0) << take_output();
    // The argument 6 is the length of the command block; the data length of 8 is fixed by rqsense
    // itself.
    EXPECT_EQ(writes_to(0x07), (Bytes{0x08, 0x00}));
    EXPECT_EQ(chip->commands, (Bytes{0x01, 0x42, 0x90, 0x80, 0x01, 0x11, 0x01, 0x12}));
}

// The command block itself travels by DMA. With ATN the message byte 0x80 is stored in front of
// it, which makes 7 bytes instead of 6, and the select commands are 0x42 and 0x41 with bit 0x80
// added. The last two answers show that data out is awaited only for 'w'.
TEST_F(Commands, DmaDeliveredCommand) {
    struct Case {
        uint16_t atn;
        char rw;
        Bytes cdb_bytes;
        uint8_t select_cmd;
        FakeChip::Snapshot selected;
    } cases[] = {
        {'y', 'w', {0x80, 0x0A, 0x12, 0x34, 0x56, 0x03, 0x9A}, 0xC2, {0x90, 0x18, 4, 0, 0}},
        {'y', 'r', {0x80, 0x08, 0x12, 0x34, 0x56, 0x03, 0x9A}, 0xC2, {0x91, 0x18, 4}},
        {'n', 'r', {0x08, 0x12, 0x34, 0x56, 0x03, 0x9A}, 0xC1, {0x91, 0x18, 4}},
        {'n', 'x', {0x0A, 0x12, 0x34, 0x56, 0x03, 0x9A}, 0xC1, {0x91, 0x18, 4}},  // not 'w': phase 15
    };
    for (const auto& c : cases) {
        chip = &fake();
        parms.atn = c.atn;
        scsi_error = 0;
        play({{c.select_cmd, c.selected, {}}, dma_done, good_status, disconnected});
        DMA_CDB(c.rw);
        SCOPED_TRACE(testing::Message() << char(c.atn) << c.rw);
        EXPECT_EQ(scsi_error, 0) << take_output();
        uint8_t n = static_cast<uint8_t>(c.cdb_bytes.size());
        Bytes sent;
        // Read back from the command buffer, since these bytes do not pass through the FIFO port.
        for (uint16_t k = 0; k < n; k++) sent.push_back(cdb[k]);
        EXPECT_EQ(sent, c.cdb_bytes);
        // The channel first for the CDB from cdb_buf, then for the data.
        EXPECT_EQ(writes_to(0x07), (Bytes{n, 0x00, 0x00, 0x06}));
        // The page register shows the two buffers in turn: 0x01 for the command block, then 0x02
        // for the data.
        EXPECT_EQ(writes_to(0x82), (Bytes{0x01, 0x02}));
        Writes all = chip_writes();
        // The first three writes show that the counter is loaded with the block's length before
        // the selection starts.
        Writes head(all.begin(), all.begin() + 3);
        EXPECT_EQ(head, (Writes{{REG_TCLO, n}, {REG_TCMID, 0x00}, {REG_CMD, c.select_cmd}})) << "no 0x01 first";
    }
}

TEST_F(Commands, DmaDeliveredCommandServesMessagesFirst) {
    play({{0xC2, {0x97, 0x18, 4}, {}},
          {0x10, {0x87, 0x08}, {0x02}},
          {0x12, {0x87, 0x10}, {}},
          {0x10, {0x87, 0x08}, {0x04}},
          {0x12, {0x80, 0x20}, {}},
          {0x44, {0x87, 0x0C}, {0x00, 0x80}},
          {0x12, {0x81, 0x10}, {}},
          dma_done,
          good_status,
          disconnected});
    DMA_CDB('r');
    EXPECT_EQ(scsi_error, 0) << take_output();
    // Unlike the programmed path, where 0x10 follows directly, each message fetch here is preceded
    // by 0x80 and 0x01. After the disconnect the reselection and data steps are the same as for
    // DATA_DRIVER.
    EXPECT_EQ(chip->commands, (Bytes{0xC2, 0x80, 0x01, 0x10, 0x12, 0x80, 0x01, 0x10, 0x12, 0x44, 0x12, 0x90, 0x80, 0x01,
                                     0x11, 0x01, 0x12}));
}

}  // namespace
