// The disk as a target on the bus, driven by a small scripted initiator:
// commands end to end, disconnect and reselection, SDTR and synchronous
// data, messages, resets and the knobs that make the disk misbehave.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/scsi/scsi_bus.h"
#include "emu/devices/disk/scsi_disk.h"
#include "support/scripted_initiator.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;
// The tests use this bus ID to look up what the disk keeps for the initiator, through agreement()
// and sense(), and reset_bus() pulses reset under it. It has to be the ID the scripted initiator
// selects with, or those lookups would ask about a different initiator.
constexpr int INI = 7;

using Initiator = support::ScriptedInitiator;

// Builds a six-byte read command, which has room for only 21 bits of block address: the top five
// share byte 1, and higher bits are dropped silently. LBA 256 becomes 00 01 00 in bytes 1 to 3. A
// count of 0 would mean 256 blocks in this command form.
Bytes read6(uint32_t lba, uint8_t blocks) {
    return {0x08,
            static_cast<uint8_t>((lba >> 16) & 0x1F),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            blocks,
            0};
}
// The six-byte write has the same layout as the read, so only the opcode is replaced.
Bytes write6(uint32_t lba, uint8_t blocks) {
    Bytes c = read6(lba, blocks);
    c[0] = 0x0A;
    return c;
}
// TEST UNIT READY is six zero bytes and moves no data, so its log goes straight from CMD to ST.
const Bytes TUR = {0, 0, 0, 0, 0, 0};
// A synchronous transfer request: extended message, three bytes long, code 1, then the period
// factor and the offset. The factor counts in 4 ns steps, so 50 asks for 200 ns per byte, with at
// most 8 bytes outstanding.
const Bytes SDTR_50_8 = {0x01, 0x03, 0x01, 50, 8};

// The step of 5 is odd, so the values pass through all 256 bytes before they repeat, and a lost or
// doubled byte shifts everything after it. Seed 0x10 gives 10 15 1A 1F and so on, wrapping at 256.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(seed + k * 5);
    return v;
}

// Fixture with one disk and one scripted initiator on a bus that runs in simulated time. Bus and
// scheduler are declared before the disk and the initiator that use them, so they are built first
// and destroyed last.
class DiskOnBus : public ::testing::Test {
protected:
    Scheduler sched;
    ScsiBus bus{sched};
    std::unique_ptr<ScsiDisk> disk;
    Initiator ini{bus};

    // Replaces the disk with a new one, so agreements, sense and parked commands do not carry
    // over. The old disk is destroyed first; otherwise make_unique would build the new one while
    // the old was still on the bus, for a moment giving two targets.
    void make(const DiskConfig& c = {}) {
        disk.reset();
        disk = std::make_unique<ScsiDisk>(bus, c, nullptr);
    }
    void SetUp() override { make(); }
    // Advances simulated time, not real time; the default of 50'000'000 ns is 50 ms.
    void run(Nanos d = 50'000'000) { sched.run_until(sched.now() + d); }
    // One command from selection to the end (or as far as it gets).
    void command(int identify, Bytes cdb, Bytes extra = {}, Bytes out = {}, int target = 0) {
        // The log and the received bytes start afresh with each command, which the tests that
        // issue several in a row depend on. The identify value is the IDENTIFY byte, or -1 to
        // select without one.
        ini.start(target, identify, std::move(cdb), std::move(extra), std::move(out));
        run();
    }
    // Reads the medium directly, without using the bus, so a test can tell what was stored from
    // what was transferred. The factor 512 ties it to disks with 512-byte blocks.
    Bytes on_medium(uint64_t lba, size_t n) {
        Bytes b(n);
        EXPECT_TRUE(disk->medium().read(lba * 512, b.data(), n));
        return b;
    }
    // Runs for twice the hold time so that the end of the reset pulse is processed too, before a
    // test looks at the bus or starts another command.
    void reset_bus() {
        bus.pulse_reset(INI);
        run(timing::RESET_HOLD * 2);
    }
};

