// The bus trace: a scripted sequence on the bus gives the lines an analyzer
// would show, and the decoders name what the bytes mean.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "emu/scsi/bus_trace.h"
#include "emu/scsi/scsi_bus.h"
#include "support/listed_endpoint.h"

namespace emu {
namespace {

using support::Side;

constexpr int INI = 7, TGT = 0;

// The tests play both target and initiator on a real bus while the trace watches. Each expected
// line is noted with its time as the events are made, and the two lists are compared whole at the
// end, so an extra or missing line fails as well. The callback's lines is declared before trace
// and therefore outlives it.
class TraceTest : public ::testing::Test {
protected:
    Scheduler sched;
    ScsiBus bus{sched};
    std::vector<std::string> lines;
    BusTrace trace{[this](const std::string& l) { lines.push_back(l); }};
    std::vector<std::string> expected;

    void SetUp() override { bus.set_observer(&trace); }
    // Uses the trace's own stamp format; the TraceFile tests below hold that format against
    // printf.
    void expect(Nanos t, const std::string& text) { expected.push_back(BusTrace::stamp(t, text)); }

    // The target, connected, runs one phase: REQ, the initiator takes it.
    // Returns the time the phase began.
    Nanos phase(Phase p, std::vector<uint8_t> target_sends, size_t target_takes = 0, size_t bad = SIZE_MAX,
                Offer tgt_extra = {}, Offer ini_extra = {}) {
        // Replaces all the target drove before, so the phase lines change here, with BSY kept on.
        // Consecutive calls with the same phase do not make a new phase on the bus, which is why
        // the tests put another phase between two alike.
        bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | phase_signals(p)), 0});
        Side t, i;
        t.out = std::move(target_sends);
        t.room = target_takes;
        t.bad = bad;
        t.extra = tgt_extra;
        // More than any phase here sends, so the target's byte count decides the length.
        i.room = 4096;
        i.extra = ini_extra;
        // A nonzero target_takes makes this an out phase: the bytes come from pending_out_, the
        // bad parity index goes to the initiator's side, and the target sends nothing.
        if (target_takes) {
            i.out = std::vector<uint8_t>(pending_out_);
            i.bad = bad;
            t.out.clear();
        }
        // No simulated time has passed since the lines were driven, so this is also the time the
        // trace stamps on the phase.
        const Nanos start = sched.now();
        bus.request(TGT, &t);
        bus.acknowledge(INI, &i);
        // Gives the transfer 10 ms of simulated time to finish before t and i, whose addresses
        // were handed to the bus, go out of scope.
        sched.run_until(sched.now() + 10'000'000);
        return start;
    }
    // The bytes for an out phase, since phase() is told just their number for that direction.
    std::vector<uint8_t> pending_out_;
    Nanos out_phase(Phase p, std::vector<uint8_t> initiator_sends) {
        pending_out_ = std::move(initiator_sends);
        // The size selects the direction in phase(), so initiator_sends must not be empty.
        return phase(p, {}, pending_out_.size());
    }
};

TEST_F(TraceTest, ReadCommandFromArbitrationToBusFree) {
    // Arbitration and selection with ATN, by the book.
    bool won = false;
    // Winning leaves BSY and SEL on for the initiator, which is why the selection below releases
    // them without having asserted them.
    bus.arbitrate(INI, [&] { won = true; });
    sched.run_until(1'000'000);
    ASSERT_TRUE(won);
    expect(timing::BUS_FREE, "ARBITRATION  ID 7");
    expect(timing::BUS_FREE + timing::ARBITRATION, "ARBITRATION WON  ID 7");
    // ATN and both IDs have to be on the bus before BSY drops, because the trace reads the
    // selection at that moment.
    bus.assert_signals(INI, sig::ATN);
    bus.drive_data(INI, id_bit(INI) | id_bit(TGT));
    bus.release_signals(INI, sig::BSY);
    expect(sched.now(), "SELECTION WITH ATN  7 -> 0");
    sched.advance(1000);
    // The target's BSY comes on before SEL goes off; with both off the trace would see a free bus.
    bus.assert_signals(TGT, sig::BSY);
    bus.release_signals(INI, sig::SEL);
    bus.release_data(INI);

    Nanos t = out_phase(Phase::MessageOut, {0xC0});
    expect(t, "MESSAGE OUT  C0  IDENTIFY LUN 0, disconnect allowed  [ATN dropped]");
    // The phase's line is still open after its bytes have moved, so dropping ATN here adds the
    // mark to the line expected above.
    bus.release_signals(INI, sig::ATN);
    // The address is 0x000100 = 256 and the length 3 blocks, matching the 1536 bytes (3 * 512)
    // sent next.
    t = out_phase(Phase::Command, {0x08, 0x00, 0x01, 0x00, 0x03, 0x00});
    expect(t, "COMMAND  08 00 01 00 03 00  READ(6) LUN 0 LBA 256 (0x100) blocks 3 control 00");
    std::vector<uint8_t> data(1536);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k);
    t = phase(Phase::DataIn, data);
    // The line shows the first 16 bytes and stands for the rest with dots.
    expect(t, "DATA IN  1536 bytes  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ...");
    t = phase(Phase::Status, {0x02});
    expect(t, "STATUS  02  CHECK CONDITION");
    t = phase(Phase::MessageIn, {0x00});
    expect(t, "MESSAGE IN  00  COMMAND COMPLETE");
    // Going free closes the status of the last phase too, so its line is out without a flush().
    bus.release(TGT);
    expect(sched.now(), "BUS FREE");
    EXPECT_EQ(lines, expected);
}

