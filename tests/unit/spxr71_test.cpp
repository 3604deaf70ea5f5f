// The SPXR71 register model, seen from the ISA bus at 0x100-0x10F.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "emu/machine.h"
#include "support/chip_registers.h"

namespace {

using namespace support;

// Gives each test a new machine with the chip fitted and drives the chip through its I/O ports, so
// reads have their real side effects: reading INTSTAT clears the pending interrupt, its step and
// the error bits. Tests go through chip.core() only for what the ports cannot set or show, such as
// a raised interrupt, a counted byte or a stored setting. Virtual time moves with the port
// accesses, and the timing tests rely on that to reach a timeout just by polling STATUS.
class ChipTest : public ::testing::Test {
protected:
    explicit ChipTest(const emu::ChipConfig& chip = {}) : m(emu::MachineConfig{true, chip}) {}

    emu::Machine m;
    // Must stay declared after m, because members are initialised in that order. It dereferences
    // m.chip(), which is null for an empty socket, so the fixture needs a machine built with a
    // chip.
    emu::Spxr71& chip = *m.chip();

    uint8_t rd(uint16_t reg) { return m.in(0x100 + reg); }
    void wr(uint16_t reg, uint8_t v) { m.out(0x100 + reg, v); }
    uint16_t counter() {
        // Read in a statement of its own because the operands of | have no fixed order, and each
        // read is a port access. Bytes 0x12 and 0x34 give 0x1234.
        uint8_t mid = rd(TCMID);
        return static_cast<uint16_t>(mid << 8 | rd(TCLO));
    }
    // Writes the start count low byte first, then issues 0x80, a no-operation with the DMA bit
    // set. Without that command the counter would keep its old value.
    void load_counter(uint16_t v) {
        wr(TCLO, static_cast<uint8_t>(v));
        wr(TCMID, static_cast<uint8_t>(v >> 8));
        wr(CMD, 0x80);
    }
    // The bench's start-up sequence; returns what TCHI then reads.
    uint8_t read_part_code() {
        // The chip reset clears whatever the test had set up, FIFO and configuration included, so
        // call this before loading registers.
        wr(CMD, 0x02);
        wr(CMD, 0x80);
        wr(CONFIG2, 0x40);
        // This second DMA command, given while CONFIG2 holds 0x40, is the one that puts the code
        // in TCHI.
        wr(CMD, 0x80);
        uint8_t code = rd(TCHI);
        wr(CONFIG2, 0x00);
        return code;
    }
    // Runs virtual time until the chip interrupts; the time it took, or
    // NEVER after `limit`.
    emu::Nanos wait_interrupt(emu::Nanos limit) {
        // An interrupt still pending from earlier ends the wait at once, so callers must have read
        // INTSTAT before. The interrupt that ends the wait stays latched for the caller to check,
        // since polling STATUS does not clear it.
        emu::Nanos start = m.now();
        while (!(rd(STATUS) & 0x80))
            if (m.now() - start > limit) return emu::NEVER;
        return m.now() - start;
    }
};

// The part code is fixed when a machine is built, so each code gets a machine of its own.
TEST_F(ChipTest, StartUpSequencePresentsThePartCodeInTchi) {
    for (uint8_t code : {0x12, 0x11, 0x91, 0xA2, 0x00}) {
        emu::Machine other(emu::MachineConfig{true, emu::ChipConfig{code, {}}});
        other.out(0x103, 0x02);
        other.out(0x103, 0x80);
        other.out(0x10B, 0x40);
        other.out(0x103, 0x80);
        EXPECT_EQ(other.in(0x10E), code);
    }
    // Feature enable without a DMA command after it does not show the code,
    // and a DMA command with CONFIG2 at 0x08 (as the registers are loaded) puts 0 there.
    wr(CMD, 0x02);
    wr(CONFIG2, 0x40);
    EXPECT_EQ(rd(TCHI), 0x00);
    EXPECT_EQ(read_part_code(), 0x12);
    wr(CONFIG2, 0x08);
    EXPECT_EQ(rd(TCHI), 0x12) << "kept until the next DMA command";
    wr(CMD, 0x80);
    EXPECT_EQ(rd(TCHI), 0x00);
}

TEST_F(ChipTest, ConfigurationRegistersReadBackAndWriteOnlyOffsetsShowTheReadSide) {
    for (uint8_t v : {0x17, 0x07, 0xFF, 0x00}) {
        // The three values differ for each v, so a write landing in the wrong register shows. For
        // 0xFF they are 0xFF, 0xA5 and, after wrapping, 0x00.
        wr(CONFIG1, v);
        wr(CONFIG2, static_cast<uint8_t>(v ^ 0x5A));
        wr(CONFIG3, static_cast<uint8_t>(v + 1));
        EXPECT_EQ(rd(CONFIG1), v);
        EXPECT_EQ(rd(CONFIG2), static_cast<uint8_t>(v ^ 0x5A));
        EXPECT_EQ(rd(CONFIG3), static_cast<uint8_t>(v + 1));
    }
    EXPECT_EQ(rd(CONFIG4), emu::spx::CONFIG4_VALUE);

    wr(DEST_ID, 0x55);
    wr(TIMEOUT, 0x99);
    wr(SYNC_PERIOD, 0x05);
    wr(SYNC_OFFSET, 0x3F);
    wr(CLOCKCONV, 0x05);
    wr(TEST, 0x07);
    EXPECT_EQ(rd(STATUS), 0x00);
    EXPECT_EQ(rd(INTSTAT), 0x00);
    EXPECT_EQ(rd(SEQSTEP), 0x00);
    EXPECT_EQ(rd(FIFOFLAGS), 0x00);
    EXPECT_EQ(rd(CLOCKCONV), 0x00);
    EXPECT_EQ(rd(TEST), 0x00);
    EXPECT_EQ(rd(0xF), 0x00);
    // These values cannot be read back through the ports, so the stored settings are checked
    // directly to show that the writes were not lost.
    const emu::ChipSettings& s = chip.core().settings;
    EXPECT_EQ(s.dest_id, 0x55);
    EXPECT_EQ(s.timeout, 0x99);
    EXPECT_EQ(s.sync_period, 0x05);
    EXPECT_EQ(s.sync_offset, 0x3F);
    EXPECT_EQ(s.clock_conversion, 0x05);
}

TEST_F(ChipTest, FifoKeepsOrderAndCountsZeroToSixteen) {
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(rd(FIFOFLAGS) & 0x1F, k);
        wr(FIFO, static_cast<uint8_t>(0xA0 + k));
    }
    EXPECT_EQ(rd(FIFOFLAGS) & 0x1F, 16);
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(rd(FIFO), 0xA0 + k);
        EXPECT_EQ(rd(FIFOFLAGS) & 0x1F, 15 - k);
    }
    // Round the ring more than once: order still holds.
    for (int r = 0; r < 3; ++r) {
        // Three rounds of 11 bytes make 33, more than twice the depth of 16, so the positions wrap
        // in the middle of a round as well as at its edge.
        for (int k = 0; k < 11; ++k) wr(FIFO, static_cast<uint8_t>(r * 16 + k));
        for (int k = 0; k < 11; ++k) EXPECT_EQ(rd(FIFO), r * 16 + k);
    }
    wr(FIFO, 1);
    wr(FIFO, 2);
    wr(CMD, 0x01);
    EXPECT_EQ(rd(FIFOFLAGS) & 0x1F, 0);
}