TEST_F(DiskOnBus, WriteThenReadReturnsTheDataWithOrWithoutIdentify) {
    const Bytes data = pattern(1536, 0x10);
    // IDENTIFY 0x80 has bit 6 clear, so the disk may not disconnect and the whole command runs in
    // one connection. 0xC0 in other tests sets that bit.
    command(0x80, write6(256, 3), {}, data);
    EXPECT_EQ(ini.log, "MO CMD DO ST MI FREE");
    EXPECT_EQ(ini.status, Bytes{0x00});
    EXPECT_EQ(ini.msg_in, Bytes{0x00});
    EXPECT_EQ(on_medium(256, 1536), data);

    command(0x80, read6(256, 3));
    EXPECT_EQ(ini.log, "MO CMD DI ST MI FREE");
    EXPECT_EQ(ini.data_in, data);
    EXPECT_FALSE(ini.data_chunks.at(0).synchronous);

    command(-1, read6(256, 3));  // selection without ATN
    EXPECT_EQ(ini.log, "CMD DI ST MI FREE");
    EXPECT_EQ(ini.data_in, data);

    // A ten-byte read, with the LBA in bytes 2 to 5 (0x00123456) and the block count in bytes 7
    // and 8.
    command(0x80, {0x28, 0, 0, 0x12, 0x34, 0x56, 0, 0, 1, 0});
    EXPECT_EQ(ini.log, "MO CMD DI ST MI FREE");
    EXPECT_EQ(ini.data_in, Bytes(512, 0));  // never written
}

TEST_F(DiskOnBus, CheckConditionSkipsTheDataAndRequestSenseExplainsIt) {
    command(0x80, {0x28, 0, 0, 0x40, 0, 0, 0, 0, 1, 0});  // LBA 0x400000: off the disk
    EXPECT_EQ(ini.log, "MO CMD ST MI FREE");
    EXPECT_EQ(ini.status, Bytes{0x02});
    // REQUEST SENSE offers room for 255 bytes, but the disk sends only the 18 it has.
    command(0x80, {0x03, 0, 0, 0, 255, 0});
    EXPECT_EQ(ini.log, "MO CMD DI ST MI FREE");
    ASSERT_EQ(ini.data_in.size(), 18u);
    // Byte 2 holds the sense key, 5 for ILLEGAL REQUEST, and byte 12 the additional code, 0x21 for
    // a block address out of range.
    EXPECT_EQ(ini.data_in[2], 0x05);
    EXPECT_EQ(ini.data_in[12], 0x21);
    EXPECT_EQ(ini.status, Bytes{0x00});
}

TEST_F(DiskOnBus, DisconnectsWhenAllowedAndReselectsAfterTheDelay) {
    DiskConfig c;
    c.reselect_delay = 2'000'000;
    make(c);
    const Bytes data = pattern(1536, 0x50);
    command(0xC0, write6(256, 3), {}, data);
    EXPECT_EQ(ini.log, "MO CMD MI FREE RESEL MI DO ST MI FREE");
    // The first message phase carries SAVE DATA POINTER (02) and DISCONNECT (04) together, which
    // is why the log shows a single MI before FREE. After reselection come the disk's own IDENTIFY
    // (80) and, at the end, COMMAND COMPLETE (00).
    EXPECT_EQ(ini.msg_in, (Bytes{0x02, 0x04, 0x80, 0x00}));
    EXPECT_EQ(on_medium(256, 1536), data);

    command(0xC0, read6(256, 3));
    EXPECT_EQ(ini.log, "MO CMD MI FREE RESEL MI DI ST MI FREE");
    EXPECT_EQ(ini.data_in, data);
}