TEST_F(TraceTest, SenseDataSdtrRejectAndReset) {
    // BSY alone is enough to begin with: the trace decodes phases without having seen a selection.
    bus.drive(TGT, BusLines{sig::BSY, 0});
    // Two messages in one phase: 80 is IDENTIFY, and 01 03 01 32 0F is SDTR with factor 0x32 = 50,
    // at 4 ns a step 200 ns, and offset 15.
    Nanos t = out_phase(Phase::MessageOut, {0x80, 0x01, 0x03, 0x01, 0x32, 0x0F});
    expect(t,
           "MESSAGE OUT  80 01 03 01 32 0F  IDENTIFY LUN 0, no disconnect; SDTR period factor 50 (200 ns) "
           "offset 15");
    t = phase(Phase::MessageIn, {0x01, 0x03, 0x01, 0x19, 0x00});
    expect(t, "MESSAGE IN  01 03 01 19 00  SDTR period factor 25 (100 ns) offset 0 (asynchronous)");
    // This command is what makes the trace read the following data as sense.
    t = out_phase(Phase::Command, {0x03, 0x00, 0x00, 0x00, 0xFF, 0x00});
    expect(t, "COMMAND  03 00 00 00 FF 00  REQUEST SENSE LUN 0 allocation length 255 control 00");
    // Sense data arrives in two chunks of one phase (8 bytes, then the rest).
    std::vector<uint8_t> sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0};
    // IO without CD or MSG is the data-in phase. It is driven once, outside the loop, so both
    // chunks belong to one phase and give one line with the time of the first.
    bus.drive(TGT, BusLines{static_cast<uint16_t>(sig::BSY | sig::IO), 0});
    t = sched.now();
    for (size_t part : {size_t{8}, size_t{10}}) {
        Side tg, in;
        // Takes the first part off the front, so the second pass finds the remaining 10 bytes;
        // sense is empty afterwards.
        tg.out.assign(sense.begin(), sense.begin() + part);
        sense.erase(sense.begin(), sense.begin() + part);
        in.room = part;
        bus.request(TGT, &tg);
        bus.acknowledge(INI, &in);
        sched.run_until(sched.now() + 1'000'000);
    }
    // The key is the low half of byte 2, from the first chunk. ASC and ASCQ are bytes 12 and 13,
    // which arrive as bytes 4 and 5 of the second, so the decoder needs the chunks joined.
    expect(t,
           "DATA IN  18 bytes  70 00 05 00 00 00 00 0A 00 00 00 00 20 00 00 00 ...  sense: key 5 ILLEGAL "
           "REQUEST, ASC/ASCQ 20/00");
    t = phase(Phase::MessageIn, {0x02, 0x04});
    expect(t, "MESSAGE IN  02 04  SAVE DATA POINTER; DISCONNECT");
    bus.pulse_reset(INI);
    expect(sched.now(), "RESET");
    // Runs past the end of the reset pulse; the release of RST must add no line of its own.
    sched.run_until(sched.now() + timing::RESET_HOLD);
    trace.flush();
    EXPECT_EQ(lines, expected);
}

