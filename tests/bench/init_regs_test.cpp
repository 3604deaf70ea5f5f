// init and load_regs: the chip start-up sequence, the part code decisions,
// and the registers formed from the parameters.
#include "support/bench_fixture.h"

#include <cstring>

namespace {

using benchtest::BenchTest;
using namespace xr71;
using Writes = std::vector<std::pair<uint16_t, uint8_t>>;

// Checks how the parameters become chip register values and how start-up chooses them. load_regs
// computes byte_count and writes ten registers in a fixed order, keeping copies of the three
// configuration values. init resets the chip, reads the part code, sets the clock parameters from
// it, runs load_regs and finally programs the DMA channel for the data buffer. The clock choice
// must therefore come before load_regs, or the registers would hold the wrong settings.
class LoadRegs : public BenchTest {};

TEST_F(LoadRegs, WritesTenRegistersInOrder) {
    struct Case {
        const char* name;
        parameters p;
        uint8_t clock, timeout, tclo, tcmid, dest, period, offset, c1, c3;
    };
    // Starts each row from the default set and applies one change, so a row shows which registers
    // that change reaches. The list is positional: a field added to or moved within parameters
    // must be followed here and in RestoresEveryDefault.
    auto with = [](auto change) {
        parameters p{0, 7, 'y', 0x80, 0, 5, 512, 3, 153, 'y', 5, 'n', 'n', 'n', 'n', 0, 'y'};
        change(p);
        return p;
    };
    // Expected values follow from the parameters: 512 x 3 is 0x0600, split into 0x00 and 0x06;
    // config 1 is the chip's own ID plus 0x10 for parity, so 7 gives 0x17; a timeout of 300
    // (0x12C) keeps only its low byte, 0x2C.
    Case cases[] = {
        {"defaults", with([](parameters&) {}), 5, 0x99, 0x00, 0x06, 0, 5, 0x00, 0x17, 0x00},
        {"no parity", with([](parameters& p) { p.parity = 'n'; }), 5, 0x99, 0x00, 0x06, 0, 5, 0x00, 0x07, 0x00},
        {"mid 3 tid 6", with([](parameters& p) {
             p.mid = 3;
             p.tid = 6;
         }),
         5, 0x99, 0x00, 0x06, 6, 5, 0x00, 0x13, 0x00},
        {"req/ack 3 offset 15", with([](parameters& p) {
             p.REQ_ACK = 3;
             // REQ_ACK fills the high nibble and the offset the low one: 3 and 15 give 0x3F.
             p.sync_offset = 15;
         }),
         5, 0x99, 0x00, 0x06, 0, 5, 0x3F, 0x17, 0x00},
        {"offset 16 stays off the req/ack nibble", with([](parameters& p) {
             p.REQ_ACK = 3;
             // 16 does not fit in four bits and would spill into the REQ_ACK nibble, so the
             // register gets 15 instead.
             p.sync_offset = 16;
         }),
         5, 0x99, 0x00, 0x06, 0, 5, 0x3F, 0x17, 0x00},
        {"offset 16, req/ack 0", with([](parameters& p) { p.sync_offset = 16; }), 5, 0x99, 0x00, 0x06, 0, 5, 0x0F, 0x17,
         0x00},
        {"fast scsi and fast clock", with([](parameters& p) {
             // FAST_SCSI contributes bit 0x01 and FASTclk bit 0x02 of config 3, which gives 0x03
             // here and 0x02 in the next row.
             p.FAST_SCSI = 'y';
             p.FASTclk = 'y';
             p.clock = 0;
         }),
         0, 0x99, 0x00, 0x06, 0, 5, 0x00, 0x17, 0x03},
        {"fast clock only", with([](parameters& p) { p.FASTclk = 'y'; }), 5, 0x99, 0x00, 0x06, 0, 5, 0x00, 0x17, 0x02},
        {"4096 x 4", with([](parameters& p) {
             p.blksize = 4096;
             p.blkcount = 4;
         }),
         5, 0x99, 0x00, 0x40, 0, 5, 0x00, 0x17, 0x00},
        {"timeout 300", with([](parameters& p) { p.timeout = 300; }), 5, 0x2C, 0x00, 0x06, 0, 5, 0x00, 0x17, 0x00},
        {"period 35", with([](parameters& p) { p.sync_period = 35; }), 5, 0x99, 0x00, 0x06, 0, 35, 0x00, 0x17, 0x00},
    };
    fake();
    for (const auto& c : cases) {
        ports().clear();
        parms = c.p;
        load_regs();
        Writes want = {{REG_CLOCKCONV, c.clock},    {REG_TIMEOUT, c.timeout}, {REG_TCLO, c.tclo},
                       {REG_TCMID, c.tcmid},        {REG_DEST_ID, c.dest},    {REG_SYNC_PERIOD, c.period},
                       {REG_SYNC_OFFSET, c.offset}, {REG_CONFIG1, c.c1},      {REG_CONFIG2, 0x08},
                       {REG_CONFIG3, c.c3}};
        EXPECT_EQ(chip_writes(), want) << c.name;
        // load_regs only writes; the values it needs come from parms, not from reading the chip.
        EXPECT_TRUE(chip_reads().empty()) << c.name;
        EXPECT_EQ(config1_image, c.c1) << c.name;
        EXPECT_EQ(config2_image, 0x08) << c.name;
        EXPECT_EQ(config3_image, c.c3) << c.name;
        // The limit of 15 applies to the register value alone, so a parameter of 16 must still
        // read 16 afterwards.
        EXPECT_EQ(parms.sync_offset, c.p.sync_offset) << c.name << ": the parameter keeps its value";
    }
}

TEST_F(LoadRegs, ByteCountIsASixteenBitProduct) {
    fake();
    parms.blksize = 4096;
    parms.blkcount = 4;
    load_regs();
    EXPECT_EQ(byte_count, 16384u);
    parms.blksize = 4096;
    parms.blkcount = 17;  // 69632 does not fit in 16 bits
    load_regs();
    // 69632 - 65536 leaves 4096.
    EXPECT_EQ(byte_count, 69632u & 0xFFFF);
}

class Init : public BenchTest {};

TEST_F(Init, ResetsReadsThePartCodeAndChoosesTheClock) {
    struct Case {
        uint8_t part;
        uint16_t clock, FASTclk, FAST_SCSI;
        uint8_t config3;
    } cases[] = {
        {0x11, 0, 'y', 'y', 0x03},
        {0x91, 0, 'y', 'n', 0x02},
        {0xA2, 0, 'y', 'n', 0x02},
        {0x12, 5, 'n', 'n', 0x00},
    };
    for (const auto& c : cases) {
        // Clears what the previous part left behind, so its clock settings cannot satisfy this
        // case.
        reset_state();
        emu::MachineConfig config;
        config.chip.part_code = c.part;
        machine(config);
        init();
        SCOPED_TRACE(testing::Message() << "part code " << std::hex << int(c.part));
        EXPECT_EQ(RCB, c.part);
        EXPECT_EQ(parms.clock, c.clock);
        EXPECT_EQ(parms.FASTclk, c.FASTclk);
        EXPECT_EQ(parms.FAST_SCSI, c.FAST_SCSI);

        // The start-up sequence, then load_regs.
        Writes w = chip_writes();
        // Five start-up writes plus the ten of load_regs.
        ASSERT_GE(w.size(), 15u);
        Writes head(w.begin(), w.begin() + 5);
        EXPECT_EQ(
            head,
            (Writes{{REG_CMD, 0x02}, {REG_CMD, 0x80}, {REG_CONFIG2, 0x40}, {REG_CMD, 0x80}, {REG_CONFIG2, 0x00}}));
        // Index 5 is the first write of load_regs, so the clock value chosen from the part code
        // has to be in parms by then.
        EXPECT_EQ(w[5], (std::pair<uint16_t, uint8_t>{REG_CLOCKCONV, c.clock}));
        EXPECT_EQ(w.back(), (std::pair<uint16_t, uint8_t>{REG_CONFIG3, c.config3}));
        EXPECT_EQ(chip_reads(), std::vector<uint16_t>{REG_TCHI});
        // The part code is read between the second 0x80 and the CONFIG2 clear.
        const auto& log = ports().log();
        // Both start at 0, so if neither access is found the check below fails instead of passing
        // by accident.
        size_t read_at = 0, clear_at = 0;
        for (size_t k = 0; k < log.size(); k++) {
            if (!log[k].write && log[k].port == CHIP_BASE + REG_TCHI) read_at = k;
            if (log[k].write && log[k].port == CHIP_BASE + REG_CONFIG2 && log[k].value == 0) clear_at = k;
        }
        // Adjacent log entries: no other port access comes between the read and the clear, so the
        // read happens while CONFIG2 still holds 0x40.
        EXPECT_EQ(read_at + 1, clear_at);
        // Last: the DMA channel set up for the data buffer, memory to chip.
        EXPECT_EQ(writes_to(0x0B), std::vector<uint8_t>{0x4B});
        EXPECT_EQ(writes_to(0x07), (std::vector<uint8_t>{0x00, 0x06}));
        EXPECT_EQ(abs_adrs, 0x20000u);
    }
}

TEST_F(Init, RestoresEveryDefault) {
    // With this part code init keeps the default clock and fast settings; 0x11, for example, would
    // change three of the fields compared below.
    fake().reg[REG_TCHI] = 0x12;
    // Every field differs from its default, so one that init failed to set would show.
    parms = parameters{5, 2, 'n', 0xC0, 9, 30, 32, 300, 7, 'n', 3, 'y', 'y', 'y', 'y', 9, 'n'};
    init();
    parameters want{0, 7, 'y', 0x80, 0, 5, 512, 3, 153, 'y', 5, 'n', 'n', 'n', 'n', 0, 'y'};
    // Compares raw bytes, which works only while parameters has no padding.
    EXPECT_EQ(std::memcmp(&parms, &want, sizeof want), 0);
    EXPECT_EQ(byte_count, 1536u);
    EXPECT_EQ(dmabyte, (FarPtr{DMA_BUF_SEG, 0}));
    EXPECT_EQ(cdb, (FarPtr{CDB_BUF_SEG, 0}));
}

TEST_F(Init, NoChipKeepsTheDefaults) {
    emu::MachineConfig config;
    config.chip_present = false;
    machine(config);
    init();
    // The absent chip reads as 0xFF, which selects none of the fast settings.
    EXPECT_EQ(RCB, 0xFF);
    EXPECT_EQ(parms.clock, 5);
    EXPECT_EQ(parms.FASTclk, 'n');
}

}  // namespace