TEST_F(DiskOnBus, ReselectionWaitsTheConfiguredDelay) {
    DiskConfig c;
    c.reselect_delay = 3'000'000;
    make(c);
    ini.start(0, 0xC0, read6(256, 1));
    while (ini.log.find("FREE") == std::string::npos && sched.next_due() != NEVER) sched.run_until(sched.next_due());
    // This is read at the first FREE, between disconnect and reselection. The loop steps from
    // event to event to stop there, since command() would run on to the second FREE at the end of
    // the command.
    const Nanos disconnected = ini.freed_at;
    run();
    ASSERT_EQ(ini.log, "MO CMD MI FREE RESEL MI DI ST MI FREE");
    // The configured delay is a lower bound. The 100 µs above it leaves room for the disk to win
    // the bus and reselect.
    EXPECT_GE(ini.reselected_at - disconnected, 3'000'000u);
    EXPECT_LT(ini.reselected_at - disconnected, 3'100'000u);
}

TEST_F(DiskOnBus, DisconnectPolicyDecidesAndOnlyReadsAndWritesDisconnect) {
    struct Case {
        DisconnectPolicy policy;
        int identify;
        Bytes cdb;
        bool disconnects;
    };
    // With honour, bit 6 of IDENTIFY decides; never overrides a set bit, and always overrides a
    // clear bit or a missing IDENTIFY. The 0x03 row shows that moving data is not enough to
    // disconnect, as REQUEST SENSE returns 18 bytes but stays connected.
    const std::vector<Case> cases = {
        {DisconnectPolicy::honour, 0x80, read6(256, 1), false},
        {DisconnectPolicy::honour, 0xC0, read6(256, 1), true},
        {DisconnectPolicy::honour, 0xC0, TUR, false},
        {DisconnectPolicy::honour, 0xC0, {0x03, 0, 0, 0, 18, 0}, false},
        {DisconnectPolicy::never, 0xC0, read6(256, 1), false},
        {DisconnectPolicy::always, 0x80, read6(256, 1), true},
        {DisconnectPolicy::always, -1, read6(256, 1), true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(k.policy)) + " identify " + std::to_string(k.identify));
        DiskConfig c;
        c.disconnect = k.policy;
        make(c);
        command(k.identify, k.cdb);
        EXPECT_EQ(ini.log.find("RESEL") != std::string::npos, k.disconnects) << ini.log;
        EXPECT_EQ(ini.status, Bytes{0x00});
        EXPECT_TRUE(ini.log.size() >= 4 && ini.log.substr(ini.log.size() - 4) == "FREE") << ini.log;
    }
}

TEST_F(DiskOnBus, SdtrAgreementThenDataRunsSynchronouslyAtTheAgreedPeriod) {
    const Bytes data = pattern(1536, 0x21);
    ASSERT_TRUE(disk->medium().write(256 * 512, data.data(), data.size()));
    // The initiator's side is set by hand to the values the message will agree: factor 50 times 4
    // ns is 200 ns.
    ini.sync_period = 200;
    ini.sync_offset = 8;
    command(0x80, read6(256, 3), SDTR_50_8);
    EXPECT_EQ(ini.log, "MO MI CMD DI ST MI FREE");
    EXPECT_EQ(Bytes(ini.msg_in.begin(), ini.msg_in.begin() + 5), SDTR_50_8);  // the request fits
    EXPECT_EQ(disk->agreement(INI).offset, 8);
    EXPECT_EQ(ini.data_in, data);
    ASSERT_FALSE(ini.data_chunks.empty());
    const TransferResult& r = ini.data_chunks[0];
    EXPECT_TRUE(r.synchronous);
    // 1536 bytes have 1535 gaps between them, so the transfer takes at least 307,000 ns. The upper
    // bound is 1536 periods plus 2 µs, or 309,200 ns.
    EXPECT_GE(r.ended - r.started, 1535u * 200);
    EXPECT_LT(r.ended - r.started, 1536u * 200 + 2000);

    // The disk holds its own limits: a faster, further request is answered slower.
    command(0x80, TUR, {0x01, 0x03, 0x01, 12, 40});
    // Factor 12 is raised to 25 (100 ns) and offset 40 is lowered to 15. Only five bytes are
    // compared because COMMAND COMPLETE follows in the same list.
    EXPECT_EQ(Bytes(ini.msg_in.begin(), ini.msg_in.begin() + 5), (Bytes{0x01, 0x03, 0x01, 25, 15}));

    // A bus reset ends the agreement: the next read is asynchronous (and
    // intact with an asynchronous initiator).
    reset_bus();
    EXPECT_EQ(disk->agreement(INI).offset, 0);
    // The initiator's settings do not follow the disk's agreement, so they are cleared here to
    // make both sides asynchronous.
    ini.sync_period = 0;
    ini.sync_offset = 0;
    command(0x80, read6(256, 3));
    EXPECT_EQ(ini.data_in, data);
    EXPECT_FALSE(ini.data_chunks.at(0).synchronous);
}