TEST_F(TraceTest, SynchronousBadParityLossesAndUnansweredSelection) {
    bus.drive(TGT, BusLines{sig::BSY, 0});
    Offer tgt, ini;
    tgt.sync_period = 200;
    tgt.sync_offset = 8;
    ini.sync_period = 200;
    ini.sync_offset = 8;
    // Both sides offer the same period and offset, which makes the transfer synchronous, and byte
    // 3 goes out with bad parity.
    Nanos t = phase(Phase::DataIn, std::vector<uint8_t>(32, 0x5A), 0, 3, tgt, ini);
    expect(t,
           "DATA IN  32 bytes  5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A 5A ...  [synchronous]  [bad parity "
           "at byte 3]");
    // Ends the data phase, so that the next one gets its own line and its own marks.
    t = phase(Phase::MessageIn, {0x02});
    expect(t, "MESSAGE IN  02  SAVE DATA POINTER");
    tgt.sync_period = 100;  // faster than the receiver is set for
    t = phase(Phase::DataIn, {1, 2, 3}, 0, SIZE_MAX, tgt, ini);
    // Three bytes have two intervals between them, and the two bytes that follow too soon are the
    // ones counted.
    expect(t, "DATA IN  3 bytes  01 02 03  [synchronous]  [2 mis-latched]");
    bus.release(TGT);
    expect(sched.now(), "BUS FREE");

    // A selection nobody answers (no arbitration seen: IDs as they are).
    bus.drive(INI, BusLines{sig::SEL, static_cast<uint8_t>(id_bit(INI) | id_bit(3))});
    // ID bits 0x80 | 0x08 = 0x88. Without an arbitration the trace cannot tell which ID is
    // selecting, so it shows no arrow.
    expect(sched.now(), "SELECTION WITHOUT ATN  IDs 88");
    sched.advance(250'000'000);
    // One release gives two lines with the same time: the selection's outcome, then the free bus.
    bus.release(INI);
    expect(sched.now(), "SELECTION NOT ANSWERED");
    expect(sched.now(), "BUS FREE");
    EXPECT_EQ(lines, expected);
}

// A phase that repeats an earlier one's bytes shows what it is itself: its
// notes, marks and the command it follows, also after more different phases
// of its kind than the trace keeps texts for.
TEST_F(TraceTest, RepeatedPhasesKeepTheirOwnNotesMarksAndSense) {
    bus.drive(TGT, BusLines{sig::BSY, 0});
    Nanos t = phase(Phase::MessageIn, {0x00});
    bus.assert_signals(INI, sig::ATN);
    expect(t, "MESSAGE IN  00  COMMAND COMPLETE  [ATN raised]");
    t = out_phase(Phase::MessageOut, {0xC0});
    bus.release_signals(INI, sig::ATN);
    expect(t, "MESSAGE OUT  C0  IDENTIFY LUN 0, disconnect allowed  [ATN dropped]");
    t = phase(Phase::MessageIn, {0x00});
    expect(t, "MESSAGE IN  00  COMMAND COMPLETE");
    t = out_phase(Phase::MessageOut, {0xC0});
    expect(t, "MESSAGE OUT  C0  IDENTIFY LUN 0, disconnect allowed");

    const std::vector<uint8_t> sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00};
    const std::string sense_hex = "70 00 05 00 00 00 00 0A 00 00 00 00 20 00";
    t = out_phase(Phase::Command, {0x00, 0, 0, 0, 0, 0});
    expect(t, "COMMAND  00 00 00 00 00 00  TEST UNIT READY LUN 0 control 00");
    t = phase(Phase::DataIn, sense);
    expect(t, "DATA IN  14 bytes  " + sense_hex);
    t = out_phase(Phase::Command, {0x03, 0, 0, 0, 14, 0});
    expect(t, "COMMAND  03 00 00 00 0E 00  REQUEST SENSE LUN 0 allocation length 14 control 00");
    t = phase(Phase::DataIn, sense);
    expect(t, "DATA IN  14 bytes  " + sense_hex + "  sense: key 5 ILLEGAL REQUEST, ASC/ASCQ 20/00");
    t = phase(Phase::Status, {0x00});
    expect(t, "STATUS  00  GOOD");
    t = phase(Phase::DataIn, sense, 0, 3);
    expect(t, "DATA IN  14 bytes  " + sense_hex +
                  "  sense: key 5 ILLEGAL REQUEST, ASC/ASCQ 20/00  [bad parity at byte 3]");
    t = phase(Phase::Status, {0x02});
    expect(t, "STATUS  02  CHECK CONDITION");

    // More different messages than are kept, each between two of the same.
    for (uint8_t k = 0; k < 6; ++k) {
        t = phase(Phase::MessageIn, {0x01, 0x03, 0x01, static_cast<uint8_t>(25 + k), 0x08});
        expect(t, "MESSAGE IN  01 03 01 " + hex_bytes(std::vector<uint8_t>{static_cast<uint8_t>(25 + k)}.data(), 1) +
                      " 08  SDTR period factor " + std::to_string(25 + k) + " (" + std::to_string(4 * (25 + k)) +
                      " ns) offset 8");
        t = phase(Phase::Status, {0x00});
        expect(t, "STATUS  00  GOOD");
        t = phase(Phase::MessageIn, {0x02, 0x04});
        expect(t, "MESSAGE IN  02 04  SAVE DATA POINTER; DISCONNECT");
        t = phase(Phase::Status, {0x00});
        expect(t, "STATUS  00  GOOD");
    }
    t = phase(Phase::MessageIn, {0x00});
    expect(t, "MESSAGE IN  00  COMMAND COMPLETE");
    trace.flush();
    EXPECT_EQ(lines, expected);
}