// What a chunk takes from the FIFO: from every place in the ring, every
// count (the bytes may wrap round its end), into a buffer with room to
// spare, which keeps what lies beyond the bytes taken.
TEST(ChipFifoTake, TakesTheOldestBytesInOrderFromAnyPlaceInTheRing) {
    for (size_t start = 0; start < emu::ChipFifo::DEPTH; ++start) {
        for (size_t held = 0; held <= emu::ChipFifo::DEPTH; ++held) {
            for (size_t want : {size_t{0}, size_t{1}, held / 2, held, held + 3}) {
                emu::ChipFifo fifo;
                for (size_t i = 0; i < start; ++i) fifo.push(0xEE);
                for (size_t i = 0; i < start; ++i) fifo.pop();
                for (size_t i = 0; i < held; ++i) fifo.push(static_cast<uint8_t>(0x40 + i));
                std::vector<uint8_t> dst(24, 0x5A);
                const size_t k = fifo.take(dst.data(), want);
                const size_t expect = std::min(want, held);
                ASSERT_EQ(k, expect) << start << " " << held << " " << want;
                for (size_t i = 0; i < dst.size(); ++i)
                    ASSERT_EQ(dst[i], i < k ? 0x40 + i : 0x5A) << "byte " << i << " from " << start << ", " << held;
                ASSERT_EQ(fifo.count(), held - k);
                if (k < held) {
                    EXPECT_EQ(fifo.pop(), 0x40 + k) << "the rest stays, oldest first";
                }
            }
        }
    }
}

