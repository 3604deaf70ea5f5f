// The disk's command set, sense data, media and SDTR answers, without a bus.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "emu/devices/disk/scsi_disk.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;

// A unit on a sparse medium, with helpers that run one command to the end.
struct Unit {
    // Members are destroyed in reverse order, so the unit goes before the medium it was built on,
    // and the configuration outlives both.
    DiskConfig config;
    std::unique_ptr<DiskMedium> medium;
    std::unique_ptr<DirectAccessUnit> unit;

    explicit Unit(DiskConfig c = {}) : config(std::move(c)) {
        std::string err;
        medium = make_disk_medium(config, &err);
        EXPECT_TRUE(medium) << err;
        unit = std::make_unique<DirectAccessUnit>(config, *medium);
    }

    // What one command produced. `data` stays empty unless the plan's direction is in, so check
    // the plan before indexing it.
    struct Done {
        CommandPlan plan;
        uint8_t status;
        Bytes data;  // data in
    };
    // Runs `cdb` for initiator 7; data out comes from `out`.
    Done run(Bytes cdb, const Bytes& out = {}, int lun = 0, uint8_t initiator = 7) {
        // Padding to 16 bytes lets a case give a short CDB such as {0x60}. The length passed to
        // start() comes from the opcode, not from the size of the vector.
        cdb.resize(16, 0);
        Done d;
        d.plan = unit->start(initiator, lun, cdb.data(), DirectAccessUnit::cdb_length(cdb[0]));
        // The order is start, data, finish. start() only plans the transfer; the status comes from
        // finish(), so an error met while moving data can still show up in it.
        if (d.plan.direction == DataDirection::in) {
            d.data.resize(d.plan.length);
            unit->read_data(0, d.data.data(), d.data.size());
        } else if (d.plan.direction == DataDirection::out) {
            // The data is cut or zero-filled to the planned length, so a write run without `out`
            // stores zeros.
            Bytes o = out;
            o.resize(d.plan.length);
            unit->write_data(0, o.data(), o.size());
        }
        d.status = unit->finish();
        return d;
    }
    // Asks the unit directly instead of sending REQUEST SENSE, so the sense stays in place and a
    // test can call this twice to compare key and ASC.
    Sense sense_of(uint8_t initiator = 7) { return unit->sense(initiator); }
};

// READ(6) has a 21-bit LBA: the low five bits of byte 1, then bytes 2 and 3. 0x123456 becomes 12
// 34 56. The top three bits of byte 1 are the LUN field and stay 0 here, so larger LBAs lose their
// upper bits.
Bytes read6(uint32_t lba, uint8_t blocks, uint8_t control = 0) {
    return {0x08,
            static_cast<uint8_t>((lba >> 16) & 0x1F),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            blocks,
            control};
}
// LBA and count are big-endian: LBA 256 with 3 blocks gives 00 00 01 00 in bytes 2 to 5 and 00 03
// in bytes 7 and 8. `byte1` lets a case set flag bits such as RelAdr.
Bytes rw10(uint8_t op, uint32_t lba, uint16_t blocks, uint8_t byte1 = 0) {
    return {op,
            byte1,
            static_cast<uint8_t>(lba >> 24),
            static_cast<uint8_t>(lba >> 16),
            static_cast<uint8_t>(lba >> 8),
            static_cast<uint8_t>(lba),
            0,
            static_cast<uint8_t>(blocks >> 8),
            static_cast<uint8_t>(blocks),
            0};
}

// Seed 0x10 gives 10, 13, 16 and so on, modulo 256. The step is odd, so the sequence repeats after
// 256 bytes and all 512-byte blocks of one pattern are alike; use different seeds where blocks
// must be told apart.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint8_t>(seed + k * 3);
    return v;
}

// ------------------------------------------------------------ command table

struct CdbCase {
    const char* what;
    Bytes cdb;
    // -1 means that no IDENTIFY named a unit, so the LUN field in the CDB decides: 0x20 in byte 1
    // is 0x20 >> 5 = 1.
    int lun;
    uint8_t status;
    uint8_t key, asc;  // sense after a CHECK CONDITION
    DataDirection dir;
    // Bytes the plan will move, after the allocation length and the disk's own reply size have
    // both been applied.
    uint64_t length;
};