// The rows cover the odd spots of the formats. A length of 0 in WRITE(6) means 256 blocks, while
// the 10-byte commands take the count as it stands. The LUN is the top three bits of byte 1, so
// 0x20 gives 1 and 0xE0 gives 7. An unknown opcode shows its group, 0x5F >> 5 = 2. Too few bytes
// leave just the name and a note, and surplus bytes are counted at the end.
TEST(TraceDecode, Cdbs) {
    struct Case {
        std::vector<uint8_t> cdb;
        const char* text;
    } cases[] = {
        {{0x00, 0, 0, 0, 0, 0}, "TEST UNIT READY LUN 0 control 00"},
        {{0x0A, 0x12, 0x34, 0x56, 0x00, 0x9A}, "WRITE(6) LUN 0 LBA 1193046 (0x123456) blocks 256 control 9A"},
        {{0x28, 0x20, 0, 0, 1, 0, 0, 0x01, 0x00, 0x00}, "READ(10) LUN 1 LBA 256 (0x100) blocks 256 control 00"},
        {{0x2A, 0, 0, 0, 0, 0, 0, 0, 0}, "WRITE(10) (short CDB: 9 of 10 bytes)"},
        {{0x12, 0, 0, 0, 36, 0}, "INQUIRY LUN 0 allocation length 36 control 00"},
        {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "READ CAPACITY(10) LUN 0 control 00"},
        {{0x5F, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, "opcode 5F (group 2) LUN 0 control 01"},
        {{0x08, 0, 0, 0, 1, 0, 0xEE}, "READ(6) LUN 0 LBA 0 (0x0) blocks 1 control 00 (+1 bytes)"},
        {{0x2A, 0xE0, 0xDE, 0xAD, 0xBE, 0xEF, 0, 0xFF, 0xFF, 0xFF},
         "WRITE(10) LUN 7 LBA 3735928559 (0xDEADBEEF) blocks 65535 control FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_cdb(c.cdb.data(), c.cdb.size()), c.text);
        std::string line = "COMMAND  ";  // onto a line already begun
        append_cdb(line, c.cdb.data(), c.cdb.size());
        EXPECT_EQ(line, std::string("COMMAND  ") + c.text);
    }
}

// Checks that the separators stand between bytes and not after the last one, in a text of 65 * 3 -
// 1 = 194 characters. A length of 0 gives an empty text.
TEST(TraceDecode, HexBytesPastSixtyFourBytes) {
    const std::vector<uint8_t> bytes(65, 0xAB);
    std::string expected = "AB";
    for (int i = 1; i < 65; ++i) expected += " AB";
    EXPECT_EQ(hex_bytes(bytes.data(), bytes.size()), expected);
    EXPECT_EQ(hex_bytes(bytes.data(), 0), "");
}

// Rows with several messages are joined by "; ". An extended message announces its length: 01 03
// 01 32 promises three bytes but brings two, so it is incomplete. 0xC3 is IDENTIFY (0x80) with the
// disconnect bit (0x40) and LUN 3, and factor 255 gives 255 * 4 = 1020 ns.
TEST(TraceDecode, MessagesStatusAndSense) {
    struct Case {
        std::vector<uint8_t> bytes;
        const char* text;
    } cases[] = {
        {{0xC3}, "IDENTIFY LUN 3, disconnect allowed"},
        {{0x07}, "MESSAGE REJECT"},
        {{0x0C, 0x06}, "BUS DEVICE RESET; ABORT"},
        {{0x01, 0x03, 0x01, 0x32}, "EXTENDED MESSAGE code 01 length 3 (incomplete)"},
        {{0x01, 0x02, 0x03, 0x01}, "WDTR width 16 bits"},
        {{0x01}, "EXTENDED MESSAGE (incomplete)"},
        {{0x23, 0x05}, "TWO-BYTE MESSAGE 23 05"},
        {{0x1F}, "MESSAGE 1F (unknown)"},
        {{0x01, 0x03, 0x01, 0xFF, 0x0F}, "SDTR period factor 255 (1020 ns) offset 15"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_messages(c.bytes.data(), c.bytes.size()), c.text);
        std::string line = "MESSAGE IN  ";  // no separator before the first message
        append_messages(line, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(line, std::string("MESSAGE IN  ") + c.text);
    }
    EXPECT_EQ(describe_status(0x00), "GOOD");
    EXPECT_EQ(describe_status(0x08), "BUSY");
    EXPECT_EQ(describe_status(0x28), "QUEUE FULL");
    EXPECT_EQ(describe_status(0x7E), "status 7E (reserved)");
    // One sense block read at three lengths: 14 bytes reach ASC/ASCQ at 12 and 13, 8 bytes reach
    // just the key in byte 2, and 2 bytes not even that.
    const uint8_t sense[14] = {0x70, 0, 0x06, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0x29, 0x00};
    EXPECT_EQ(describe_sense(sense, 14), "key 6 UNIT ATTENTION, ASC/ASCQ 29/00");
    EXPECT_EQ(describe_sense(sense, 8), "key 6 UNIT ATTENTION");
    EXPECT_EQ(describe_sense(sense, 2), "sense too short");
}

// A data phase's line with each of the marks its chunks can leave.
TEST(TraceFile, DataPhaseMarks) {
    struct Case {
        Phase phase;
        size_t n;
        bool synchronous, aborted;
        size_t lost, mislatched, bad_parity;
        const char* text;
        bool no_buffer = false;  // a chunk cut short before a byte moved comes without one
    };
    const Case cases[] = {
        {Phase::DataOut, 2, false, false, 0, 0, SIZE_MAX, "DATA OUT  2 bytes  00 01"},
        {Phase::DataOut, 17, false, false, 0, 0, SIZE_MAX,
         "DATA OUT  17 bytes  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ..."},
        {Phase::DataIn, 16, true, true, 0, 0, SIZE_MAX,
         "DATA IN  16 bytes  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  [synchronous]  [cut short]"},
        {Phase::DataIn, 1, true, false, 3, 0, SIZE_MAX,
         "DATA IN  1 bytes  00  [synchronous]  [3 lost by the receiver]"},
        {Phase::DataOut, 300, false, true, 0, 0, 7,
         "DATA OUT  300 bytes  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ...  [bad parity at byte 7]  [cut short]"},
        {Phase::DataIn, 0, false, true, 0, 0, SIZE_MAX, "DATA IN  no bytes  [cut short]", true},
    };
    uint8_t data[300];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i);
    for (const Case& c : cases) {
        std::vector<std::string> lines;
        BusTrace trace([&lines](const std::string& l) { lines.push_back(l); });
        TransferResult r;
        r.phase = c.phase;
        r.synchronous = c.synchronous;
        r.aborted = c.aborted;
        r.lost = c.lost;
        r.mislatched = c.mislatched;
        r.started = 5'000;
        trace.chunk(r, c.no_buffer ? nullptr : data, c.n, c.bad_parity);
        trace.flush();
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0], BusTrace::stamp(5'000, c.text));
    }
}

TEST(TraceFile, TimeStampsInMicrosecondsWithThreeDecimals) {
    for (Nanos t : {Nanos{0}, Nanos{1}, Nanos{999}, Nanos{1000}, Nanos{12'400}, Nanos{402'000'000}, Nanos{9'999},
                    Nanos{10'000'000}, Nanos{1'234'567'890}, Nanos{99'999'999'999}, Nanos{100'000'000'000},
                    Nanos{123'456'789'012'345}}) {
        char want[64];
        std::snprintf(want, sizeof want, "%12.3f us  x", static_cast<double>(t) / 1000.0);
        EXPECT_EQ(BusTrace::stamp(t, "x"), want) << t;
    }
}

// Through the buffered writer each stamp is made from the one before when
// they share their upper columns: each still reads as printf has it.
TEST(TraceFile, StampsInARowAcrossTheirColumns) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const Nanos times[] = {0,
                           99'999,
                           100'000,
                           100'050,
                           100'999,
                           101'000,
                           5'000,
                           199'999'999,
                           12'345'678'901,
                           12'345'699'000,
                           12'345'678'901,
                           99'999'999'999,
                           100'000'000'000,
                           100'000'050'000,
                           100'000'000'000,
                           1'000,
                           1'050,
                           123'456'789'012'345,
                           123'456'789'099'999,
                           123'456'789'100'000,
                           99'999'999'999'999,
                           99'999'999'950'001,
                           100'000'000'000'000,
                           100'000'000'012'345};
    std::string want;
    {
        BufferedFileWriter out(::fileno(f), false);
        BusTrace trace(out);
        for (Nanos t : times) {
            trace.note(t, "x");
            char line[64];
            std::snprintf(line, sizeof line, "%12.3f us  x\n", static_cast<double>(t) / 1000.0);
            want += line;
        }
    }
    std::rewind(f);
    char buf[4096] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), want);
    std::fclose(f);
}