TEST_F(ChipTest, FifoOverflowDropsTheByteAndLatchesGrossErrorUnderflowReadsZero) {
    // Writes 1 to 17; the last finds the FIFO full and is dropped, so 1 to 16 read back below.
    // Starting at 1 keeps the stored bytes distinct from the 0 that an empty FIFO returns.
    for (int k = 0; k < 17; ++k) wr(FIFO, static_cast<uint8_t>(k + 1));
    EXPECT_EQ(rd(FIFOFLAGS) & 0x1F, 16);
    // Gross error alone: bit 7 is clear, so an overflow raises no interrupt.
    EXPECT_EQ(rd(STATUS), 0x40);
    EXPECT_EQ(rd(STATUS), 0x40) << "latched, not cleared by reading the status";
    rd(INTSTAT);
    EXPECT_EQ(rd(STATUS), 0x00);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(rd(FIFO), k + 1);

    EXPECT_EQ(rd(FIFO), 0x00);
    EXPECT_EQ(rd(FIFO), 0x00);
    EXPECT_EQ(rd(FIFOFLAGS) & 0x1F, 0);
    EXPECT_EQ(rd(STATUS), 0x00);
    wr(FIFO, 0x42);
    EXPECT_EQ(rd(FIFO), 0x42) << "an underflow leaves the FIFO usable";
}

TEST_F(ChipTest, DmaCommandLoadsTheCounterFromTheStartCount) {
    for (uint16_t v : {0x0001, 0x00FF, 0x0100, 0x1234, 0x8000, 0xA55A, 0xFFFF, 0x0000}) {
        load_counter(v);
        EXPECT_EQ(counter(), v);
    }
    load_counter(0x0600);
    wr(TCLO, 0x34);
    wr(TCMID, 0x12);
    EXPECT_EQ(counter(), 0x0600) << "the start count alone does not reach the counter";
    wr(CMD, 0x00);
    wr(CMD, 0x01);
    EXPECT_EQ(counter(), 0x0600) << "only a DMA command loads it";
    // FIFO flush with the DMA bit set: the bit loads the counter whatever the command under it is.
    wr(CMD, 0x81);
    EXPECT_EQ(counter(), 0x1234);
}

TEST_F(ChipTest, CountZeroIsSetWhenATransferCountsDownAndClearedByTheNextLoad) {
    emu::TransferCounter& c = chip.core().counter;
    load_counter(3);
    // Counts on the model's counter directly, standing for transferred bytes, since no bus
    // transfer runs here: 3 less 2 leaves 1.
    c.count(2);
    EXPECT_EQ(counter(), 1);
    EXPECT_EQ(rd(STATUS) & 0x10, 0);
    c.count(5);  // no further than zero
    EXPECT_EQ(counter(), 0);
    EXPECT_EQ(rd(STATUS), 0x10);
    rd(INTSTAT);
    EXPECT_EQ(rd(STATUS), 0x10) << "a counter state, not an interrupt event";
    wr(CMD, 0x80);
    EXPECT_EQ(rd(STATUS), 0x00);

    load_counter(0);
    EXPECT_EQ(c.remaining(), 0x10000u) << "a loaded 0 counts 65536 bytes";
    // The counter reads 0 here as well, but count zero means that a transfer ran out, not that the
    // register holds 0.
    EXPECT_EQ(rd(STATUS) & 0x10, 0);
    c.count(1);
    EXPECT_EQ(counter(), 0xFFFF);
}