// A case names the CDB and the full outcome: status, sense, direction and length. A refused
// command must plan no data phase, which is why each CHECK CONDITION row has NONE and 0.
TEST(DiskCommands, EachCdbGetsItsStatusSenseAndDataPhase) {
    const uint8_t CC = scsi::CHECK_CONDITION;
    const auto IN = DataDirection::in, OUT = DataDirection::out, NONE = DataDirection::none;
    // The limits rest on the default disk of 0x200000 blocks of 512 bytes. LBA 0x1FFFFF with one
    // block ends exactly at the capacity, and two blocks cross it. 0xFFFFFFFF plus one block would
    // wrap to 0 in 32 bits, so that row needs a range check done in wider arithmetic.
    const std::vector<CdbCase> cases = {
        {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, 0, 0, 0, NONE, 0},
        {"inquiry, 36 bytes", {0x12, 0, 0, 0, 36, 0}, 0, 0, 0, 0, IN, 36},
        {"inquiry, allocation length cuts it", {0x12, 0, 0, 0, 5, 0}, 0, 0, 0, 0, IN, 5},
        {"inquiry, allocation length 0", {0x12, 0, 0, 0, 0, 0}, 0, 0, 0, 0, NONE, 0},
        {"inquiry, vital product data is not kept", {0x12, 1, 0, 0, 36, 0}, 0, CC, 5, 0x24, NONE, 0},
        {"read capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0, 0, IN, 8},
        {"read capacity, LBA without PMI", {0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 0, CC, 5, 0x24, NONE, 0},
        {"request sense, 255", {0x03, 0, 0, 0, 255, 0}, 0, 0, 0, 0, IN, 18},
        {"request sense, 0 means 4", {0x03, 0, 0, 0, 0, 0}, 0, 0, 0, 0, IN, 4},
        {"read(6) 3 blocks at 256", read6(256, 3), 0, 0, 0, 0, IN, 1536},
        {"read(6) 0 blocks means 256", read6(256, 0), 0, 0, 0, 0, IN, 256 * 512},
        {"read(6) at 0x123456, control 0x9A", read6(0x123456, 3, 0x9A), 0, 0, 0, 0, IN, 1536},
        {"read(6) with control 0xAA", read6(0, 1, 0xAA), 0, 0, 0, 0, IN, 512},
        {"read(6) with the link bit: a delay between REQs", read6(256, 3, 0x01), 0, 0, 0, 0, IN, 1536},
        {"test unit ready with the link bit", {0x00, 0, 0, 0, 0, 0x01}, 0, CC, 5, 0x24, NONE, 0},
        {"write(6)", {0x0A, 0, 1, 0, 2, 0}, 0, 0, 0, 0, OUT, 1024},
        {"write(10) 3 blocks at 256", rw10(0x2A, 256, 3), 0, 0, 0, 0, OUT, 1536},
        {"read(10) of 0 blocks moves nothing", rw10(0x28, 256, 0), 0, 0, 0, 0, NONE, 0},
        {"read(10) of the last block", rw10(0x28, 0x1FFFFF, 1), 0, 0, 0, 0, IN, 512},
        {"read(10) across the end", rw10(0x28, 0x1FFFFF, 2), 0, CC, 5, 0x21, NONE, 0},
        {"read(10) past the end", rw10(0x28, 0x200000, 1), 0, CC, 5, 0x21, NONE, 0},
        {"write(10) at the top LBA", rw10(0x2A, 0xFFFFFFFF, 1), 0, CC, 5, 0x21, NONE, 0},
        {"read(10) with RelAdr", rw10(0x28, 0, 1, 0x01), 0, CC, 5, 0x24, NONE, 0},
        {"unsupported opcode (start/stop)", {0x1B, 0, 0, 0, 1, 0}, 0, CC, 5, 0x20, NONE, 0},
        {"unsupported 12-byte opcode", {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 0, CC, 5, 0x20, NONE, 0},
        {"reserved group opcode", {0x60}, 0, CC, 5, 0x20, NONE, 0},
        {"logical unit 1 from IDENTIFY", {0x00, 0, 0, 0, 0, 0}, 1, CC, 5, 0x25, NONE, 0},
        {"logical unit 1 from the CDB", {0x00, 0x20, 0, 0, 0, 0}, -1, CC, 5, 0x25, NONE, 0},
        {"inquiry of logical unit 1 answers", {0x12, 0, 0, 0, 36, 0}, 1, 0, 0, 0, IN, 36},
    };
    for (const CdbCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new unit for each case keeps sense data from one row out of the next.
        Unit u;
        const auto d = u.run(c.cdb, {}, c.lun);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.plan.direction, c.dir);
        EXPECT_EQ(d.plan.length, c.length);
        // Rows that end in GOOD list 0 for key and ASC, so this also proves that a successful
        // command leaves no sense behind.
        EXPECT_EQ(u.sense_of().key, c.key);
        EXPECT_EQ(u.sense_of().asc, c.asc);
    }
}

// The same CDB appears in the table above, where the default disk accepts it and plans 1536 bytes.
// With strict_link it must fail before any data phase, with the same sense as a linked TEST UNIT
// READY.
TEST(DiskCommands, StrictLinkRefusesTheLinkBitOfAReadToo) {
    DiskConfig c;
    c.strict_link = true;
    Unit u(c);
    const auto d = u.run(read6(256, 3, 0x01));
    EXPECT_EQ(d.status, scsi::CHECK_CONDITION);
    EXPECT_EQ(d.plan.direction, DataDirection::none);
    EXPECT_EQ(u.sense_of().key, 5);
    EXPECT_EQ(u.sense_of().asc, 0x24);
}

TEST(DiskCommands, InquiryAndCapacityDataFollowTheStandardLayout) {
    DiskConfig c;
    // Values other than the defaults, so that the capacity reply is seen to follow the
    // configuration.
    c.block_size = 4096;
    c.capacity = 1000;
    Unit u(c);
    auto inq = u.run({0x12, 0, 0, 0, 36, 0});
    ASSERT_EQ(inq.data.size(), 36u);
    EXPECT_EQ(inq.data[0], 0x00);  // direct access
    EXPECT_EQ(inq.data[2], 0x02);  // SCSI-2
    EXPECT_EQ(inq.data[3], 0x02);
    // The additional length counts the bytes after byte 4: 36 - 5 = 31.
    EXPECT_EQ(inq.data[4], 31);
    EXPECT_EQ(inq.data[7], 0x10);  // synchronous, not linked
    // The vendor field is eight bytes wide and padded with spaces, not with zeros.
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 16), "XR71    ");
    // The text fields from byte 8 on must be printable ASCII throughout.
    for (size_t k = 8; k < 36; ++k) EXPECT_TRUE(inq.data[k] >= 0x20 && inq.data[k] < 0x7F) << k;

    // INQUIRY of an absent unit still returns data; the first byte, not the status, tells the
    // initiator that nothing is there.
    auto other = u.run({0x12, 0, 0, 0, 36, 0}, {}, 2);
    EXPECT_EQ(other.data[0], 0x7F);  // no logical unit 2

    auto cap = u.run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // READ CAPACITY reports the last LBA, not the count: 1000 - 1 = 999 = 0x3E7, followed by the
    // block size 4096 = 0x1000, both big-endian.
    EXPECT_EQ(cap.data, (Bytes{0, 0, 0x03, 0xE7, 0, 0, 0x10, 0}));  // last LBA 999, 4096 bytes

    // A disk set to reject every SDTR must not advertise synchronous transfer, so the 0x10 bit
    // seen above is gone.
    DiskConfig rejecting;
    rejecting.faults.sdtr_reject_all = true;
    EXPECT_EQ(Unit(rejecting).run({0x12, 0, 0, 0, 36, 0}).data[7], 0x00);
}

