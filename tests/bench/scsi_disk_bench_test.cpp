// The disk under the bench: the bench's own command sequences on the
// emulated machine (chip, 8237, bus) against the disk, with the defaults
// and with each knob, down to the report the bench prints.
#include "support/bench_fixture.h"

#include <cctype>
#include <cstdio>
#include <ostream>

#include "emu/devices/disk/scsi_disk.h"

namespace {

using benchtest::BenchTest;
using namespace xr71;
using Bytes = std::vector<uint8_t>;

class DiskUnderBench : public BenchTest {
public:
    emu::ScsiDisk* disk = nullptr;
    emu::Machine* m = nullptr;

    void with_disk(const emu::DiskConfig& c = {}) {
        m = &machine();
        if (c.present) {
            std::string err;
            auto d = emu::ScsiDisk::create(m->bus(), c, &err);
            ASSERT_TRUE(d) << err;
            disk = d.get();
            m->add_device(std::move(d));
        }
        init();
        script("", 50'000'000);  // waits may run up to 50 s of virtual time
        take_output();
    }
    void put_cdb(const Bytes& b) {
        for (size_t k = 0; k < b.size(); ++k) cdb[k] = b[k];
    }
    // What the main menu does after a failed action.  The next command may
    // follow at once (keys take no virtual time), while RST is still held.
    void recover() {
        outportb(CHIP_BASE + REG_CMD, 0x03);
        outportb(CHIP_BASE + REG_CMD, 0x02);
        outportb(CHIP_BASE + REG_CMD, 0x80);
        load_regs();
        scsi_error = 0;
    }
    void read256() {
        put_cdb({0x08, 0, 1, 0, static_cast<uint8_t>(parms.blkcount), 0});
        DATA_DRIVER('r', 6, static_cast<int16_t>(byte_count));
    }
    void write256() {
        put_cdb({0x0A, 0, 1, 0, static_cast<uint8_t>(parms.blkcount), 0});
        DATA_DRIVER('w', 6, static_cast<int16_t>(byte_count));
    }
    Bytes on_medium(uint64_t lba, size_t n) {
        Bytes b(n);
        EXPECT_TRUE(disk->medium().read(lba * disk->medium().block_size(), b.data(), n));
        return b;
    }
};

TEST_F(DiskUnderBench, DefaultsServeEveryCommandTheBenchSends) {
    with_disk();
    fillbuff('i', 0x10);
    write256();
    ASSERT_EQ(scsi_error, 0) << take_output();
    fillbuff('d', 0xFF);
    read256();
    ASSERT_EQ(scsi_error, 0) << take_output();
    check_buf(0x10);
    EXPECT_EQ(test_error, 0);

    // The DMA'd command writes and reads block 0x123456 (control byte 0x9A).
    fillbuff('i', 0x50);
    DMA_CDB('w');
    ASSERT_EQ(scsi_error, 0) << take_output();
    EXPECT_EQ(on_medium(0x123456, 1536), benchtest::dma_bytes(0, 1536));
    fillbuff('d', 0xFF);
    DMA_CDB('r');
    ASSERT_EQ(scsi_error, 0) << take_output();
    check_buf(0x50);
    EXPECT_EQ(test_error, 0);

    tur();
    EXPECT_EQ(scsi_error, 0);
    take_output();

    // With the automatic test's identify (disconnect allowed) the disk
    // disconnects and reselects; the bench follows.
    parms.msg_byte = 0xC0;
    parms.detail = 'y';
    fillbuff('d', 0xFF);
    read256();
    ASSERT_EQ(scsi_error, 0) << take_output();
    const std::string out = take_output();
    EXPECT_NE(out.find(" ... Save Data Pointers"), std::string::npos) << out;
    EXPECT_NE(out.find("\nReSelected by device "), std::string::npos) << out;
    EXPECT_NE(out.find("ID Message = 80"), std::string::npos) << out;
    check_buf(0x10);
    EXPECT_EQ(test_error, 0);
}

TEST_F(DiskUnderBench, RequestSenseGetsTheExtendedReplyAndTheSense) {
    // A check condition the bench reports but does not take for a failure
    // (Test Unit Ready with a unit attention) leaves sense to fetch.
    emu::DiskConfig c;
    c.faults.unit_attention = true;
    with_disk(c);
    tur();
    EXPECT_EQ(scsi_error, 0);
    EXPECT_NE(take_output().find("status = 02 CHECK CONDITION"), std::string::npos);
    put_cdb({0x03, 0, 0, 0, 0xFF, 0});
    rqsense(6);
    ASSERT_EQ(scsi_error, 0) << take_output();
    EXPECT_NE(take_output().find("extended reply"), std::string::npos);
    const Bytes sense = benchtest::dma_bytes(0, 18);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x06);
    EXPECT_EQ(sense[7], 10);
    EXPECT_EQ(sense[12], 0x29);
}