TEST_F(ChipTest, ReadingIntstatClearsTheLatchStepAndErrors) {
    chip.core().interrupt.raise(0x18, 4);
    chip.core().status.set_parity_error();
    chip.core().status.set_phase(7);
    wr(FIFO, 0xAB);
    // 0x80 for the interrupt, 0x20 for the parity error and 7 for the phase. STATUS, SEQSTEP and
    // FIFOFLAGS must be read before INTSTAT, which clears the step and the error.
    EXPECT_EQ(rd(STATUS), 0xA7);
    EXPECT_EQ(rd(SEQSTEP), 0x04);
    // Step 4 shifted left by five is 0x80, plus one byte in the FIFO.
    EXPECT_EQ(rd(FIFOFLAGS), 0x81) << "bits 7-5 carry the step";
    EXPECT_EQ(rd(INTSTAT), 0x18);
    EXPECT_EQ(rd(STATUS), 0x07) << "the phase stays";
    EXPECT_EQ(rd(SEQSTEP), 0x00);
    EXPECT_EQ(rd(INTSTAT), 0x00);
    EXPECT_EQ(rd(FIFOFLAGS), 0x01) << "the FIFO is not touched";

    // Two interrupts before the acknowledge: their bits add up.
    chip.core().interrupt.raise(0x10, 2);
    chip.core().interrupt.raise(0x08, 3);
    // The step is not added up like the bits: the later 3 replaces the 2, while 0x10 and 0x08
    // combine to 0x18.
    EXPECT_EQ(rd(SEQSTEP), 3);
    EXPECT_EQ(rd(INTSTAT), 0x18);
}

TEST_F(ChipTest, ResetBusRaisesTheResetInterruptUnlessDisabled) {
    wr(CMD, 0x03);
    EXPECT_EQ(rd(STATUS), 0x80);
    EXPECT_EQ(rd(INTSTAT), 0x80);
    EXPECT_EQ(rd(STATUS), 0x00);

    // Bit 0x40 of CONFIG1 turns the reset interrupt off, and then neither STATUS nor INTSTAT shows
    // the bus reset.
    wr(CONFIG1, 0x47);
    wr(CMD, 0x03);
    EXPECT_EQ(rd(STATUS), 0x00);
    EXPECT_EQ(rd(INTSTAT), 0x00);
}

TEST_F(ChipTest, ResetChipReturnsEveryRegisterToItsResetValue) {
    wr(CONFIG1, 0x17);
    wr(CONFIG2, 0x48);
    wr(CONFIG3, 0x03);
    wr(TIMEOUT, 153);
    wr(CLOCKCONV, 5);
    load_counter(0x1234);
    wr(FIFO, 1);
    wr(CMD, 0x03);  // interrupt pending
    wr(CMD, 0x02);
    EXPECT_EQ(rd(STATUS), 0x00);
    EXPECT_EQ(rd(INTSTAT), 0x00);
    EXPECT_EQ(rd(FIFOFLAGS), 0x00);
    EXPECT_EQ(counter(), 0x0000);
    EXPECT_EQ(rd(CONFIG1), 0x00);
    EXPECT_EQ(rd(CONFIG2), 0x00);
    EXPECT_EQ(rd(CONFIG3), 0x00);
    EXPECT_EQ(rd(TCHI), 0x00);
    // CMD reads back the last command written, here the reset itself.
    EXPECT_EQ(rd(CMD), 0x02);
    wr(CMD, 0x80);
    EXPECT_EQ(counter(), 0x0000) << "the start count was cleared too";
    // Both cleared registers count as their maximum: timeout 0 as 256 units and clock factor 0 as
    // 8, which gives 671,088,640 ns with a 40 ns clock.
    EXPECT_EQ(chip.selection_timeout(), 256ull * 8192 * 8 * 40);
}

// The timeout is units x 8192 x factor x clock period, and the part code selects the period: 40 ns
// for 0x12, 25 ns for the other codes here. For the first row, 153 x 8192 x 5 x 40 gives
// 250,675,200 ns.
TEST_F(ChipTest, SelectionTimeoutFollowsTimeoutFactorAndClock) {
    struct Case {
        uint8_t part, timeout, factor;
        emu::Nanos ns;
    };
    const Case cases[] = {
        {0x12, 153, 5, 250'675'200},  // the defaults: about 250 ms
        {0x91, 153, 0, 250'675'200},  // 40 MHz with factor 8 (0): the same
        {0x11, 153, 5, 156'672'000}, {0xA2, 1, 2, 409'600},
        {0x12, 1, 2, 655'360},       {0x12, 0, 7, 587'202'560},  // timeout 0: 256 units
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.part) << " " << std::dec << int(c.timeout) << " "
                                        << int(c.factor));
        emu::Machine mm(emu::MachineConfig{true, emu::ChipConfig{c.part, {}}});
        mm.out(0x105, c.timeout);
        mm.out(0x109, c.factor);
        EXPECT_EQ(mm.chip()->selection_timeout(), c.ns);
    }
}