TEST_F(DiskOnBus, AnSdtrAnswerTheInitiatorRejectsLeavesTheDiskAsynchronous) {
    const Bytes data = pattern(1536, 0x99);
    ASSERT_TRUE(disk->medium().write(256 * 512, data.data(), data.size()));
    ini.answer[0x01] = {0x07};  // MESSAGE REJECT on the first byte of the answer
    command(0x80, read6(256, 3), SDTR_50_8);
    EXPECT_EQ(ini.log, "MO MI MO CMD DI ST MI FREE");
    // The disk stops its answer as soon as the first byte is rejected, so only 01 arrives,
    // followed by the final COMMAND COMPLETE.
    EXPECT_EQ(ini.msg_in, (Bytes{0x01, 0x00}));
    EXPECT_EQ(disk->agreement(INI).offset, 0);
    EXPECT_EQ(ini.data_in, data);  // a synchronous disk would have lost bytes here
}

TEST_F(DiskOnBus, MessagesTheDiskDoesNotSupportGetMessageReject) {
    struct Case {
        const char* what;
        Bytes messages;
        Bytes msg_in;
    };
    // Each refused message must be taken whole and draw exactly one reject, whatever its length; a
    // leftover byte would show up as a second reject or a damaged command. NO OPERATION and
    // MESSAGE REJECT are accepted silently, leaving only COMMAND COMPLETE.
    const std::vector<Case> cases = {
        {"restore pointers", {0x03}, {0x07, 0x00}},
        {"command complete from the initiator", {0x00}, {0x07, 0x00}},
        {"wide transfer request", {0x01, 0x02, 0x03, 0x01}, {0x07, 0x00}},
        {"a long extended message", {0x01, 0x05, 0x7F, 1, 2, 3, 4}, {0x07, 0x00}},
        {"queue tag (two bytes)", {0x20, 0x05}, {0x07, 0x00}},
        {"no operation", {0x08}, {0x00}},
        {"message reject of nothing", {0x07}, {0x00}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        make();
        command(0x80, TUR, k.messages);
        EXPECT_EQ(ini.msg_in, k.msg_in);
        EXPECT_EQ(ini.status, Bytes{0x00});
        EXPECT_EQ(ini.log.substr(ini.log.size() - 4), "FREE");
    }
}

TEST_F(DiskOnBus, MessageParityErrorResendsAndARejectedDisconnectKeepsTheConnection) {
    const Bytes data = pattern(512, 3);
    ASSERT_TRUE(disk->medium().write(256 * 512, data.data(), data.size()));
    // An entry in answer is used once. The disk therefore sends 02 again, the second copy passes,
    // and the disconnect goes ahead as usual.
    ini.answer[0x02] = {0x09};  // MESSAGE PARITY ERROR on SAVE DATA POINTER
    command(0xC0, read6(256, 1));
    EXPECT_EQ(ini.log, "MO CMD MI MO MI FREE RESEL MI DI ST MI FREE");
    EXPECT_EQ(ini.msg_in, (Bytes{0x02, 0x02, 0x04, 0x80, 0x00}));
    EXPECT_EQ(ini.data_in, data);

    ini.answer[0x04] = {0x07};  // MESSAGE REJECT of DISCONNECT
    command(0xC0, read6(256, 1));
    // With DISCONNECT refused, the disk keeps the bus and goes on to the data, with no FREE or
    // RESEL in between.
    EXPECT_EQ(ini.log, "MO CMD MI MO DI ST MI FREE");
    EXPECT_EQ(ini.msg_in, (Bytes{0x02, 0x04, 0x00}));
    EXPECT_EQ(ini.data_in, data);
}

TEST_F(DiskOnBus, AbortDropsTheCommandAndBusDeviceResetResetsTheDisk) {
    // ABORT follows IDENTIFY in the same message phase, so the disk frees the bus before it has
    // taken a command and nothing is written.
    command(0x80, write6(256, 1), {0x06}, pattern(512, 1));
    EXPECT_EQ(ini.log, "MO FREE");
    EXPECT_EQ(on_medium(256, 512), Bytes(512, 0));

    DiskConfig c;
    c.faults.unit_attention = true;
    make(c);
    command(0x80, {0x03, 0, 0, 0, 18, 0});  // takes the power-on unit attention
    command(0x80, TUR, SDTR_50_8);
    // The agreement must exist at this point, or the zero offset checked after the reset would
    // prove nothing.
    ASSERT_EQ(disk->agreement(INI).offset, 8);
    command(0x80, TUR, {0x0C});
    EXPECT_EQ(ini.log, "MO FREE");
    EXPECT_EQ(disk->agreement(INI).offset, 0);
    command(0x80, TUR);
    EXPECT_EQ(ini.status, Bytes{0x02});  // the reset's unit attention
    // Reporting the unit attention clears it, so the second command succeeds.
    command(0x80, TUR);
    EXPECT_EQ(ini.status, Bytes{0x00});
}

TEST_F(DiskOnBus, ParityErrorsTheDiskReceivesEndInAbortedCommand) {
    // The parity error hits byte 2 of the CDB, so the disk goes to status without asking for data.
    // SIZE_MAX below turns this off again.
    ini.bad_parity_cdb = 2;
    command(0x80, write6(256, 1), {}, pattern(512, 1));
    EXPECT_EQ(ini.log, "MO CMD ST MI FREE");
    EXPECT_EQ(ini.status, Bytes{0x02});
    EXPECT_EQ(disk->unit().sense(INI).key, scsi::ABORTED_COMMAND);
    EXPECT_EQ(disk->unit().sense(INI).asc, 0x47);
    EXPECT_EQ(on_medium(256, 512), Bytes(512, 0));

    ini.bad_parity_cdb = SIZE_MAX;
    ini.bad_parity_data = 700;
    const Bytes data = pattern(1024, 0x44);
    command(0x80, write6(256, 2), {}, data);
    EXPECT_EQ(ini.status, Bytes{0x02});
    EXPECT_EQ(disk->unit().sense(INI).asc, 0x47);
    // The first block came whole and is written; the second, cut short at
    // byte 700, is not written at all.
    const Bytes stored = on_medium(256, 1024);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 512), Bytes(data.begin(), data.begin() + 512));
    EXPECT_EQ(Bytes(stored.begin() + 512, stored.end()), Bytes(512, 0));
}

