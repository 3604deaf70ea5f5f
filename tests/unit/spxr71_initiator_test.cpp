// The chip as initiator, driven through its ports as the bench drives it,
// against the emulated disk on the machine's bus.  After every command the
// registers are read in the bench's order (status, step, interrupt, FIFO
// flags, counter) and compared with what a controller gives for that step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/scsi/bus_trace.h"
#include "emu/machine.h"
#include "emu/devices/disk/scsi_disk.h"
#include "support/chip_registers.h"

namespace emu {
namespace {

using namespace support;

// Compares the fields the expectation gives (ANY: not looked at).

constexpr uint32_t BUF = 0x20000, BUF2 = 0x30000, CDB_BUF = 0x10000;

class InitiatorTest : public ::testing::Test {
protected:
    explicit InitiatorTest(const MachineConfig& config = {})
        : machine(std::make_unique<Machine>(config)), m(*machine) {}

    std::unique_ptr<Machine> machine;
    Machine& m;
    ScsiDisk* disk = nullptr;
    std::vector<std::string> trace_lines;
    BusTrace trace{[this](const std::string& l) { trace_lines.push_back(l); }};

    void SetUp() override { add_disk(DiskConfig{}); }
    void TearDown() override { m.bus().set_observer(nullptr); }  // the trace goes before the machine

    void add_disk(DiskConfig cfg) {
        std::string err;
        auto d = ScsiDisk::create(m.bus(), cfg, &err);
        ASSERT_TRUE(d) << err;
        disk = d.get();
        m.add_device(std::move(d));
        m.bus().set_observer(&trace);
        load_regs();
    }

    void wr(uint16_t r, uint8_t v) { m.out(0x100 + r, v); }
    uint8_t rd(uint16_t r) { return m.in(0x100 + r); }

    // As the bench's load_regs does with its defaults (own ID 7, parity on).
    void load_regs(uint16_t byte_count = 1536, uint8_t sync_period = 5, uint8_t sync_offset = 0, uint8_t config3 = 0,
                   uint8_t dest = 0) {
        wr(CLOCKCONV, 5);
        wr(TIMEOUT, 153);
        wr(TCLO, byte_count & 0xFF);
        wr(TCMID, byte_count >> 8);
        wr(DEST_ID, dest);
        wr(SYNC_PERIOD, sync_period);
        wr(SYNC_OFFSET, sync_offset);
        wr(CONFIG1, 0x17);
        wr(CONFIG2, 0x08);
        wr(CONFIG3, config3);
    }

    // 8237 channel 3 as the bench programs it (count = number of bytes).
    void dma(uint32_t addr, uint16_t count, bool to_memory) {
        m.out(0x0A, 0x07);
        m.out(0x0B, to_memory ? 0x47 : 0x4B);
        m.out(0x0C, 0);
        m.out(0x06, addr & 0xFF);
        m.out(0x06, (addr >> 8) & 0xFF);
        m.out(0x82, (addr >> 16) & 0xFF);
        m.out(0x07, count & 0xFF);
        m.out(0x07, count >> 8);
        m.out(0x0A, 0x03);
    }

    // The bench's wait and snapshot; fails the test after `limit` of
    // virtual time without an interrupt.
    Snap wait(Nanos limit = 1'000'000'000) {
        const Nanos until = m.now() + limit;
        while (!(rd(STATUS) & 0x80)) {
            if (m.now() > until) {
                ADD_FAILURE() << "no interrupt";
                return Snap{ANY, ANY, ANY, ANY, ANY};
            }
        }
        return support::read_snap([this](uint16_t r) { return rd(r); });
    }
    Snap cmd(uint8_t c) {
        wr(CMD, c);
        return wait();
    }
    std::vector<uint8_t> fifo(int n) {
        std::vector<uint8_t> v;
        for (int i = 0; i < n; ++i) v.push_back(rd(FIFO));
        return v;
    }
    // select(): identify (with ATN) and the CDB through the FIFO.
    void load_select(const std::vector<uint8_t>& cdb, int identify = 0x80) {
        wr(CMD, 0x01);
        if (identify >= 0) wr(FIFO, static_cast<uint8_t>(identify));
        for (uint8_t b : cdb) wr(FIFO, b);
    }
    void fill(uint32_t addr, size_t n, uint8_t seed) {
        for (size_t i = 0; i < n; ++i)
            m.memory().write(addr + static_cast<uint32_t>(i), static_cast<uint8_t>(seed + i));
    }
    bool same(uint32_t a, uint32_t b, size_t n) {
        return std::memcmp(m.memory().data() + a, m.memory().data() + b, n) == 0;
    }
    // Status and message, then message accepted to bus free.
    void finish_command(uint8_t status_byte = 0) {
        wr(CMD, 0x01);
        EXPECT_TRUE(matches(cmd(0x11), {0x87, ANY, 0x08, 2, ANY}));
        EXPECT_EQ(fifo(2), (std::vector<uint8_t>{status_byte, 0x00}));
        wr(CMD, 0x01);
        EXPECT_TRUE(matches(cmd(0x12), {0x80, ANY, 0x20, ANY, ANY}));
    }
    // sync_nego's exchange: select with ATN and stop, SDTR out, the reply in
    // (left in the FIFO and returned), then the padded Test Unit Ready.
    std::vector<uint8_t> negotiate(uint8_t factor, uint8_t offset) {
        wr(CMD, 0x01);
        for (uint8_t b : {uint8_t{0x80}, uint8_t{0x01}, uint8_t{0x03}, uint8_t{0x01}, factor, offset}) wr(FIFO, b);
        EXPECT_TRUE(matches(cmd(0x43), {0x86, 1, 0x18, 5, ANY}));
        EXPECT_TRUE(matches(cmd(0x10), {0x87, ANY, 0x10, 0, ANY}));
        wr(CMD, 0x01);
        for (int bytes = 0; bytes < 16; ++bytes) {
            EXPECT_TRUE(matches(cmd(0x10), {0x87, ANY, 0x08, ANY, ANY}));
            if ((cmd(0x12).status & 7) != 7) break;
        }
        EXPECT_EQ(rd(STATUS) & 7, 2);
        std::vector<uint8_t> reply = fifo(rd(FIFOFLAGS) & 0x1F);
        wr(CMD, 0x01);
        EXPECT_TRUE(matches(cmd(0x98), {0x83, ANY, 0x10, 0, ANY}));
        finish_command();
        return reply;
    }
    // A whole Write(6)/Read(6) by DMA at `lba`, the way DATA_DRIVER does it.
    Snap dma_command(bool write, uint32_t addr, uint8_t blocks, uint16_t lba = 256) {
        const uint16_t n = static_cast<uint16_t>(blocks * 512);
        load_select({static_cast<uint8_t>(write ? 0x0A : 0x08), static_cast<uint8_t>(lba >> 16),
                     static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), blocks, 0});
        EXPECT_TRUE(matches(cmd(0x42), {write ? 0x80 : 0x81, 4, 0x18, 0, ANY}));
        dma(addr, n, !write);
        wr(TCLO, n & 0xFF);
        wr(TCMID, n >> 8);
        Snap s = cmd(0x90);
        wr(CMD, 0x80);
        return s;
    }
};

TEST_F(InitiatorTest, WriteThenReadByDmaWithAtn) {
    fill(BUF, 1536, 0x11);
    EXPECT_TRUE(matches(dma_command(true, BUF, 3), {0x93, ANY, 0x10, 0, 0}));
    finish_command();
    EXPECT_TRUE(matches(dma_command(false, BUF2, 3), {0x93, ANY, 0x10, 0, 0}));
    finish_command();
    EXPECT_TRUE(same(BUF, BUF2, 1536));
    EXPECT_EQ(m.dma().channel(3).current_count, 0);  // one byte of the channel's count left
}

TEST_F(InitiatorTest, SelectionWithoutAtnStraightToStatus) {
    load_select({0, 0, 0, 0, 0, 0}, -1);  // Test Unit Ready
    EXPECT_TRUE(matches(cmd(0x41), {0x83, 4, 0x18, 0, ANY}));
    finish_command();
    bool saw = false;
    for (const auto& l : trace_lines) saw |= l.find("SELECTION WITHOUT ATN  7 -> 0") != std::string::npos;
    EXPECT_TRUE(saw);
}

TEST_F(InitiatorTest, SelectionTimeOutOnAnAbsentId) {
    load_regs(1536, 5, 0, 0, /*dest=*/3);
    load_select({0, 0, 0, 0, 0, 0});
    const Nanos t0 = m.now();
    wr(CMD, 0x42);
    Snap s = wait();
    EXPECT_EQ(s.intstat, 0x20);
    const Nanos took = m.now() - t0;
    const Nanos timeout = m.chip()->selection_timeout();  // 153 x 8192 x 5 x 40 ns
    EXPECT_EQ(timeout, 250'675'200u);
    EXPECT_GE(took, timeout);
    EXPECT_LE(took, timeout + 20'000);  // arbitration and the poll
    EXPECT_TRUE(is_bus_free(m.bus().lines()));
}

TEST_F(InitiatorTest, ProgrammedIoWriteInSixteenByteChunks) {
    // 32 bytes of a 512-byte block by FIFO: two chunks still in DATA OUT,
    // then the rest; the last chunk finds the target in STATUS.
    fill(BUF, 512, 0x40);
    load_select({0x0A, 0, 1, 0, 1, 0});
    EXPECT_TRUE(matches(cmd(0x42), {0x80, 4, 0x18, 0, ANY}));
    for (int chunk = 0; chunk < 32; ++chunk) {
        for (int i = 0; i < 16; ++i) wr(FIFO, m.memory().read(BUF + chunk * 16 + i));
        Snap s = cmd(0x10);
        if (chunk < 31) ASSERT_TRUE(matches(s, {0x80, ANY, 0x10, 0, ANY})) << chunk;
        else EXPECT_TRUE(matches(s, {0x83, ANY, 0x10, 0, ANY}));
    }
    finish_command();
    EXPECT_TRUE(matches(dma_command(false, BUF2, 1), {0x93, ANY, 0x10, 0, 0}));
    finish_command();
    EXPECT_TRUE(same(BUF, BUF2, 512));
}

TEST_F(InitiatorTest, DisconnectAndReselection) {
    fill(BUF, 512, 0x77);
    EXPECT_TRUE(matches(dma_command(true, BUF, 1), {0x93, ANY, 0x10, 0, 0}));
    finish_command();
    // Identify with the disconnect privilege: SAVE DATA POINTER, DISCONNECT,
    // bus free, 0x44, reselection with IDENTIFY, then the data.
    load_select({0x08, 0, 1, 0, 1, 0}, 0xC0);
    EXPECT_TRUE(matches(cmd(0x42), {0x87, 4, 0x18, 0, ANY}));
    EXPECT_TRUE(matches(cmd(0x10), {0x87, ANY, 0x08, 1, ANY}));
    EXPECT_EQ(fifo(1), std::vector<uint8_t>{0x02});
    EXPECT_TRUE(matches(cmd(0x12), {0x87, ANY, 0x10, 0, ANY}));
    EXPECT_TRUE(matches(cmd(0x10), {0x87, ANY, 0x08, 1, ANY}));
    EXPECT_EQ(fifo(1), std::vector<uint8_t>{0x04});
    EXPECT_TRUE(matches(cmd(0x12), {0x80, ANY, 0x20, 0, ANY}));
    EXPECT_FALSE(m.bus().lines().has(sig::BSY));
    const Nanos freed = m.now();
    Snap s = cmd(0x44);
    EXPECT_TRUE(matches(s, {0x87, ANY, 0x0C, 2, ANY}));
    EXPECT_GE(m.now() - freed, DiskConfig{}.reselect_delay);
    EXPECT_EQ(fifo(2), (std::vector<uint8_t>{0x81, 0x80}));  // the reselection's IDs, the target's IDENTIFY
    EXPECT_TRUE(matches(cmd(0x12), {0x81, ANY, 0x10, 0, ANY}));
    dma(BUF2, 512, true);
    wr(TCLO, 0x00);
    wr(TCMID, 0x02);
    EXPECT_TRUE(matches(cmd(0x90), {0x93, ANY, 0x10, 0, 0}));
    wr(CMD, 0x80);
    finish_command();
    EXPECT_TRUE(same(BUF, BUF2, 512));
}

TEST_F(InitiatorTest, RequestSenseResumedInTheSamePhase) {
    // 8 bytes, the counter runs out with the target still in DATA IN; a new
    // 0x90 with a reloaded counter takes the other ten.
    load_select({0x03, 0, 0, 0, 0xFF, 0});
    EXPECT_TRUE(matches(cmd(0x42), {0x81, 4, 0x18, 0, ANY}));
    dma(BUF, 8, true);
    wr(TCLO, 8);
    wr(TCMID, 0);
    EXPECT_TRUE(matches(cmd(0x90), {0x91, ANY, 0x10, 0, 0}));
    const uint8_t more = m.memory().read(BUF + 7);
    EXPECT_EQ(more, 10);
    dma(BUF + 8, more, true);
    wr(TCLO, more);
    wr(TCMID, 0);
    EXPECT_TRUE(matches(cmd(0x90), {0x93, ANY, 0x10, 0, 0}));
    wr(CMD, 0x80);
    finish_command();
    EXPECT_EQ(m.memory().read(BUF), 0x70);
}

TEST_F(InitiatorTest, CdbByDmaWithAndWithoutAtn) {
    struct Case {
        bool atn, write;
        int status;
    } cases[] = {{true, true, 0x90}, {false, false, 0x91}, {true, false, 0x91}, {false, true, 0x90}};
    fill(BUF, 1536, 0x33);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "atn " << c.atn << " write " << c.write);
        std::vector<uint8_t> cdb = {static_cast<uint8_t>(c.write ? 0x0A : 0x08), 0x12, 0x34, 0x56, 3, 0x9A};
        if (c.atn) cdb.insert(cdb.begin(), 0x80);
        for (size_t i = 0; i < cdb.size(); ++i) m.memory().write(CDB_BUF + static_cast<uint32_t>(i), cdb[i]);
        dma(CDB_BUF, static_cast<uint16_t>(cdb.size()), false);
        wr(TCLO, static_cast<uint8_t>(cdb.size()));
        wr(TCMID, 0);
        EXPECT_TRUE(matches(cmd(c.atn ? 0xC2 : 0xC1), {c.status, 4, 0x18, 0, 0}));
        dma(c.write ? BUF : BUF2, 1536, !c.write);
        wr(TCLO, 0x00);
        wr(TCMID, 0x06);
        EXPECT_TRUE(matches(cmd(0x90), {0x93, ANY, 0x10, 0, 0}));
        wr(CMD, 0x80);
        finish_command();
    }
    EXPECT_TRUE(same(BUF, BUF2, 1536));
}

TEST_F(InitiatorTest, SdtrExchangeThenPaddedTestUnitReadyThenSynchronousRead) {
    fill(BUF, 1536, 0x21);
    EXPECT_TRUE(matches(dma_command(true, BUF, 3), {0x93, ANY, 0x10, 0, 0}));
    finish_command();

    wr(CMD, 0x01);
    for (uint8_t b : {0x80, 0x01, 0x03, 0x01, 0x32, 0x0F}) wr(FIFO, b);  // 200 ns, offset 15
    EXPECT_TRUE(matches(cmd(0x43), {0x86, 1, 0x18, 5, ANY}));
    EXPECT_TRUE(matches(cmd(0x10), {0x87, ANY, 0x10, 0, ANY}));
    wr(CMD, 0x01);
    int bytes = 0;
    for (; bytes < 16; ++bytes) {
        ASSERT_TRUE(matches(cmd(0x10), {0x87, ANY, 0x08, ANY, ANY}));
        const Snap s = cmd(0x12);
        if ((s.status & 7) != 7) break;
    }
    EXPECT_EQ(bytes, 4);  // the fifth byte's acceptance shows COMMAND
    EXPECT_EQ(rd(STATUS) & 7, 2);
    EXPECT_EQ(fifo(5), (std::vector<uint8_t>{0x01, 0x03, 0x01, 0x32, 0x0F}));
    EXPECT_EQ(disk->agreement(7).offset, 15);

    load_regs(1536, 5, 15);  // 5 clocks at 25 MHz = 200 ns, offset 15
    wr(CMD, 0x01);
    EXPECT_TRUE(matches(cmd(0x98), {0x83, ANY, 0x10, 0, 1536 - 6}));
    wr(CMD, 0x01);
    wr(CMD, 0x11);
    wr(CMD, 0x80);
    EXPECT_TRUE(matches(wait(), {0x87, ANY, 0x08, 2, ANY}));
    EXPECT_EQ(fifo(2), (std::vector<uint8_t>{0x00, 0x00}));  // GOOD, COMMAND COMPLETE
    wr(CMD, 0x01);
    EXPECT_TRUE(matches(cmd(0x12), {0x80, ANY, 0x20, ANY, ANY}));

    // Synchronous within both sides' settings: every byte arrives.
    EXPECT_TRUE(matches(dma_command(false, BUF2, 3), {0x93, ANY, 0x10, 0, 0}));
    finish_command();
    EXPECT_TRUE(same(BUF, BUF2, 1536));
    bool sync_seen = false;
    for (const auto& l : trace_lines)
        sync_seen |= l.find("DATA IN  1536 bytes") != std::string::npos && l.find("[synchronous]") != std::string::npos;
    EXPECT_TRUE(sync_seen);

    // The chip set for a smaller offset than agreed: the disk runs further
    // ahead than the chip can hold while its DMA lags; bytes are lost, the
    // counter does not run out before STATUS.
    load_regs(1536, 5, 4);
    std::memset(m.memory().data() + BUF2, 0, 1536);
    Snap s = dma_command(false, BUF2, 3);
    EXPECT_EQ(s.status, 0x83);
    EXPECT_EQ(s.intstat, 0x10);
    EXPECT_NE(s.count, 0);
    EXPECT_FALSE(same(BUF, BUF2, 1536));
}

TEST_F(InitiatorTest, StatusAndMessageWithAnExtraStatusByte) {
    m.bus().detach(0);
    DiskConfig cfg;
    cfg.faults.extra_status_byte = true;
    add_disk(cfg);
    load_select({0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(matches(cmd(0x42), {0x83, 4, 0x18, 0, ANY}));
    wr(CMD, 0x01);
    EXPECT_TRUE(matches(cmd(0x11), {0x87, ANY, 0x08, 3, ANY}));
}

TEST_F(InitiatorTest, ParityErrorOfTheTargetShowsWhenCheckingIsOn) {
    m.bus().detach(0);
    DiskConfig cfg;
    cfg.faults.parity_phase = ParityPhase::data_in;
    cfg.faults.parity_index = 5;
    add_disk(cfg);
    for (bool check : {true, false}) {
        SCOPED_TRACE(check);
        load_regs();
        wr(CONFIG1, check ? 0x17 : 0x07);
        Snap s = dma_command(false, BUF2, 1);
        EXPECT_EQ(s.status, check ? 0xB3 : 0x93);
        EXPECT_EQ(s.intstat, 0x10);
        finish_command();
    }
}

TEST_F(InitiatorTest, BusResetByTheChipResetsTheDiskAndOthersResetsRaiseTheInterrupt) {
    load_select({0x08, 0, 1, 0, 1, 0});
    EXPECT_TRUE(matches(cmd(0x42), {0x81, 4, 0x18, 0, ANY}));
    Snap s = cmd(0x03);  // the chip's own interrupt for its reset
    EXPECT_EQ(s.intstat, 0x80);
    EXPECT_FALSE(disk->connected());
    m.scheduler().advance(timing::RESET_HOLD);
    EXPECT_EQ(m.bus().lines(), BusLines{});
    // Another device resets the bus: the chip reports it unless CONFIG1 bit 6.
    m.bus().pulse_reset(3);
    EXPECT_EQ(wait().intstat, 0x80);
    m.scheduler().advance(timing::RESET_HOLD);
    wr(CONFIG1, 0x57);
    m.bus().pulse_reset(3);
    m.scheduler().advance(timing::RESET_HOLD);
    EXPECT_FALSE(rd(STATUS) & 0x80);
}

TEST_F(InitiatorTest, TransferCommandsWithNoTargetAreIllegal) {
    for (uint8_t c : {0x10, 0x90, 0x11, 0x12, 0x98, 0x22}) {
        SCOPED_TRACE(int(c));
        EXPECT_EQ(cmd(c).intstat, 0x40);
    }
}

// The 40 MHz part: the sweep's long periods need clock counts above 31,
// which the five-bit register keeps as 0-3: 32-35 clocks.
MachineConfig forty_mhz() {
    MachineConfig cfg;
    cfg.chip.part_code = 0x91;
    return cfg;
}

class FortyMhzTest : public InitiatorTest {
protected:
    FortyMhzTest() : InitiatorTest(forty_mhz()) {}
};

TEST_F(FortyMhzTest, SynchronousWriteWithinAndBeyondTheTargetsPeriod) {
    // 872 ns agreed (factor 218); the chip sends as its register says.  A
    // register value of 3 is 35 clocks, not 3 (75 ns would garble the data).
    struct Case {
        uint8_t period_reg;  // clocks of 25 ns
        bool intact;
    } cases[] = {{3, true} /* 875 ns */,
                 {0, true} /* 800 ns: within the latch's slack */,
                 {28, false} /* 700 ns: too fast for the disk's setting */};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.period_reg));
        fill(BUF, 1536, static_cast<uint8_t>(c.period_reg * 5));
        load_regs(1536, 5, 0, 0x02);
        EXPECT_EQ(negotiate(218, 7), (std::vector<uint8_t>{0x01, 0x03, 0x01, 218, 7}));
        load_regs(1536, c.period_reg, 7, 0x02);
        EXPECT_TRUE(matches(dma_command(true, BUF, 3), {0x93, ANY, 0x10, 0, 0}));
        // Mis-latched bytes reach the disk with bad parity: CHECK CONDITION.
        finish_command(c.intact ? 0x00 : 0x02);
        std::memset(m.memory().data() + BUF2, 0, 1536);
        EXPECT_TRUE(matches(dma_command(false, BUF2, 3), {0x93, ANY, 0x10, 0, 0}));
        finish_command();
        EXPECT_EQ(same(BUF, BUF2, 1536), c.intact);
    }
}

}  // namespace
}  // namespace emu