// ------------------------------------------------------------------ sense

TEST(DiskSense, RequestSenseReportsTheLastErrorOnceAndPerInitiator) {
    // Two initiators fail in different ways, 7 with an LBA out of range and 6 with an unknown
    // opcode, so a sense store shared between them would give one of them the wrong ASC.
    Unit u;
    ASSERT_EQ(u.run(rw10(0x28, 0x300000, 1), {}, 0, 7).status, scsi::CHECK_CONDITION);
    ASSERT_EQ(u.run({0x1B, 0, 0, 0, 0, 0}, {}, 0, 6).status, scsi::CHECK_CONDITION);

    auto s7 = u.run({0x03, 0, 0, 0, 255, 0}, {}, 0, 7);
    ASSERT_EQ(s7.data.size(), 18u);
    // 0x80 marks the information field as valid and 0x70 is the code for a current error.
    EXPECT_EQ(s7.data[0], 0xF0);  // current error, information valid
    EXPECT_EQ(s7.data[2], 0x05);
    // The information bytes carry the offending LBA, 0x300000, big-endian.
    EXPECT_EQ((Bytes(s7.data.begin() + 3, s7.data.begin() + 7)), (Bytes{0x00, 0x30, 0x00, 0x00}));
    // The additional length counts from byte 8: 18 - 8 = 10.
    EXPECT_EQ(s7.data[7], 10);
    EXPECT_EQ(s7.data[12], 0x21);
    EXPECT_EQ(s7.data[13], 0x00);

    // Reported: gone.  Initiator 6 still has its own.
    EXPECT_EQ(u.run({0x03, 0, 0, 0, 18, 0}, {}, 0, 7).data[2], scsi::NO_SENSE);
    auto s6 = u.run({0x03, 0, 0, 0, 18, 0}, {}, 0, 6);
    EXPECT_EQ(s6.data[2], 0x05);
    EXPECT_EQ(s6.data[12], 0x20);

    // Any other command clears the sense before it runs.
    ASSERT_EQ(u.run({0x1B, 0, 0, 0, 0, 0}).status, scsi::CHECK_CONDITION);
    // The successful command in between wipes the 0x20 left by the refused one, so REQUEST SENSE
    // has nothing to report afterwards.
    ASSERT_EQ(u.run({0x00, 0, 0, 0, 0, 0}).status, scsi::GOOD);
    EXPECT_EQ(u.run({0x03, 0, 0, 0, 18, 0}).data[12], 0x00);
}

// Unit attention is kept per initiator. INQUIRY neither reports nor consumes it, the next ordinary
// command fails with it once, and a reset raises it again.
TEST(DiskSense, UnitAttentionComesOnceAfterEveryResetButNotForInquiry) {
    DiskConfig c;
    c.faults.unit_attention = true;
    Unit u(c);
    // This has to come first: if INQUIRY used up the condition, the TEST UNIT READY after it would
    // succeed.
    EXPECT_EQ(u.run({0x12, 0, 0, 0, 36, 0}).status, scsi::GOOD);
    EXPECT_EQ(u.run({0x00, 0, 0, 0, 0, 0}).status, scsi::CHECK_CONDITION);
    EXPECT_EQ(u.sense_of().key, scsi::UNIT_ATTENTION);
    EXPECT_EQ(u.sense_of().asc, 0x29);
    EXPECT_EQ(u.run({0x00, 0, 0, 0, 0, 0}).status, scsi::GOOD);
    // Initiator 3 has sent nothing yet, so the report to initiator 7 must not have cleared its
    // condition.
    EXPECT_TRUE(u.unit->unit_attention_pending(3));  // still pending for another initiator

    // After a reset the condition is back. REQUEST SENSE itself ends in GOOD and carries the unit
    // attention in its data, after which TEST UNIT READY succeeds.
    u.unit->reset();
    auto s = u.run({0x03, 0, 0, 0, 18, 0});  // REQUEST SENSE reports and clears it
    EXPECT_EQ(s.status, scsi::GOOD);
    EXPECT_EQ(s.data[2], scsi::UNIT_ATTENTION);
    EXPECT_EQ(u.run({0x00, 0, 0, 0, 0, 0}).status, scsi::GOOD);

    EXPECT_EQ(Unit().run({0x00, 0, 0, 0, 0, 0}).status, scsi::GOOD);  // off by default
}

TEST(DiskSense, ChosenCheckConditionHitsOnlyItsOpcode) {
    DiskConfig c;
    // Opcode, sense key, ASC and ASCQ, in that order.
    c.faults.forced_checks.push_back({0x08, 0x3, 0x11, 0x00});
    Unit u(c);
    EXPECT_EQ(u.run(read6(256, 1)).status, scsi::CHECK_CONDITION);
    EXPECT_EQ(u.sense_of().key, scsi::MEDIUM_ERROR);
    EXPECT_EQ(u.sense_of().asc, 0x11);
    // READ(10) of the same block succeeds, so the fault is tied to the opcode and not to the LBA.
    EXPECT_EQ(u.run(rw10(0x28, 256, 1)).status, scsi::GOOD);
    // The forced check is not used up by its first hit, and it comes before any data phase.
    EXPECT_EQ(u.run(read6(256, 1)).plan.direction, DataDirection::none);
}