TEST_F(DiskUnderBench, QtvReadMovesOneBlockAndTheLinkBitSlowsTheData) {
    with_disk();
    const Bytes block0 = [] {
        Bytes b(512);
        for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(k ^ 0x5A);
        return b;
    }();
    ASSERT_TRUE(disk->medium().write(0, block0.data(), block0.size()));

    // The QTV read (control byte 0xAA) is an ordinary Read(6) of block 0.
    parms.blkcount = 1;
    load_regs();
    put_cdb({0x08, 0, 0, 0, 1, 0xAA});
    DATA_DRIVER('r', 6, static_cast<int16_t>(byte_count));
    ASSERT_EQ(scsi_error, 0) << take_output();
    EXPECT_EQ(benchtest::dma_bytes(0, 512), block0);

    // With the default three blocks the bench waits for 1536 bytes and the
    // disk, asked for one block, sends 512: the data phase check fails.
    parms.blkcount = 3;
    load_regs();
    DATA_DRIVER('r', 6, static_cast<int16_t>(byte_count));
    EXPECT_EQ(scsi_error, 1);
    EXPECT_NE(take_output().find("ERROR isr(2)"), std::string::npos);
    recover();

    // Command menu entry 01: control byte 0x01.  The disk takes the link bit
    // of a read as a request for a delay between REQs: the read completes,
    // only more slowly, and brings the data of blocks 256-258.
    fillbuff('i', 0x21);
    put_cdb({0x0A, 0, 1, 0, 3, 0});
    DATA_DRIVER('w', 6, static_cast<int16_t>(byte_count));
    ASSERT_EQ(scsi_error, 0) << take_output();
    const Bytes written = benchtest::dma_bytes(0, 1536);
    fillbuff('d', 0xFF);
    put_cdb({0x08, 0, 1, 0, 3, 0x01});
    const emu::Nanos before = m->now();
    DATA_DRIVER('r', 6, static_cast<int16_t>(byte_count));
    ASSERT_EQ(scsi_error, 0) << take_output();
    EXPECT_EQ(benchtest::dma_bytes(0, 1536), written);
    EXPECT_GE(m->now() - before, 1536 * emu::ScsiDisk::REQ_DELAY);
}

TEST_F(DiskUnderBench, StrictLinkRefusesCommandMenuEntry01) {
    emu::DiskConfig c;
    c.strict_link = true;
    with_disk(c);
    put_cdb({0x08, 0, 1, 0, 3, 0x01});
    DATA_DRIVER('r', 6, static_cast<int16_t>(byte_count));
    EXPECT_EQ(scsi_error, 1);
    const std::string out = take_output();
    EXPECT_NE(out.find("ERROR isr(1)"), std::string::npos) << out;
    EXPECT_NE(out.find("= 83"), std::string::npos) << out;  // the disk went to STATUS
}

// Every knob ends in one of the bench's reports.
struct KnobCase {
    const char* what;
    void (*set)(emu::DiskConfig&);
    void (*run)(DiskUnderBench&);
    uint8_t scsi_error;
    const char* report;
    bool status_knob = false;  // spoils every command's status phase, a Test Unit Ready's too
};

void do_tur(DiskUnderBench&) { tur(); }
void do_read(DiskUnderBench& t) { t.read256(); }
void do_sync(DiskUnderBench&) {
    parms.detail = 'y';
    sync_nego(200, 8);
}
void do_sync_fast(DiskUnderBench&) {
    parms.detail = 'y';
    sync_nego(100, 8);
}
void do_sync_40mhz(DiskUnderBench&) {
    parms.detail = 'y';
    parms.FASTclk = 'y';
    sync_nego(100, 8);
}
void do_write(DiskUnderBench& t) { t.write256(); }
void do_read_detail(DiskUnderBench& t) {
    parms.detail = 'y';
    t.read256();
}
void do_write_detail(DiskUnderBench& t) {
    parms.detail = 'y';
    t.write256();
}
void do_dma_cdb_write(DiskUnderBench&) { DMA_CDB('w'); }
void do_dma_cdb_read(DiskUnderBench&) { DMA_CDB('r'); }
void do_rqsense(DiskUnderBench& t) {
    t.put_cdb({0x03, 0, 0, 0, 0xFF, 0});
    rqsense(6);
}