// The trace writes straight to a FILE* here. The block destroys it before the file is read, and
// the reset at time 0 shows the stamp padded to 12 columns.
TEST(TraceFile, WritesOneLinePerEvent) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        Scheduler sched;
        ScsiBus bus(sched);
        BusTrace trace(f);
        bus.set_observer(&trace);
        bus.pulse_reset(7);
    }
    std::rewind(f);
    char buf[128] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    EXPECT_EQ(std::string(buf), "       0.000 us  RESET\n");
    std::fclose(f);
}

TEST(TraceFile, ThroughABufferedWriterTheSameLines) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        // Declared first so that it is destroyed last and writes out what the trace put into it
        // before the file is read back.
        BufferedFileWriter out(::fileno(f), false);
        Scheduler sched;
        ScsiBus bus(sched);
        BusTrace trace(out);
        bus.set_observer(&trace);
        sched.advance(12'345);
        bus.pulse_reset(7);
        // No time passes after the reset, so both lines carry 12.345 us, in the order they were
        // made.
        trace.note(sched.now(), "host 6: 1 tur: GOOD: pass");
    }
    std::rewind(f);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), "      12.345 us  RESET\n      12.345 us  host 6: 1 tur: GOOD: pass\n");
    std::fclose(f);
}

// A trace that records only its own devices' exchanges (a copy on a shared
// bus): another pair's exchange leaves no line, however much of it the
// lines show, a reset shows always; an exchange one of its devices takes
// part in shows in full, from the other side's arbitration on.
TEST_F(TraceTest, OnlyItsOwnDevicesExchangesWhenTold) {
    auto exchange = [this] {
        bool won = false;
        bus.arbitrate(INI, [&] { won = true; });
        sched.run_until(sched.now() + 1'000'000);
        ASSERT_TRUE(won);
        bus.assert_signals(INI, sig::ATN);
        bus.drive_data(INI, id_bit(INI) | id_bit(TGT));
        bus.release_signals(INI, sig::BSY);
        sched.advance(1000);
        bus.assert_signals(TGT, sig::BSY);
        bus.release_signals(INI, sig::SEL);
        bus.release_data(INI);
        out_phase(Phase::MessageOut, {0x80});
        bus.release_signals(INI, sig::ATN);
        out_phase(Phase::Command, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        phase(Phase::Status, {0x00});
        phase(Phase::MessageIn, {0x00});
        bus.release(TGT);
        sched.run_until(sched.now() + 1'000'000);
        trace.flush();
    };
    exchange();
    const std::vector<std::string> everything = lines;
    ASSERT_EQ(everything.size(), 8u);  // arbitration, won, selection, four phases, bus free

    for (const uint8_t ours : {id_bit(TGT), id_bit(INI)}) {
        lines.clear();
        trace.set_local_ids([ours] { return ours; });
        exchange();
        ASSERT_EQ(lines.size(), everything.size()) << int(ours);
        for (size_t k = 0; k < lines.size(); ++k)
            EXPECT_EQ(lines[k].substr(lines[k].find("us  ")), everything[k].substr(everything[k].find("us  ")));
    }

    lines.clear();
    trace.set_local_ids([] { return id_bit(3); });  // a bystander at ID 3
    exchange();
    EXPECT_TRUE(lines.empty()) << lines.front();
    bus.pulse_reset(INI);
    sched.run_until(sched.now() + timing::RESET_HOLD);
    trace.flush();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("RESET"), std::string::npos);
}

}  // namespace
}  // namespace emu