TEST(DiskSense, SenseLengthKnobShortensOrLengthensTheReply) {
    struct Case {
        uint16_t sense_length;
        uint8_t alloc;
        size_t sent;
        uint8_t additional;
    };
    // The reply has the smaller of the configured sense length and the allocation length. The
    // additional length follows the configured one alone, less 8 and not below 0: {40, 255} gives
    // 32, and so does {40, 20}, although only 20 bytes are sent.
    for (const Case& k : std::vector<Case>{{18, 255, 18, 10},
                                           {18, 8, 8, 10},
                                           {8, 255, 8, 0},
                                           {4, 255, 4, 0},
                                           {40, 255, 40, 32},
                                           {255, 255, 255, 247},
                                           {40, 20, 20, 32}}) {
        SCOPED_TRACE(k.sense_length);
        DiskConfig c;
        c.faults.sense_length = k.sense_length;
        Unit u(c);
        // An unsupported opcode leaves ASC 0x20, a nonzero value to look for at byte 12.
        u.run({0x1B, 0, 0, 0, 0, 0});
        auto s = u.run({0x03, 0, 0, 0, k.alloc, 0});
        ASSERT_EQ(s.data.size(), k.sent);
        // Bytes 7 and 12 exist only in replies long enough to hold them, hence the two guards.
        if (k.sent > 7) {
            EXPECT_EQ(s.data[7], k.additional);
        }
        if (k.sent > 12) {
            EXPECT_EQ(s.data[12], 0x20);
        }
        // A reply lengthened beyond the standard 18 bytes is filled with zeros.
        for (size_t i = 18; i < s.data.size(); ++i) EXPECT_EQ(s.data[i], 0) << i;
    }
}

// ------------------------------------------------------------------ data

TEST(DiskData, WrittenBlocksReadBackAndOthersReadAsZeros) {
    Unit u;
    const Bytes data = pattern(1536, 0x10);
    ASSERT_EQ(u.run(rw10(0x2A, 256, 3), data).status, scsi::GOOD);
    EXPECT_EQ(u.run(read6(256, 3)).data, data);
    // Reads that start or end inside the written run.
    auto two = u.run(rw10(0x28, 257, 2));
    // LBA 257 is one block into the run, so the result is the written data from byte 512 on.
    EXPECT_EQ(two.data, Bytes(data.begin() + 512, data.end()));
    // Block 255 was never written and block 256 is the first of the run, so one read covers both
    // kinds.
    auto around = u.run(rw10(0x28, 255, 2));
    EXPECT_EQ(Bytes(around.data.begin(), around.data.begin() + 512), Bytes(512, 0));
    EXPECT_EQ(Bytes(around.data.begin() + 512, around.data.end()), Bytes(data.begin(), data.begin() + 512));

    // The block the DMA'd command writes is in range and kept apart.
    const Bytes far = pattern(512, 0x50);
    ASSERT_EQ(u.run({0x0A, 0x12, 0x34, 0x56, 1, 0x9A}, far).status, scsi::GOOD);
    EXPECT_EQ(u.run(read6(0x123456, 1, 0x9A)).data, far);
    EXPECT_EQ(u.run(read6(256, 3)).data, data);
    // Three blocks at 256 and one at 0x123456; reading the unwritten block 255 stored nothing. The
    // unchecked cast relies on the configuration having no image path, which gives a SparseMedium.
    EXPECT_EQ(static_cast<SparseMedium&>(*u.medium).stored_blocks(), 4u);
}

TEST(DiskData, DataMovesInPiecesAndNothingOutsideThePlanIsTouched) {
    DiskConfig c;
    // With four blocks, a two-block write at LBA 2 ends exactly at the end of the medium, so bytes
    // past the plan would also be off the disk.
    c.capacity = 4;
    Unit u(c);
    const Bytes data = pattern(1024, 1);
    Bytes cdb = rw10(0x2A, 2, 2);
    cdb.resize(16);
    auto plan = u.unit->start(7, 0, cdb.data(), 10);
    ASSERT_EQ(plan.length, 1024u);
    u.unit->write_data(0, data.data(), 100);
    u.unit->write_data(100, data.data() + 100, 924);
    const Bytes junk(64, 0xEE);
    u.unit->write_data(1024, junk.data(), junk.size());  // beyond the plan: dropped
    // The plan has 1024 bytes, so 1024 - 1000 = 24 bytes of junk replace data already sent, and
    // the 40 behind them are dropped.
    u.unit->write_data(1000, junk.data(), junk.size());  // partly beyond: only 24 bytes land
    EXPECT_EQ(u.unit->finish(), scsi::GOOD);

    cdb = rw10(0x28, 2, 2);
    cdb.resize(16);
    u.unit->start(7, 0, cdb.data(), 10);
    // The 0x55 filling shows that the zeros past the end are really written by read_data: 600 +
    // 500 = 1100 bytes are asked for, 1024 are planned, and 76 must be zeroed.
    Bytes back(1100, 0x55);
    u.unit->read_data(0, back.data(), 600);
    u.unit->read_data(600, back.data() + 600, 500);  // asks past the end: zeros there
    u.unit->finish();
    Bytes expect = data;
    std::fill(expect.begin() + 1000, expect.end(), 0xEE);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 1024), expect);
    EXPECT_EQ(Bytes(back.begin() + 1024, back.end()), Bytes(76, 0));
}