const KnobCase knob_cases[] = {
    {"absent", [](emu::DiskConfig& c) { c.present = false; }, do_tur, 1, "Timeout\n\n\n\n"},
    {"absent, a read", [](emu::DiskConfig& c) { c.present = false; }, do_read, 1, "Timeout\n\n\n\n"},
    {"absent, a write", [](emu::DiskConfig& c) { c.present = false; }, do_write, 1, "Timeout\n\n\n\n"},
    {"absent, a DMA'd write", [](emu::DiskConfig& c) { c.present = false; }, do_dma_cdb_write, 1, "Timeout\n\n\n\n"},
    {"absent, a DMA'd read", [](emu::DiskConfig& c) { c.present = false; }, do_dma_cdb_read, 1, "Timeout\n\n\n\n"},
    {"absent, a negotiation", [](emu::DiskConfig& c) { c.present = false; }, do_sync, 1,
     "Timeout, cannot select device\n\n"},
    {"check condition on Test Unit Ready is reported, not failed",
     [](emu::DiskConfig& c) {
         c.faults.forced_checks.push_back({0x00, 2, 0x04, 0});
     },
     do_tur, 0, "status = 02 CHECK CONDITION"},
    {"disconnect and reselection before the data of a read",
     [](emu::DiskConfig& c) { c.disconnect = emu::DisconnectPolicy::always; }, do_read_detail, 0,
     " ... Disconnect Message\nDisconnected\n\nReSelected by device 81  ID Message = 80\nfunction complete"},
    {"disconnect and reselection before the data of a write",
     [](emu::DiskConfig& c) { c.disconnect = emu::DisconnectPolicy::always; }, do_write_detail, 0,
     "\nReSelected by device 81  ID Message = 80\nfunction complete\nData Out ... complete"},
    {"SDTR answered too fast for a 40 MHz clock", [](emu::DiskConfig& c) { c.faults.sdtr_answer_period = 24; },
     do_sync_40mhz, 1, "\nERROR! Synchronous Period too small\n  100ns minimum with a 40MHz clock\n  period = 96 ns"},
    {"unit attention", [](emu::DiskConfig& c) { c.faults.unit_attention = true; }, do_tur, 0,
     "status = 02 CHECK CONDITION"},
    {"check condition on Read(6)",
     [](emu::DiskConfig& c) {
         c.faults.forced_checks.push_back({0x08, 3, 0x11, 0});
     },
     do_read, 1, "ERROR isr(1)"},
    {"SDTR rejected", [](emu::DiskConfig& c) { c.faults.sdtr_reject_all = true; }, do_sync, 1, "Message Reject"},
    {"SDTR rejected below 200 ns", [](emu::DiskConfig& c) { c.faults.sdtr_reject_below = 50; }, do_sync_fast, 1,
     "Message Reject"},
    {"SDTR answered with offset 17", [](emu::DiskConfig& c) { c.faults.sdtr_answer_offset = 17; }, do_sync, 1,
     "\n  ERROR!  Synchronous Offset out of range"},
    {"SDTR answered too fast", [](emu::DiskConfig& c) { c.faults.sdtr_answer_period = 25; }, do_sync, 1,
     "\nERROR! Synchronous Period too small\n  200ns is the smallest permisible period with a 25MHz clock"
     "\n  period = 100 ns"},
    {"slow disk limits the period", [](emu::DiskConfig& c) { c.sdtr.min_period_factor = 62; }, do_sync, 0,
     "\n  Period: 248nS   Offset: 8"},
    {"small offset limit", [](emu::DiskConfig& c) { c.sdtr.max_offset = 3; }, do_sync, 0,
     "\n  Synchronous Offset Register set to: 3\n"},
    {"status instead of data", [](emu::DiskConfig& c) { c.faults.skip_data = true; }, do_read, 1, "ERROR isr(1)"},
    {"command complete before data", [](emu::DiskConfig& c) { c.faults.message_before_data = 0x00; }, do_read, 1,
     " ... received unsupported message = 00 hex"},
    {"restore pointers before data", [](emu::DiskConfig& c) { c.faults.message_before_data = 0x03; }, do_read, 1,
     " ... received unsupported message = 03 hex"},
    {"three bytes in status and message", [](emu::DiskConfig& c) { c.faults.extra_status_byte = true; }, do_read, 1,
     "ERROR isr(3)", true},
    {"short sense", [](emu::DiskConfig& c) { c.faults.sense_length = 4; }, do_rqsense, 1, "extended reply"},
    {"bad parity in the data",
     [](emu::DiskConfig& c) {
         c.faults.parity_phase = emu::ParityPhase::data_in;
         c.faults.parity_index = 5;
     },
     do_read, 1, "ERROR isr(2)"},
    {"bad parity in the status",
     [](emu::DiskConfig& c) {
         c.faults.parity_phase = emu::ParityPhase::status;
         c.faults.parity_index = 0;
     },
     do_read, 1, "ERROR isr(3)", true},
};