TEST_F(DiskOnBus, KnobsForUnexpectedPhasesAndBadParity) {
    struct Case {
        const char* what;
        void (*set)(DiskConfig&);
        Bytes extra;
        std::string log;
        Bytes status, msg_in;
        size_t data_parity, status_parity, msg_parity;
    };
    // SIZE_MAX marks a case in which the initiator must see no parity error in that phase.
    const size_t NO = SIZE_MAX;
    const std::vector<Case> cases = {
        {"status instead of data",
         [](DiskConfig& c) { c.faults.skip_data = true; },
         {},
         "MO CMD ST MI FREE",
         {0x00},
         {0x00},
         NO,
         NO,
         NO},
        {"restore pointers before the data",
         [](DiskConfig& c) { c.faults.message_before_data = 0x03; },
         {},
         "MO CMD MI DI ST MI FREE",
         {0x00},
         {0x03, 0x00},
         NO,
         NO,
         NO},
        {"three bytes in status and message",
         [](DiskConfig& c) { c.faults.extra_status_byte = true; },
         {},
         "MO CMD DI ST MI FREE",
         {0x00, 0x00},
         {0x00},
         NO,
         NO,
         NO},
        {"no command after SDTR",
         [](DiskConfig& c) { c.faults.no_command_after_sdtr = true; },
         SDTR_50_8,
         "MO MI FREE",
         {},
         SDTR_50_8,
         NO,
         NO,
         NO},
        {"SDTR rejected",
         [](DiskConfig& c) { c.faults.sdtr_reject_all = true; },
         SDTR_50_8,
         "MO MI CMD DI ST MI FREE",
         {0x00},
         {0x07, 0x00},
         NO,
         NO,
         NO},
        {"SDTR answered with offset 17",
         [](DiskConfig& c) { c.faults.sdtr_answer_offset = 17; },
         SDTR_50_8,
         "MO MI CMD DI ST MI FREE",
         {0x00},
         {0x01, 0x03, 0x01, 50, 17, 0x00},
         NO,
         NO,
         NO},
        {"bad parity in data byte 5",
         [](DiskConfig& c) { c.faults.parity_phase = ParityPhase::data_in, c.faults.parity_index = 5; },
         {},
         "MO CMD DI ST MI FREE",
         {0x00},
         {0x00},
         5,
         NO,
         NO},
        {"bad parity in the status",
         [](DiskConfig& c) { c.faults.parity_phase = ParityPhase::status, c.faults.parity_index = 0; },
         {},
         "MO CMD DI ST MI FREE",
         {0x00},
         {0x00},
         NO,
         0,
         NO},
        {"bad parity in message byte 1 (after the SDTR answer)",
         [](DiskConfig& c) { c.faults.parity_phase = ParityPhase::message_in, c.faults.parity_index = 5; },
         SDTR_50_8,
         "MO MI CMD DI ST MI FREE",
         {0x00},
         {0x01, 0x03, 0x01, 50, 8, 0x00},
         NO,
         NO,
         5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DiskConfig c;
        // The knob is applied to a fresh default configuration, so each case differs from a normal
        // disk by that one setting.
        k.set(c);
        make(c);
        command(0x80, read6(256, 1), k.extra);
        EXPECT_EQ(ini.log, k.log);
        EXPECT_EQ(ini.status, k.status);
        EXPECT_EQ(ini.msg_in, k.msg_in);
        EXPECT_EQ(ini.data_parity_error, k.data_parity);
        EXPECT_EQ(ini.status_parity_error, k.status_parity);
        // The index counts message bytes over the whole command. In the last case the SDTR answer
        // takes 0 to 4, so index 5 is COMMAND COMPLETE.
        EXPECT_EQ(ini.msg_parity_error, k.msg_parity);
    }
}

TEST_F(DiskOnBus, KnobsThatBreakTheRulesOfMessageOutSdtrAndStatus) {
    struct Case {
        const char* what;
        void (*set)(DiskConfig&);
        Bytes extra;
        bool resend;
        std::string log;
        Bytes msg_in;
        uint8_t offset;  // agreed
    };
    const std::vector<Case> cases = {
        // The CDB's first byte comes while ATN is still up: the disk takes
        // the SDTR then, before the rest of the CDB.
        {"COMMAND after the IDENTIFY with ATN still asserted",
         [](DiskConfig& c) { c.faults.command_after_identify = true; },
         SDTR_50_8,
         false,
         "MO CMD MO MI CMD ST MI FREE",
         {0x01, 0x03, 0x01, 50, 8, 0x00},
         8},
        {"an IDENTIFY alone: nothing changes",
         [](DiskConfig& c) { c.faults.command_after_identify = true; },
         {},
         false,
         "MO CMD ST MI FREE",
         {0x00},
         0},
        {"SDTR left unanswered: on to COMMAND",
         [](DiskConfig& c) { c.faults.sdtr_no_answer = SdtrNoAnswer::command; },
         SDTR_50_8,
         false,
         "MO CMD ST MI FREE",
         {0x00},
         0},
        // The last two bytes, sent after the MESSAGE REJECT, are not acted on.
        {"SDTR rejected after its third byte",
         [](DiskConfig& c) { c.faults.sdtr_no_answer = SdtrNoAnswer::reject_early; },
         SDTR_50_8,
         false,
         "MO MI MO CMD ST MI FREE",
         {0x07, 0x00},
         0},
        {"SDTR asked for again, then answered",
         [](DiskConfig& c) { c.faults.sdtr_no_answer = SdtrNoAnswer::again; },
         SDTR_50_8,
         true,
         "MO MI CMD ST MI FREE",
         {0x01, 0x03, 0x01, 50, 8, 0x00},
         8},
        {"a message before the status",
         [](DiskConfig& c) { c.faults.message_before_status = 0x03; },
         {},
         false,
         "MO CMD MI ST MI FREE",
         {0x03, 0x00},
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DiskConfig c;
        k.set(c);
        make(c);
        ini.resend_when_asked = k.resend;
        command(0x80, TUR, k.extra);
        EXPECT_EQ(ini.log, k.log);
        EXPECT_EQ(ini.msg_in, k.msg_in);
        EXPECT_EQ(ini.status, (Bytes{0x00}));
        EXPECT_EQ(disk->agreement(INI).offset, k.offset);
        EXPECT_TRUE(is_bus_free(bus.lines()));
        if (k.resend) EXPECT_EQ(ini.mo_pos, 12u) << "the messages were not asked for again";
    }
}

TEST_F(DiskOnBus, CorruptReadKnobReachesTheInitiator) {
    DiskConfig c;
    c.faults.corrupt_read = true;
    c.faults.corrupt_offset = 1000;
    c.faults.corrupt_xor = 0x40;
    make(c);
    const Bytes data = pattern(1536, 0x10);
    command(0x80, write6(256, 3), {}, data);
    command(0x80, read6(256, 3));
    Bytes expect = data;
    // Byte 1000 lies in the second block; the pattern has 0x98 there, which arrives as 0xD8. The
    // medium still holds the original, so the change happens on the way out.
    expect[1000] ^= 0x40;
    EXPECT_EQ(ini.data_in, expect);
    EXPECT_EQ(on_medium(256, 1536), data);
}

TEST_F(DiskOnBus, HangsLastUntilABusResetAndTheDiskThenServesAgain) {
    struct Case {
        DiskHang hang;
        int identify;
        Phase stuck_in;  // the phase lines left on the bus (with BSY, without REQ)
        bool bus_free;   // reselect: off the bus, never back
    };
    const std::vector<Case> cases = {
        {DiskHang::command, 0x80, Phase::Command, false}, {DiskHang::data, 0x80, Phase::DataIn, false},
        {DiskHang::status, 0x80, Phase::Status, false},   {DiskHang::message, 0x80, Phase::MessageIn, false},
        {DiskHang::reselect, 0xC0, Phase::DataIn, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.hang));
        DiskConfig c;
        c.faults.hang = k.hang;
        make(c);
        ini.start(0, k.identify, read6(256, 1));
        // Two simulated seconds is far longer than a normal read needs, so a disk still stuck here
        // is not merely slow.
        run(2'000'000'000);
        const BusLines b = bus.lines();
        if (k.bus_free) {
            EXPECT_TRUE(is_bus_free(b));
            EXPECT_EQ(ini.reselections_seen, 0);
            EXPECT_TRUE(disk->disconnected_command());
        } else {
            EXPECT_TRUE(b.has(sig::BSY));
            EXPECT_FALSE(b.has(sig::REQ));
            EXPECT_EQ(phase_bits(b.signals), static_cast<uint8_t>(k.stuck_in));
        }
        reset_bus();
        EXPECT_TRUE(is_bus_free(bus.lines()));
        EXPECT_FALSE(disk->disconnected_command());
        // The script was stopped in mid-command, so it is set back to idle by hand before it is
        // started again.
        ini.state = Initiator::State::idle;
        // The hang knob stays on after the reset. TEST UNIT READY still has command, status and
        // message phases, so only the data and reselect hangs leave it a clear path.
        if (k.hang == DiskHang::data || k.hang == DiskHang::reselect) {
            command(0x80, TUR);  // no data phase, no disconnect: served
            EXPECT_EQ(ini.log, "MO CMD ST MI FREE");
        }
    }
}

TEST_F(DiskOnBus, ASelectionWhileACommandIsDisconnectedGetsBusy) {
    DiskConfig c;
    c.faults.hang = DiskHang::reselect;
    make(c);
    // The reselect hang parks this read for good, which gives the next selections a disconnected
    // command to run into.
    command(0xC0, read6(256, 1));
    ASSERT_EQ(ini.log, "MO CMD MI FREE");
    command(0x80, TUR, SDTR_50_8);
    EXPECT_EQ(ini.log, "MO MI CMD ST MI FREE");
    EXPECT_EQ(ini.status, Bytes{0x08});
    EXPECT_TRUE(disk->disconnected_command());
    EXPECT_TRUE(disk->unit().busy());  // the BUSY connection left the parked command alone
    // ABORT from the same initiator ends its disconnected command too.
    command(0x80, TUR, {0x06});
    EXPECT_EQ(ini.log, "MO FREE");
    EXPECT_FALSE(disk->disconnected_command());
    EXPECT_FALSE(disk->unit().busy());
}

TEST_F(DiskOnBus, AReselectionNobodyAnswersIsRetriedAFewTimesThenDropped) {
    ini.answer_reselection = false;
    command(0xC0, read6(256, 1));
    ASSERT_EQ(ini.log, "MO CMD MI FREE");
    // Runs to the last moment of simulated time, so retries without a limit would show up in the
    // count or as an event still pending below.
    sched.run_until(NEVER - 1);  // nothing may keep running for ever
    EXPECT_EQ(ini.reselections_seen, ScsiDisk::RESELECT_TRIES);
    EXPECT_FALSE(disk->disconnected_command());
    EXPECT_TRUE(is_bus_free(bus.lines()));
    EXPECT_EQ(sched.next_due(), NEVER);

    ini.answer_reselection = true;
    command(0x80, read6(256, 1));
    EXPECT_EQ(ini.log, "MO CMD DI ST MI FREE");
}

TEST_F(DiskOnBus, TheDiskAnswersOnlyAtItsOwnId) {
    DiskConfig c;
    c.id = 3;
    make(c);
    ini.start(0, 0x80, TUR);
    // Nothing answers at ID 0, so the run lasts for the selection timeout plus 1 µs, and the log
    // stays empty because no phase is ever reached.
    run(timing::SELECTION_TIMEOUT + 1000);
    EXPECT_TRUE(ini.selection_timeout);
    EXPECT_EQ(ini.log, "");
    command(0x80, TUR, {}, {}, 3);
    EXPECT_FALSE(ini.selection_timeout);
    EXPECT_EQ(ini.log, "MO CMD ST MI FREE");
}

}  // namespace
}  // namespace emu