TEST_F(ChipTest, SelectionOnAnEmptyBusEndsInDisconnectAfterTheTimeout) {
    for (uint8_t sel : {0x41, 0x42, 0x43, 0xC1, 0xC2, 0x40}) {
        SCOPED_TRACE(int(sel));
        // Each round starts from a chip reset, which also clears the timeout and clock factor, so
        // both are written again.
        wr(CMD, 0x02);
        wr(TIMEOUT, 2);
        wr(CLOCKCONV, 5);
        const emu::Nanos timeout = chip.selection_timeout();  // 2 x 8192 x 5 x 40 ns
        ASSERT_EQ(timeout, 3'276'800u);
        wr(CMD, sel);
        emu::Nanos took = wait_interrupt(2 * timeout);
        ASSERT_NE(took, emu::NEVER);
        // One I/O cycle of slack each way, because the start and the end of the wait are only
        // known to the nearest port access.
        EXPECT_GE(took, timeout - emu::Machine::IO_CYCLE);
        EXPECT_LE(took, timeout + emu::Machine::IO_CYCLE);
        EXPECT_EQ(rd(STATUS), 0x80);
        EXPECT_EQ(rd(SEQSTEP), 0);
        EXPECT_EQ(rd(INTSTAT), 0x20);
    }
}

TEST_F(ChipTest, CommandWhileASelectionRunsIsRefusedAndResetAbortsIt) {
    wr(TIMEOUT, 1);
    wr(CLOCKCONV, 2);
    wr(CMD, 0x42);
    wr(FIFO, 9);
    wr(CMD, 0x01);  // chip-local commands act at once
    EXPECT_EQ(rd(FIFOFLAGS) & 0x1F, 0);
    wr(TCLO, 0x10);
    wr(CMD, 0xC1);
    // Interrupt plus gross error; INTSTAT then names the cause, 0x40 for an illegal command.
    EXPECT_EQ(rd(STATUS), 0xC0);
    EXPECT_EQ(counter(), 0x0000) << "a refused DMA command loads nothing";
    EXPECT_EQ(rd(INTSTAT), 0x40);
    EXPECT_NE(wait_interrupt(chip.selection_timeout()), emu::NEVER) << "the first selection goes on";
    EXPECT_EQ(rd(INTSTAT), 0x20);

    for (uint8_t abort : {0x02, 0x03}) {
        SCOPED_TRACE(int(abort));
        wr(TIMEOUT, 1);
        wr(CLOCKCONV, 2);
        // Taken before the abort, because a chip reset clears the registers it is computed from
        // and would stretch the wait below to the reset default.
        const emu::Nanos timeout = chip.selection_timeout();
        wr(CMD, 0x41);
        wr(CMD, abort);
        // The bus reset raises an interrupt of its own, which would end the wait below at once and
        // look like the selection finishing.
        rd(INTSTAT);
        EXPECT_EQ(wait_interrupt(2 * timeout), emu::NEVER);
    }
}

TEST_F(ChipTest, BusCommandsNeedingAConnectionAreIllegalOnAnEmptyBus) {
    for (uint8_t cmd : {0x10, 0x11, 0x12, 0x90, 0x98, 0x20, 0x22, 0x24, 0x27, 0x28, 0xA2, 0xAA, 0x3F}) {
        SCOPED_TRACE(int(cmd));
        wr(CMD, cmd);
        EXPECT_EQ(rd(STATUS) & 0x80, 0x80);
        // Reading INTSTAT also clears the interrupt, so the next command's check cannot pass on
        // this one.
        EXPECT_EQ(rd(INTSTAT), 0x40);
    }
    wr(CMD, 0x44);  // waits for a selection that never comes
    EXPECT_EQ(wait_interrupt(10'000'000), emu::NEVER);
}