class DiskKnobReports : public DiskUnderBench, public ::testing::WithParamInterface<KnobCase> {};

TEST_P(DiskKnobReports, ReachTheBenchsFailureReport) {
    const KnobCase& k = GetParam();
    emu::DiskConfig c;
    k.set(c);
    with_disk(c);
    parms.parity = 'y';
    load_regs();
    k.run(*this);
    const std::string out = take_output();
    EXPECT_EQ(scsi_error, k.scsi_error) << out;
    EXPECT_NE(out.find(k.report), std::string::npos) << out;
    // Whatever happened, the main menu's recovery brings the disk back.
    recover();
    if (!disk) return;
    EXPECT_FALSE(disk->connected());
    EXPECT_FALSE(disk->disconnected_command());
    tur();
    EXPECT_EQ(scsi_error, k.status_knob ? 1 : 0) << take_output();
}

INSTANTIATE_TEST_SUITE_P(Knobs, DiskKnobReports, ::testing::ValuesIn(knob_cases),
                         [](const ::testing::TestParamInfo<KnobCase>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(DiskUnderBench, CorruptedReadDataFailsTheCompare) {
    emu::DiskConfig c;
    c.faults.corrupt_read = true;
    c.faults.corrupt_offset = 100;
    c.faults.corrupt_xor = 0x01;
    with_disk(c);
    fillbuff('i', 0x10);
    write256();
    fillbuff('d', 0xFF);
    read256();
    ASSERT_EQ(scsi_error, 0);
    check_buf(0x10);
    EXPECT_EQ(test_error, 1);
    EXPECT_NE(take_output().find("\n  error beginning at location 0064"), std::string::npos);
}

TEST_F(DiskUnderBench, NoCommandAfterSdtrEndsTheNegotiationQuietly) {
    emu::DiskConfig c;
    c.faults.no_command_after_sdtr = true;
    with_disk(c);
    parms.detail = 'y';
    sync_nego(200, 8);
    const std::string out = take_output();
    EXPECT_EQ(scsi_error, 0) << out;
    EXPECT_EQ(parms.sync_offset, 8);
    EXPECT_EQ(out.find("Test Unit Ready"), std::string::npos) << out;
    EXPECT_FALSE(disk->connected());
    EXPECT_TRUE(emu::is_bus_free(m->bus().lines()));
}

TEST_F(DiskUnderBench, AHangingDiskIsLeftOnlyByAKey) {
    emu::DiskConfig c;
    c.faults.hang = emu::DiskHang::data;
    with_disk(c);
    script("@{100000}x", 50'000'000);  // a key after 100 ms of waiting
    const emu::Nanos before = m->now();
    read256();
    EXPECT_GE(m->now() - before, 100'000'000u);
    EXPECT_EQ(scsi_error, 1);
    EXPECT_EQ(pause_flag, 1);
    const std::string out = take_output();
    // The disk is in DATA IN but asks for no byte: the selection step never ends.
    EXPECT_NE(out.find("Keyboard hit while waiting for interrupt: isr(1)"), std::string::npos) << out;
    recover();
    tur();  // no data phase: served
    EXPECT_EQ(scsi_error, 0) << take_output();
}

TEST_F(DiskUnderBench, SlowReselectionIsWaitedFor) {
    emu::DiskConfig c;
    c.reselect_delay = 2'000'000'000;
    with_disk(c);
    parms.msg_byte = 0xC0;
    const emu::Nanos before = m->now();
    read256();
    EXPECT_EQ(scsi_error, 0) << take_output();
    EXPECT_GE(m->now() - before, 2'000'000'000u);
}

// The automatic test's cases against the disk: every case passes with the
// defaults, at either clock, and the disk's SDTR knobs end the sweep where
// the bench says they should.
struct SweepCase {
    const char* what;
    uint8_t part_code;     // 0x12: 25 MHz, 0x11: 40 MHz
    uint8_t reject_below;  // SDTR period factors below this get MESSAGE REJECT
    const char* ends_with;
    uint8_t test_error;
};

class DiskSweep : public DiskUnderBench, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(DiskSweep, SynchronousSweepEndsAsTheDiskAllows) {
    const SweepCase& k = GetParam();
    emu::MachineConfig mc;
    mc.chip.part_code = k.part_code;
    m = &machine(mc);
    emu::DiskConfig c;
    c.faults.sdtr_reject_below = k.reject_below;
    std::string err;
    auto d = emu::ScsiDisk::create(m->bus(), c, &err);
    ASSERT_TRUE(d) << err;
    disk = d.get();
    m->add_device(std::move(d));
    init();
    script("", 50'000'000);
    take_output();

    synch_test(0);
    const std::string out = take_output();
    EXPECT_EQ(test_error, k.test_error) << out;
    EXPECT_EQ(scsi_error, k.test_error);  // a failed negotiation above 200 ns leaves it set
    ASSERT_GE(out.size(), std::string(k.ends_with).size());
    EXPECT_EQ(out.substr(out.size() - std::string(k.ends_with).size()), k.ends_with) << out;
    if (k.reject_below == 0) {
        asynch_test();
        EXPECT_EQ(test_error, 0);
        dma_cdb_test();
        EXPECT_EQ(test_error, 0);
        EXPECT_EQ(take_output(),
                  "\nInitiator Asynchronous test .............. pass"
                  "\nDMA the CDB Test ......................... pass");
    }
}

const SweepCase sweep_cases[] = {
    {"all_pass_at_25MHz", 0x12, 0, "............ pass", 0},
    {"all_pass_at_40MHz", 0x11, 0, "............ pass", 0},
    {"refusing_200ns_at_40MHz", 0x11, 51, "\n  Target cannot support FAST SCSI transfer rate", 0},
    {"refusing_225ns_at_40MHz", 0x11, 57, "\n\n  failed synchronous negotiation", 1},
    {"refusing_200ns_at_25MHz", 0x12, 51, "\n  Target cannot support FAST SCSI transfer rate", 0},
};

INSTANTIATE_TEST_SUITE_P(Sweeps, DiskSweep, ::testing::ValuesIn(sweep_cases),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return std::string(info.param.what); });

}  // namespace

// With DMA 'n' a write goes by programmed I/O, 16 bytes to a chunk, and the
// data is on the disk.
TEST_F(DiskUnderBench, ProgrammedIoWriteLandsOnTheDiskInSixteenByteChunks) {
    with_disk();
    parms.DMA = 'n';
    fillbuff('i', 0x33);
    const Bytes sent = benchtest::dma_bytes(0, 1536);
    ports().clear();
    write256();
    ASSERT_EQ(scsi_error, 0) << take_output();
    EXPECT_EQ(on_medium(256, 1536), sent);
    // Every chunk: 16 bytes pushed into the FIFO, then 0x10 (transfer).
    size_t chunks = 0, pushed = 0;
    for (const auto& [reg, value] : chip_writes()) {
        if (reg == REG_FIFO) ++pushed;
        if (reg != REG_CMD) continue;
        if (value == 0x10) {
            EXPECT_EQ(pushed, 16u) << "chunk " << chunks;
            ++chunks;
        }
        pushed = 0;  // the selection's bytes went with its own command
    }
    EXPECT_EQ(chunks, 1536u / 16);
}

// The reports of a negotiation's steps that only a target breaking the
// rules of MESSAGE OUT, of SDTR or of COMMAND reaches, whole and exact.
// What the dump reads from the chip while printing (command, count and
// configuration registers) is read again afterwards; the snapshot's values
// are what the disk's fault leaves.
struct NegotiationFault {
    const char* what;
    void (*set)(emu::DiskConfig&);
    int phase;
    uint8_t status, intstat, fifo_flags;
    const char* fifo;  // the bytes left in the FIFO, as the dump prints them
};

const NegotiationFault negotiation_faults[] = {
    {"COMMAND after the IDENTIFY, ATN still asserted",
     [](emu::DiskConfig& c) { c.faults.command_after_identify = true; }, 16, 0x82, 0x18, 5, "01 03 01 32 08 "},
    {"SDTR answered by going on to COMMAND",
     [](emu::DiskConfig& c) { c.faults.sdtr_no_answer = emu::SdtrNoAnswer::command; }, 17, 0x82, 0x10, 0, ""},
    {"SDTR rejected after its third byte",
     [](emu::DiskConfig& c) { c.faults.sdtr_no_answer = emu::SdtrNoAnswer::reject_early; }, 17, 0x87, 0x10, 2,
     "32 08 "},
    {"SDTR asked for again", [](emu::DiskConfig& c) { c.faults.sdtr_no_answer = emu::SdtrNoAnswer::again; }, 17, 0x86,
     0x10, 0, ""},
    {"MESSAGE IN after the pad bytes of the Test Unit Ready",
     [](emu::DiskConfig& c) { c.faults.message_before_status = 0x03; }, 19, 0x87, 0x10, 0, ""},
};

void PrintTo(const NegotiationFault& f, std::ostream* os) { *os << f.what; }

class NegotiationFaultReports : public DiskUnderBench, public ::testing::WithParamInterface<NegotiationFault> {};

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

TEST_P(NegotiationFaultReports, ShowTheStepsReportWordForWord) {
    const NegotiationFault& f = GetParam();
    emu::DiskConfig c;
    f.set(c);
    with_disk(c);
    sync_nego(200, 8);  // quiet: the report alone is printed
    const std::string out = take_output();
    EXPECT_EQ(scsi_error, 1);

    auto rd = [](uint16_t reg) { return inportb(CHIP_BASE + reg); };
    const unsigned count = (rd(REG_TCMID) << 8) | rd(REG_TCLO);
    char count_text[8];
    std::snprintf(count_text, sizeof count_text, "%04X", count);
    const std::string regs =
        "\n  Command Register   = " + hex2(rd(REG_CMD)) + "\n  Config 1 register  = " + hex2(rd(REG_CONFIG1)) +
        "\n  Config 2 register  = " + hex2(rd(REG_CONFIG2)) + "\n  Config 3 register  = " + hex2(rd(REG_CONFIG3));
    const std::string config4 = "\n  Config 4 register  = " + hex2(rd(REG_CONFIG4));
    const std::string fifo = f.fifo_flags ? std::string("\n  FIFO contents = ") + f.fifo : "";
    const std::string st = hex2(f.status), in = hex2(f.intstat), fl = hex2(f.fifo_flags);
    std::string want;
    switch (f.phase) {
    case 16:
        want = "ERROR isr(16)\n\n  Status Register    = " + st + "   expected 86h\n  Interrupt Register = " + in +
               "   expected 18h\n  FIFO flags         = " + fl + "\n  Transfer Count     = " + count_text + regs +
               config4 + fifo;
        break;
    case 17:
        want = "ERROR isr(17)\n\n  Status Register    = " + st + "   expected 87h\n  Interrupt Register = " + in +
               "   expected 10h\n  FIFO flags         = " + fl +
               "   expected  0\n  Transfer Count     = " + count_text + regs + config4 + fifo;
        break;
    case 19:
        want = "ERROR isr(19)\n  Status Register    = " + st + "   expected 83h\n  Interrupt Register = " + in +
               "   expected 10h\n  FIFO flags         = " + fl + "\n  Transfer Count   = " + count_text + regs + fifo;
        break;
    }
    EXPECT_EQ(out, want);

    // The main menu's recovery brings the disk back; with a fault in every
    // command's status only the negotiation's own report is left to see.
    recover();
    EXPECT_FALSE(disk->connected());
    if (f.phase != 19) {
        tur();
        EXPECT_EQ(scsi_error, 0) << take_output();
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, NegotiationFaultReports, ::testing::ValuesIn(negotiation_faults),
                         [](const ::testing::TestParamInfo<NegotiationFault>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });
