// The 8237 of the emulated machine against the published part: programmed
// through its ports as a PC program does, driven by a device on channel 3.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emu/machine.h"

namespace {

using emu::Dma8237;

// These tests program channel 3 through the machine's I/O ports, then play the device by calling
// from_device or to_device directly, and check the byte counts those return. Results are read back
// through the ports, the channel's state or the machine's memory. Each test gets a fresh fixture
// and so a fresh machine, but inside one test the mask, mode, command register and flip-flop carry
// over from step to step. The order of port writes therefore matters: address and count are 16-bit
// values passed through 8-bit ports that share a single flip-flop.
constexpr int CH = 3;

class Dma8237Test : public ::testing::Test {
protected:
    emu::Machine m;
    Dma8237& dma = m.dma();

    // Channel 3 programmed the way a DOS program does it.
    void program(uint32_t physical, uint16_t count, uint8_t mode) {
        m.out(0x0A, 0x07);  // mask while programming
        // Clears the flip-flop, whatever value is written, so that the next byte is taken as the
        // low one even if an earlier access stopped halfway.
        m.out(0x0C, 0x00);
        m.out(0x06, static_cast<uint8_t>(physical));
        m.out(0x06, static_cast<uint8_t>(physical >> 8));
        m.out(0x82, static_cast<uint8_t>(physical >> 16));
        m.out(0x0C, 0x00);
        m.out(0x07, static_cast<uint8_t>(count));
        m.out(0x07, static_cast<uint8_t>(count >> 8));
        m.out(0x0B, mode);
        m.out(0x0A, 0x03);  // unmask
    }
    uint16_t read_word(uint16_t port) {
        m.out(0x0C, 0x00);
        // The low byte is read in its own statement because C++ does not fix the order in which
        // the operands of | are evaluated, and both reads use the same port.
        uint8_t lo = m.in(port);
        return static_cast<uint16_t>(lo | (m.in(port) << 8));
    }
    // Offers n bytes counting up from first, and returns how many the controller accepted, which
    // may be fewer than n.
    size_t send(size_t n, uint8_t first = 1) {  // device -> memory
        std::vector<uint8_t> bytes(n);
        for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(first + k);
        return dma.from_device(CH, bytes.data(), n);
    }
    uint8_t mem(uint32_t a) { return m.memory().read(a); }
};

TEST_F(Dma8237Test, AddressAndCountGoThroughTheFlipFlopLowByteFirst) {
    m.out(0x0C, 0);
    m.out(0x06, 0x34);
    m.out(0x06, 0x12);
    m.out(0x06, 0xCD);  // no clear in between: the flip-flop is at the low byte again
    m.out(0x0C, 0);
    m.out(0x07, 0x78);
    m.out(0x07, 0x56);
    EXPECT_EQ(dma.channel(CH).base_address, 0x12CD);
    EXPECT_EQ(read_word(0x06), 0x12CD);
    EXPECT_EQ(read_word(0x07), 0x5678);
    EXPECT_EQ(dma.channel(CH).base_count, 0x5678);

    // A read moves the flip-flop too: a lone read leaves it at the high byte.
    m.out(0x0C, 0);
    // Takes the low byte, 0xCD, and discards it; the next read of the port then yields 0x12.
    m.in(0x06);
    EXPECT_TRUE(dma.flip_flop());
    EXPECT_EQ(m.in(0x06), 0x12);
    // Another channel's registers are separate.
    EXPECT_EQ(read_word(0x04), 0x0000);
}

TEST_F(Dma8237Test, PageRegistersAreStoredAndChannel3UsesPort0x82) {
    for (uint16_t port = 0x81; port <= 0x8F; ++port) m.out(port, static_cast<uint8_t>(port + 0x10));
    for (uint16_t port = 0x81; port <= 0x8F; ++port) EXPECT_EQ(m.in(port), static_cast<uint8_t>(port + 0x10));
    program(0x023456, 1, 0x47);
    EXPECT_EQ(dma.physical_address(CH), 0x023456u);
    EXPECT_EQ(send(2, 0xA0), 2u);
    EXPECT_EQ(mem(0x023456), 0xA0);
    EXPECT_EQ(mem(0x023457), 0xA1);
}

// The four mode bytes the bench uses: direction, and the time a byte costs.
TEST_F(Dma8237Test, ModeBytesChooseDirectionAndByteTime) {
    struct Case {
        uint8_t mode;
        bool device_to_memory;
        emu::Nanos byte_time;
    };
    const Case cases[] = {
        {0x07, true, Dma8237::DEMAND_BYTE_TIME},
        {0x0B, false, Dma8237::DEMAND_BYTE_TIME},
        {0x47, true, Dma8237::SINGLE_BYTE_TIME},
        {0x4B, false, Dma8237::SINGLE_BYTE_TIME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Refilled for every case, since a device-to-memory case leaves 0x90 to 0x93 behind.
        for (uint32_t k = 0; k < 4; ++k) m.memory().write(0x20000 + k, static_cast<uint8_t>(0x50 + k));
        program(0x20000, 3, c.mode);
        EXPECT_EQ(dma.byte_time(CH), c.byte_time);
        uint8_t got[4] = {};
        if (c.device_to_memory) {
            // The refused call must not use up the count either: the four bytes sent next are
            // still all accepted.
            EXPECT_EQ(dma.to_device(CH, got, 4), 0u) << "a write channel gives no bytes";
            EXPECT_EQ(send(4, 0x90), 4u);
            EXPECT_EQ(mem(0x20000), 0x90);
            EXPECT_EQ(mem(0x20003), 0x93);
        } else {
            EXPECT_EQ(send(4, 0x90), 0u) << "a read channel takes no bytes";
            EXPECT_EQ(mem(0x20000), 0x50);
            EXPECT_EQ(dma.to_device(CH, got, 4), 4u);
            EXPECT_EQ(got[0], 0x50);
            EXPECT_EQ(got[3], 0x53);
        }
    }
}

TEST_F(Dma8237Test, CountNMovesNPlusOneThenTerminalCountMasksTheChannel) {
    m.memory().write(0x20008, 0xEE);
    program(0x20000, 7, 0x47);
    EXPECT_EQ(dma.bytes_to_terminal_count(CH), 8u);
    EXPECT_EQ(send(5), 5u);  // part of it first: no terminal count yet
    EXPECT_EQ(m.in(0x08) & 0x08, 0);
    // Three of the eight bytes remain, so of the 100 offered only 6, 7 and 8 are taken, and the
    // last lands at 0x20007.
    EXPECT_EQ(send(100, 6), 3u);
    EXPECT_EQ(mem(0x20007), 8);
    EXPECT_EQ(mem(0x20008), 0xEE) << "one byte past the count is not written";
    // The count runs 7 down to 0 and then once more below zero, which leaves 0xFFFF at terminal
    // count.
    EXPECT_EQ(read_word(0x07), 0xFFFF);
    EXPECT_EQ(read_word(0x06), 0x0008);
    EXPECT_TRUE(dma.channel(CH).masked);
    EXPECT_EQ(send(1), 0u);

    EXPECT_EQ(m.in(0x08) & 0x0F, 0x08);
    EXPECT_EQ(m.in(0x08) & 0x0F, 0x00) << "reading the status clears its TC bits";
}

TEST_F(Dma8237Test, CountZeroMovesOneByteAndFFFFMovesAWholePage) {
    program(0x20000, 0, 0x47);
    EXPECT_EQ(send(10), 1u);
    program(0x20000, 0xFFFF, 0x47);
    // One byte longer than 64 KiB, so that the result shows the controller stopping and not the
    // buffer running out.
    std::vector<uint8_t> page(0x10001, 0x77);
    EXPECT_EQ(dma.from_device(CH, page.data(), page.size()), 0x10000u);
}

TEST_F(Dma8237Test, AutoInitReloadsAtTerminalCountAndStaysUnmasked) {
    // 0x57 is 0x47 with the auto-initialise bit, 0x10, added. A call still ends at terminal count,
    // taking 2 of the 5 bytes, but the next one starts again at 0x20000 without reprogramming.
    program(0x20000, 1, 0x57);
    EXPECT_EQ(send(5, 0x10), 2u);
    EXPECT_FALSE(dma.channel(CH).masked);
    EXPECT_EQ(read_word(0x06), 0x0000);
    EXPECT_EQ(read_word(0x07), 0x0001);
    EXPECT_EQ(send(5, 0x20), 2u);
    EXPECT_EQ(mem(0x20000), 0x20);
    EXPECT_EQ(mem(0x20001), 0x21);
}

TEST_F(Dma8237Test, AddressWrapsInsideItsPage) {
    m.memory().write(0x30000, 0xEE);
    // The offsets run 0xFFFE, 0xFFFF, 0x0000, 0x0001 while the page stays 0x02, so the third byte
    // goes to 0x20000 and not to 0x30000.
    program(0x2FFFE, 3, 0x47);
    EXPECT_EQ(send(4, 0xA0), 4u);
    EXPECT_EQ(mem(0x2FFFE), 0xA0);
    EXPECT_EQ(mem(0x2FFFF), 0xA1);
    EXPECT_EQ(mem(0x20000), 0xA2);
    EXPECT_EQ(mem(0x20001), 0xA3);
    EXPECT_EQ(mem(0x30000), 0xEE) << "the address does not carry into the page";
    EXPECT_EQ(dma.page(CH), 0x02);
}

TEST_F(Dma8237Test, DecrementModeCountsDownAndWrapsDown) {
    // Each cell holds the low byte of its own address, so the data received shows the order of the
    // addresses: 0x01, 0x00, then 0xFF from 0x2FFFF.
    for (uint32_t a : {0x20001u, 0x20000u, 0x2FFFFu}) m.memory().write(a, static_cast<uint8_t>(a));
    program(0x20001, 2, 0x6B);  // single, decrement, read (memory -> device)
    uint8_t got[3] = {};
    EXPECT_EQ(dma.to_device(CH, got, 3), 3u);
    EXPECT_EQ(got[0], 0x01);
    EXPECT_EQ(got[1], 0x00);
    EXPECT_EQ(got[2], 0xFF);
    EXPECT_EQ(read_word(0x06), 0xFFFE);
}

TEST_F(Dma8237Test, VerifyRunsTheCyclesWithoutMovingData) {
    m.memory().write(0x20000, 0x5A);
    program(0x20000, 1, 0x43);  // single, verify
    EXPECT_EQ(send(2, 0x11), 2u);
    EXPECT_EQ(mem(0x20000), 0x5A);
    // Programmed again because the first transfer reached terminal count, which masks a channel
    // without auto-initialise.
    program(0x20000, 1, 0x43);
    uint8_t got[2] = {};
    EXPECT_EQ(dma.to_device(CH, got, 2), 2u);
    EXPECT_EQ(got[0], 0xFF) << "nothing drives the data bus";
}

// Every way a channel refuses to move anything.
TEST_F(Dma8237Test, ChannelThatMustNotServeMovesNothing) {
    struct Case {
        const char* what;
        void (*spoil)(emu::Machine&);
    };
    const Case cases[] = {
        {"single mask", [](emu::Machine& mm) { mm.out(0x0A, 0x07); }},
        {"all masks", [](emu::Machine& mm) { mm.out(0x0F, 0x08); }},
        {"master clear", [](emu::Machine& mm) { mm.out(0x0D, 0x00); }},
        {"controller disabled", [](emu::Machine& mm) { mm.out(0x08, 0x04); }},
        {"cascade mode", [](emu::Machine& mm) { mm.out(0x0B, 0xC7); }},
        {"illegal transfer type", [](emu::Machine& mm) { mm.out(0x0B, 0x4F); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        program(0x20000, 3, 0x47);
        // Enables the controller again: program() does not touch the command register, so a
        // disable from an earlier case would last into the next.
        m.out(0x08, 0x00);
        c.spoil(m);
        EXPECT_EQ(send(4), 0u);
        // A refused transfer leaves the count untouched, and so does the master clear.
        EXPECT_EQ(dma.channel(CH).current_count, 3);
    }
}

TEST_F(Dma8237Test, MaskRegistersAndMasterClear) {
    m.out(0x0E, 0);
    for (int ch = 0; ch < 4; ++ch) EXPECT_FALSE(dma.channel(ch).masked);
    // One mask bit per channel, written all at once: 0x05 masks channels 0 and 2 and unmasks 1 and
    // 3.
    m.out(0x0F, 0x05);
    EXPECT_TRUE(dma.channel(0).masked);
    EXPECT_FALSE(dma.channel(1).masked);
    EXPECT_TRUE(dma.channel(2).masked);
    EXPECT_FALSE(dma.channel(3).masked);
    m.out(0x0A, 0x43);  // bits other than 2-0 are ignored: unmask channel 3
    EXPECT_FALSE(dma.channel(3).masked);

    m.out(0x0C, 0);
    m.out(0x06, 0x11);  // flip-flop now at the high byte
    m.out(0x0D, 0);
    for (int ch = 0; ch < 4; ++ch) EXPECT_TRUE(dma.channel(ch).masked);
    EXPECT_FALSE(dma.flip_flop());
}

TEST_F(Dma8237Test, StatusShowsDeviceAndSoftwareRequests) {
    dma.set_request(CH, true);
    m.out(0x09, 0x05);  // software request, channel 1
    // The upper half of the status holds the requests, bit 4 for channel 0 up to bit 7 for channel
    // 3: 0x80 is the device's request, 0x20 the software one.
    EXPECT_EQ(m.in(0x08) & 0xF0, 0x80 | 0x20);
    dma.set_request(CH, false);
    m.out(0x09, 0x01);
    EXPECT_EQ(m.in(0x08) & 0xF0, 0x00);
}

TEST_F(Dma8237Test, PageOutsideRamReadsOnesAndDropsWrites) {
    program(0x200000, 3, 0x47);
    EXPECT_EQ(send(4), 4u);
    program(0x200000, 3, 0x4B);
    uint8_t got[4] = {};
    EXPECT_EQ(dma.to_device(CH, got, 4), 4u);
    // The bytes sent were 1 to 4, so a stored write would give 4 here; 0xFF shows it was dropped,
    // although the transfer counted all four.
    EXPECT_EQ(got[3], 0xFF);
}

}  // namespace