TEST(DiskData, CorruptReadKnobFlipsOneByteOfEveryReadWhereverTheChunksSplit) {
    DiskConfig c;
    c.faults.corrupt_read = true;
    // The offset counts from the start of the command's data, not from an LBA or from a chunk.
    c.faults.corrupt_offset = 600;
    c.faults.corrupt_xor = 0x81;
    Unit u(c);
    const Bytes data = pattern(1536, 7);
    u.run(rw10(0x2A, 256, 3), data);  // writes are not touched
    Bytes cdb = read6(256, 3);
    cdb.resize(16);
    u.unit->start(7, 0, cdb.data(), 6);
    Bytes got(1536);
    // In chunks of 100 bytes, offset 600 is the first byte of the seventh chunk, so the unit must
    // add the chunk's position before comparing. The last chunk has 36 bytes.
    for (size_t at = 0; at < got.size(); at += 100)
        u.unit->read_data(at, got.data() + at, std::min<size_t>(100, got.size() - at));
    u.unit->finish();
    Bytes expect = data;
    expect[600] ^= 0x81;
    EXPECT_EQ(got, expect);
    // This read has 512 bytes and never reaches offset 600. Its byte 88 is byte 600 of the written
    // run, and it comes back intact, so the flip happens on the way out and not on the medium.
    EXPECT_EQ(u.run(read6(257, 1)).data[88], data[512 + 88]);  // offset 600 is past this read
}

TEST(DiskMedia, SparseMediumRefusesRangesOffTheMedium) {
    // The medium is 2048 bytes long. A write at 2032 for 16 bytes ends exactly there; one byte
    // later it must be refused.
    SparseMedium m(512, 4);
    uint8_t b[16] = {};
    EXPECT_TRUE(m.write(2048 - 16, b, 16));
    EXPECT_FALSE(m.write(2048 - 15, b, 16));
    // Offset plus length would wrap to 3 in 64 bits and look in range, so the check cannot simply
    // add the two.
    EXPECT_FALSE(m.read(UINT64_MAX - 4, b, 8));  // no wrap-around
    // Even an empty read is refused when it starts beyond the end.
    EXPECT_FALSE(m.read(2049, b, 0));
    // The refused write left nothing behind, and 16 accepted bytes count as one stored block.
    EXPECT_EQ(m.stored_blocks(), 1u);
}

// -------------------------------------------------------------- image files

class DiskImage : public ::testing::Test {
protected:
    std::filesystem::path dir;
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array. Each test gets its
        // own directory.
        char tmpl[] = "/tmp/xr71-disk-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const char* name) { return (dir / name).string(); }
};

TEST_F(DiskImage, MissingFileIsCreatedSparseAndKeepsTheDataAcrossOpens) {
    DiskConfig c;
    c.image_path = path("disk.img");
    // Large enough for the three blocks at LBA 0x123456.
    c.capacity = 0x123460;
    const Bytes data = pattern(1536, 0x33);
    {
        // The scope ends the first unit, and with it the lock on the image, before the same file
        // is opened again below.
        Unit u(c);
        EXPECT_EQ(std::filesystem::file_size(c.image_path), 0x123460ull * 512);
        ASSERT_EQ(u.run({0x0A, 0x12, 0x34, 0x56, 3, 0x9A}, data).status, scsi::GOOD);
    }
    DiskConfig again;
    again.image_path = c.image_path;  // the size now gives the capacity
    Unit u(again);
    EXPECT_EQ(u.medium->blocks(), 0x123460u);
    EXPECT_EQ(u.run(read6(0x123456, 3)).data, data);
    EXPECT_EQ(u.run(read6(0, 1)).data, Bytes(512, 0));
}

TEST_F(DiskImage, BadImagesAreRefusedWithAMessageNamingTheFile) {
    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // before its path is returned.
    auto write_file = [&](const char* name, size_t bytes) {
        std::ofstream(path(name), std::ios::binary) << std::string(bytes, 'x');
        return path(name);
    };
    struct Case {
        std::string file;
        uint32_t block_size;
        uint64_t capacity;
        const char* says;
    };
    // A capacity of 0 asks for no particular size. 1000 bytes leave 488 over after one block, and
    // 1024 bytes make two blocks where four are asked for. The last two texts are the system's own
    // error messages.
    const std::vector<Case> cases = {
        {write_file("empty.img", 0), 512, 0, "empty"},
        {write_file("odd.img", 1000), 512, 0, "not a multiple of the block size"},
        {write_file("small.img", 1024), 512, 4, "holds 2 blocks, --disk-capacity asks for 4"},
        {dir.string(), 512, 0, "Is a directory"},
        {path("no/such/dir/x.img"), 512, 0, "No such file or directory"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file);
        DiskConfig c;
        c.image_path = k.file;
        c.block_size = k.block_size;
        c.capacity = k.capacity;
        std::string err;
        EXPECT_FALSE(make_disk_medium(c, &err));
        EXPECT_NE(err.find("--disk-image=" + k.file + ": "), std::string::npos) << err;
        EXPECT_NE(err.find(k.says), std::string::npos) << err;
    }
}

// Both opens happen in one process, so the lock has to belong to the open file: a per-process
// record lock would let the second open through.
TEST_F(DiskImage, AnImageIsLockedWhileOpen) {
    DiskConfig c;
    c.image_path = path("locked.img");
    c.capacity = 8;
    std::string err;
    auto first = make_disk_medium(c, &err);
    ASSERT_TRUE(first) << err;
    EXPECT_FALSE(make_disk_medium(c, &err));
    EXPECT_NE(err.find("--disk-image=" + c.image_path + ": in use: another process holds the image's lock"),
              std::string::npos)
        << err;
    // Destroying the medium is what releases the lock.
    first.reset();
    EXPECT_TRUE(make_disk_medium(c, &err)) << err;
}

TEST_F(DiskImage, ADiscardedImageGoesOnlyWhenThisRunMadeIt) {
    DiskConfig made;
    made.image_path = path("made.img");
    made.capacity = 8;
    std::string err;
    auto medium = make_disk_medium(made, &err);
    ASSERT_TRUE(medium) << err;
    // discard() comes before the medium is destroyed, and the file is looked for only after that.
    medium->discard();
    medium.reset();
    EXPECT_FALSE(std::filesystem::exists(made.image_path));

    // This file was there before the medium opened it, so the same discard() must leave all 4096
    // bytes.
    std::ofstream(path("old.img"), std::ios::binary) << std::string(4096, 'x');
    DiskConfig old;
    old.image_path = path("old.img");
    medium = make_disk_medium(old, &err);
    ASSERT_TRUE(medium) << err;
    medium->discard();
    medium.reset();
    EXPECT_EQ(std::filesystem::file_size(old.image_path), 4096u);

    // Kept when the run goes ahead.
    medium = make_disk_medium(made, &err);
    ASSERT_TRUE(medium) << err;
    // The discard above removed made.img, so this medium created it afresh; without discard() it
    // outlives the medium.
    medium.reset();
    EXPECT_TRUE(std::filesystem::exists(made.image_path));
}

TEST_F(DiskImage, AFileThatShrinksUnderTheDiskGivesMediumErrorNotGarbage) {
    DiskConfig c;
    c.image_path = path("shrink.img");
    c.capacity = 8;
    Unit u(c);
    ASSERT_EQ(u.run(rw10(0x2A, 0, 8), pattern(4096, 9)).status, scsi::GOOD);
    // Only blocks 0 and 1 remain. The read of blocks 4 and 5 covers bytes 2048 to 3071, all behind
    // the new end.
    ASSERT_EQ(::truncate(c.image_path.c_str(), 1024), 0);
    auto r = u.run(rw10(0x28, 4, 2));
    EXPECT_EQ(r.status, scsi::CHECK_CONDITION);
    EXPECT_EQ(u.sense_of().key, scsi::MEDIUM_ERROR);
    EXPECT_EQ(u.sense_of().asc, 0x11);
    // The data phase was already planned, so 1024 bytes still go out, as zeros; the failure is
    // told by the status.
    EXPECT_EQ(r.data, Bytes(1024, 0));
}

// A real file-size limit that ends inside a block: the write of that block
// is short, and is undone.
TEST_F(DiskImage, UnderAFileSizeLimitInsideABlockEveryBlockIsAllOldOrAllNew) {
    DiskConfig c;
    c.image_path = path("limited.img");
    c.capacity = 8;
    Unit u(c);
    ASSERT_EQ(u.run(rw10(0x2A, 0, 8), Bytes(4096, 0xEE)).status, scsi::GOOD);

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    void (*was)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = 5 * 512 + 200;  // inside block 5
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const Bytes data = pattern(3 * 512, 0x31);
    const auto w = u.run(rw10(0x2A, 4, 3), data);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, was);

    EXPECT_EQ(w.status, scsi::CHECK_CONDITION);
    EXPECT_EQ(u.sense_of().key, scsi::MEDIUM_ERROR);
    EXPECT_TRUE(u.sense_of().info_valid);
    EXPECT_EQ(u.sense_of().info, 5u);
    const Bytes sense = u.run({0x03, 0, 0, 0, 18, 0}).data;
    ASSERT_EQ(sense.size(), 18u);
    EXPECT_EQ(sense[0], 0xF0) << "VALID";
    EXPECT_EQ(Bytes(sense.begin() + 3, sense.begin() + 7), (Bytes{0, 0, 0, 5}));
    EXPECT_EQ(sense[12], 0x0C);

    std::ifstream in(c.image_path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(file.size(), 4096u);
    for (size_t b = 0; b < 8; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        const Bytes got(file.begin() + b * 512, file.begin() + (b + 1) * 512);
        if (b == 4) EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 512));
        else EXPECT_EQ(got, Bytes(512, 0xEE));
    }
}

// A medium that records every store it is given, and can refuse them from
// a byte offset on (as a file that reached its size limit does); with
// `refuse_after_short`, every store after a short one is refused too (even
// putting the old data back then fails).
class RecordingMedium final : public DiskMedium {
public:
    RecordingMedium(uint32_t bs, uint64_t blocks) : DiskMedium(bs, blocks), inner_(bs, blocks) {}
    std::vector<std::pair<uint64_t, size_t>> writes;
    uint64_t refuse_from = UINT64_MAX;
    bool refuse_after_short = false;
    void take_everything() {
        refuse_from = UINT64_MAX;
        refuse_after_short = refused_all_ = false;
    }

private:
    bool load(uint64_t offset, uint8_t* out, size_t n) override { return inner_.read(offset, out, n); }
    size_t store(uint64_t offset, const uint8_t* in, size_t n) override {
        writes.push_back({offset, n});
        size_t take = offset >= refuse_from ? 0 : static_cast<size_t>(std::min<uint64_t>(n, refuse_from - offset));
        if (refused_all_) take = 0;
        if (take < n && refuse_after_short) refused_all_ = true;
        EXPECT_TRUE(inner_.write(offset, in, take));
        return take;
    }
    SparseMedium inner_;
    bool refused_all_ = false;
};

// Members are built in this order, and the unit needs the other two. The tests read the medium
// directly, so they see what was stored and when, not what the unit says.
struct WholeBlocks : ::testing::Test {
    DiskConfig config;
    RecordingMedium medium{512, 64};
    DirectAccessUnit unit{config, medium};
    void fill(uint64_t lba, size_t blocks, uint8_t value) {
        const Bytes b(blocks * 512, value);
        ASSERT_TRUE(medium.write(lba * 512, b.data(), b.size()));
        // Forgets the fixture's own write, so that the list then holds only what the unit wrote.
        medium.writes.clear();
    }
    Bytes stored(uint64_t lba, size_t blocks) {
        Bytes b(blocks * 512);
        EXPECT_TRUE(medium.read(lba * 512, b.data(), b.size()));
        return b;
    }
    // Starts a write of `blocks` at `lba` and sends `data` in chunks of `chunk` bytes.
    void send(uint64_t lba, uint16_t blocks, const Bytes& data, size_t chunk) {
        // finish() is left to the caller, who chooses how the command ends. `data` may be shorter
        // than `blocks` asks for, which leaves a block incomplete.
        Bytes cdb = rw10(0x2A, static_cast<uint32_t>(lba), blocks);
        cdb.resize(16, 0);
        ASSERT_EQ(unit.start(7, 0, cdb.data(), 10).direction, DataDirection::out);
        for (size_t pos = 0; pos < data.size(); pos += chunk)
            unit.write_data(pos, data.data() + pos, std::min(chunk, data.size() - pos));
    }
};

TEST_F(WholeBlocks, EachBlockIsWrittenOnceWhole) {
    const Bytes data = pattern(3 * 512, 0x21);
    // 512 is 73 * 7 + 1, so the chunk at byte 511 carries one byte of the first block and six of
    // the second.
    send(10, 3, data, 7);  // chunks that straddle every block boundary
    EXPECT_EQ(unit.finish(), scsi::GOOD);
    const std::vector<std::pair<uint64_t, size_t>> whole = {{10 * 512, 512}, {11 * 512, 512}, {12 * 512, 512}};
    // The comparison covers order and size too: a block written twice, in parts or out of turn
    // would fail it.
    EXPECT_EQ(medium.writes, whole);
    EXPECT_EQ(stored(10, 3), data);
}

TEST_F(WholeBlocks, APartialBlockIsNeverWritten) {
    struct End {
        const char* how;
        void (*end)(DirectAccessUnit&);
    };
    const std::vector<End> ends = {
        {"abort or a disconnect that never returns", [](DirectAccessUnit& u) { u.drop(); }},
        {"reset", [](DirectAccessUnit& u) { u.reset(); }},
        {"data phase cut short", [](DirectAccessUnit& u) { u.finish(); }},
    };
    for (const End& e : ends) {
        SCOPED_TRACE(e.how);
        fill(20, 2, 0xEE);
        // 812 of the 1024 planned bytes: block 20 is complete and block 21 has only 300.
        const Bytes data = pattern(512 + 300, 0x40);
        send(20, 2, data, 100);
        e.end(unit);
        // Block 20 was written as soon as it was full. The 300 bytes of block 21 are held back and
        // discarded by all three endings, so its old 0xEE filling survives.
        EXPECT_EQ(medium.writes.size(), 1u);
        EXPECT_EQ(stored(20, 1), Bytes(data.begin(), data.begin() + 512));
        EXPECT_EQ(stored(21, 1), Bytes(512, 0xEE));
        // The next command starts clean: none of the old partial block leaks into it.
        const Bytes next = pattern(512, 0x77);
        send(21, 1, next, 512);
        EXPECT_EQ(unit.finish(), scsi::GOOD);
        EXPECT_EQ(stored(21, 1), next);
    }
}

// The sense a REQUEST SENSE returns now, all 18 bytes.
Bytes request_sense(DirectAccessUnit& unit) {
    Bytes cdb = {0x03, 0, 0, 0, 18, 0};
    cdb.resize(16, 0);
    const CommandPlan plan = unit.start(7, 0, cdb.data(), 6);
    Bytes d(plan.length);
    unit.read_data(0, d.data(), d.size());
    EXPECT_EQ(unit.finish(), scsi::GOOD);
    return d;
}

// MEDIUM ERROR, VALID, the information field the block's address.
::testing::AssertionResult names_block(const Bytes& sense, uint8_t asc, uint32_t lba) {
    if (sense.size() < 14) return ::testing::AssertionFailure() << sense.size() << " sense bytes";
    const uint32_t info = (uint32_t{sense[3]} << 24) | (uint32_t{sense[4]} << 16) | (sense[5] << 8) | sense[6];
    if (sense[0] == 0xF0 && sense[2] == scsi::MEDIUM_ERROR && sense[12] == asc && sense[13] == 0 && info == lba)
        return ::testing::AssertionSuccess();
    char text[96];
    std::snprintf(text, sizeof text, "byte 0 %02X, key %X, ASC/ASCQ %02X/%02X, information %u", sense[0], sense[2],
                  sense[12], sense[13], info);
    return ::testing::AssertionFailure() << text;
}

TEST_F(WholeBlocks, AWriteTheMediumTakesOnlyInPartLeavesWholeBlocksAndNamesTheFailedOne) {
    struct Case {
        const char* where;
        uint64_t refuse_from;
        size_t chunk;
    };
    const std::vector<Case> cases = {
        {"at the start of block 31", 31 * 512, 512},
        {"inside block 31", 31 * 512 + 100, 7},
        {"at the last byte of block 31", 31 * 512 + 511, 1000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.where);
        medium.take_everything();
        fill(30, 3, 0xEE);
        medium.refuse_from = k.refuse_from;
        const Bytes data = pattern(3 * 512, 3);
        send(30, 3, data, k.chunk);
        EXPECT_EQ(unit.finish(), scsi::CHECK_CONDITION);
        const Sense s = unit.sense(7);
        EXPECT_EQ(s.key, scsi::MEDIUM_ERROR);
        EXPECT_EQ(s.asc, 0x0C);
        EXPECT_TRUE(s.info_valid);
        EXPECT_EQ(s.info, 31u);
        EXPECT_EQ(stored(30, 1), Bytes(data.begin(), data.begin() + 512));
        EXPECT_EQ(stored(31, 1), Bytes(512, 0xEE)) << "the block the medium took in part";
        EXPECT_EQ(stored(32, 1), Bytes(512, 0xEE)) << "a block after the failed one";
        EXPECT_FALSE(medium.torn(31));
        EXPECT_TRUE(names_block(request_sense(unit), 0x0C, 31));
    }
}

TEST_F(WholeBlocks, ABlockThatCannotBePutBackIsAnErrorToReadUntilWrittenWhole) {
    fill(30, 3, 0xEE);
    medium.refuse_from = 31 * 512 + 100;
    medium.refuse_after_short = true;
    send(30, 2, pattern(1024, 3), 512);
    EXPECT_EQ(unit.finish(), scsi::CHECK_CONDITION);
    EXPECT_TRUE(medium.torn(31));
    medium.take_everything();

    // Its bytes are never handed out: the read fails at it, by name.
    Bytes cdb = rw10(0x28, 29, 4);
    cdb.resize(16, 0);
    const CommandPlan plan = unit.start(7, 0, cdb.data(), 10);
    ASSERT_EQ(plan.length, 4u * 512);
    Bytes got(plan.length, 0x55);
    for (size_t pos = 0; pos < got.size(); pos += 512) unit.read_data(pos, got.data() + pos, 512);
    EXPECT_EQ(unit.finish(), scsi::CHECK_CONDITION);
    EXPECT_EQ(Bytes(got.begin() + 1024, got.begin() + 1536), Bytes(512, 0)) << "torn data went out";
    EXPECT_TRUE(names_block(request_sense(unit), 0x11, 31));

    // Written whole, it is mended.
    send(31, 1, pattern(512, 9), 512);
    EXPECT_EQ(unit.finish(), scsi::GOOD);
    EXPECT_FALSE(medium.torn(31));
    EXPECT_EQ(stored(31, 1), pattern(512, 9));
}

// ------------------------------------------------------------------- SDTR

TEST(DiskSdtr, AnswersTheSlowerPeriodAndSmallerOffsetOrTheKnobsSay) {
    struct Case {
        const char* what;
        // The shortest period factor and the largest offset the disk supports. A factor counts 4
        // ns, so 25 is 100 ns and a larger factor is slower.
        SdtrLimits limits;
        DiskFaults faults;
        uint8_t period, offset;
        bool reject;
        uint8_t answer_period, answer_offset;
    };
    DiskFaults none;
    DiskFaults all;
    all.sdtr_reject_all = true;
    DiskFaults below50;
    below50.sdtr_reject_below = 50;
    DiskFaults off17;
    off17.sdtr_answer_offset = 17;
    DiskFaults per24;
    per24.sdtr_answer_period = 24;
    const SdtrLimits dflt{};
    // Without knobs the answer is the larger period and the smaller offset: a request of 10/200
    // against 25/15 gives 25/15. A forced answer replaces its value even where it exceeds both
    // request and limits, as offset 17 does.
    const std::vector<Case> cases = {
        {"request fits: same values", dflt, none, 50, 8, false, 50, 8},
        {"fast request fits", dflt, none, 25, 15, false, 25, 15},
        {"slow request (976 ns) fits", dflt, none, 244, 15, false, 244, 15},
        {"too fast: the disk's period", dflt, none, 12, 8, false, 25, 8},
        {"too far ahead: the disk's offset", dflt, none, 50, 16, false, 50, 15},
        {"both limited", dflt, none, 10, 200, false, 25, 15},
        {"offset 0 stays asynchronous", dflt, none, 50, 0, false, 50, 0},
        {"slow disk", SdtrLimits{50, 7}, none, 25, 15, false, 50, 7},
        {"asynchronous-only disk", SdtrLimits{25, 0}, none, 50, 8, false, 50, 0},
        {"reject every request", dflt, all, 50, 8, true, 0, 0},
        {"reject below 50: 43", dflt, below50, 43, 8, true, 0, 0},
        {"reject below 50: 50", dflt, below50, 50, 8, false, 50, 8},
        {"answer offset 17", dflt, off17, 50, 8, false, 50, 17},
        {"answer period 24", dflt, per24, 50, 8, false, 24, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SdtrAgreement a = answer_sdtr(c.limits, c.faults, c.period, c.offset);
        EXPECT_EQ(a.reject, c.reject);
        // A rejection carries no agreement, so its period and offset are not compared.
        if (c.reject) continue;
        EXPECT_EQ(a.period_factor, c.answer_period);
        EXPECT_EQ(a.offset, c.answer_offset);
    }
}

// A chunk's whole blocks go to the medium in one store; a store the backing
// stops inside a block still leaves that block as it was.
TEST_F(WholeBlocks, AChunksWholeBlocksGoInOneStore) {
    const Bytes data = pattern(3 * 512, 0x31);
    send(10, 3, data, 3 * 512);
    EXPECT_EQ(unit.finish(), scsi::GOOD);
    EXPECT_EQ(medium.writes, (std::vector<std::pair<uint64_t, size_t>>{{10 * 512, 3 * 512}}));
    EXPECT_EQ(stored(10, 3), data);

    fill(30, 3, 0xEE);
    medium.refuse_from = 31 * 512 + 100;  // inside the second block
    send(30, 3, pattern(3 * 512, 0x51), 3 * 512);
    EXPECT_EQ(unit.finish(), scsi::CHECK_CONDITION);
    medium.take_everything();
    EXPECT_EQ(stored(30, 1), pattern(512, 0x51));
    EXPECT_EQ(stored(31, 1), Bytes(512, 0xEE));
    EXPECT_EQ(stored(32, 1), Bytes(512, 0xEE));
    EXPECT_TRUE(names_block(request_sense(unit), 0x0C, 31));
}

}  // namespace
}  // namespace emu