TEST_F(ChipTest, EveryByteOutsideTheCommandSetIsIllegalAtOnce) {
    int outside = 0;
    for (int op = 0; op < 0x80; ++op) {
        if (emu::spx::command_info(static_cast<uint8_t>(op))) continue;
        ++outside;
        for (int dma : {0x00, 0x80}) {
            const uint8_t cmd = static_cast<uint8_t>(op | dma);
            SCOPED_TRACE(int(cmd));
            wr(CMD, 0x02);
            wr(CMD, cmd);
            EXPECT_EQ(rd(STATUS), 0x80);
            EXPECT_EQ(rd(INTSTAT), 0x40);
        }
    }
    EXPECT_EQ(outside, 128 - 21) << "the command set is 21 commands";
}

// The chip's DMA link is channel 3 of the machine's 8237.
TEST_F(ChipTest, DmaLinkMovesBytesThroughChannel3) {
    m.out(0x0C, 0);
    m.out(0x06, 0x00);
    m.out(0x06, 0x00);
    m.out(0x82, 0x02);
    m.out(0x0C, 0);
    // The 8237 moves one byte more than its count, so 2 allows three.
    m.out(0x07, 2);
    m.out(0x07, 0);
    m.out(0x0B, 0x47);
    m.out(0x0A, 0x03);
    emu::DmaLink& link = chip.core().dma;
    const uint8_t bytes[] = {7, 8, 9, 10};
    // The fourth byte is refused at terminal count, so the last one stored is 9 at 0x20002.
    EXPECT_EQ(link.from_chip(bytes, 4), 3u);
    EXPECT_EQ(m.memory().read(0x20002), 9);
    EXPECT_EQ(link.byte_time(), emu::Dma8237::SINGLE_BYTE_TIME);
    link.request(true);
    // Bits 7 to 4 of the 8237's status show pending requests, bit 7 that of channel 3.
    EXPECT_EQ(m.in(0x08) & 0x80, 0x80);
}

// Builds the chip with the FIFO count fault on and, with bit -1, no stuck counter bit.
struct FifoFault : ChipTest {
    FifoFault() : ChipTest(emu::ChipConfig{0x12, {true, -1, false}}) {}
};

TEST_F(FifoFault, FullFifoReportsFifteen) {
    for (int k = 0; k < 16; ++k) {
        wr(FIFO, static_cast<uint8_t>(k));
        // Only the full count is wrong: 1 to 15 read correctly, and the sixteenth byte leaves the
        // reading at 15.
        EXPECT_EQ(rd(FIFOFLAGS) & 0x1F, k == 15 ? 15 : k + 1);
    }
    wr(CMD, 0x02);  // a reset does not repair it
    for (int k = 0; k < 16; ++k) wr(FIFO, 0);
    EXPECT_EQ(rd(FIFOFLAGS) & 0x1F, 15);
}

// A load that already agrees with the stuck bit reads back unchanged, while one that differs
// changes in that bit alone: 0x0000 with bit 3 stuck at 1 reads 0x0008.
TEST(CounterFault, StuckBitReadsItsStuckValue) {
    struct Case {
        int bit;
        bool at;
        uint16_t load, reads;
    };
    const Case cases[] = {
        {3, true, 0x0000, 0x0008},   {3, true, 0xFFFF, 0xFFFF},  {15, false, 0x8000, 0x0000},
        {15, false, 0x7FFF, 0x7FFF}, {0, false, 0x0001, 0x0000},
    };
    for (const Case& c : cases) {
        emu::Machine mm(emu::MachineConfig{true, emu::ChipConfig{0x12, {false, c.bit, c.at}}});
        mm.out(0x100, static_cast<uint8_t>(c.load));
        mm.out(0x101, static_cast<uint8_t>(c.load >> 8));
        mm.out(0x103, 0x80);
        uint8_t mid = mm.in(0x101);
        EXPECT_EQ(static_cast<uint16_t>(mid << 8 | mm.in(0x100)), c.reads) << c.bit << " " << c.load;
    }
}

// Builds its own machine because the fixture needs a chip. The two writes check that commands and
// data sent to the empty socket have no effect on what its ports read.
TEST(EmptySocket, EveryChipPortReadsFF) {
    emu::Machine mm(emu::MachineConfig{false, {}});
    EXPECT_EQ(mm.chip(), nullptr);
    mm.out(0x103, 0x03);
    mm.out(0x102, 0x00);
    for (uint16_t port = 0x100; port <= 0x10F; ++port) EXPECT_EQ(mm.in(port), 0xFF) << port;
}

}  // namespace
