// The setup menu: every item, its bounds and its re-asks, and the load on q.
#include "support/bench_fixture.h"

namespace {

using benchtest::BenchTest;
using benchtest::count_of;
using namespace xr71;

// Drives setup() with scripted keys and checks three things: the fields of parms it leaves behind,
// the text it prints and the registers it writes. Answers go into parms at once, but the chip is
// loaded only when q leaves the menu. Each test therefore starts from the defaults of init() with
// an empty port log. Scripts hold the menu letter, then the answer, then q; numbers end with a
// newline, while y or n answers are single keys.
class SetupMenu : public BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        fake();
        init();  // the defaults
        // init() may itself write to the chip; without this its writes would count as the menu's.
        ports().clear();
    }
};

// Each row gives the keys, one field and its final value, and a text with the number of times it
// must appear. A refused answer adds one ask: in "B40\n32\nq" 40 exceeds the maximum of 32, so the
// prompt comes twice and 32 is stored. Rows with a text other than a prompt count a message or an
// inner question in the same way.
TEST_F(SetupMenu, ItemsStoreWhatPassesTheirBounds) {
    struct Case {
        const char* script;
        // A pointer to member lets one loop check a different field of parms for each row.
        uint16_t parameters::*field;
        // Letters are stored in lower case whatever the key was. For the block count the limit
        // follows the block size: after b4096 it is 16384 / 4096 = 4, so 16 is refused and 4 kept.
        uint16_t want;
        const char* prompt;  // printed once per ask
        // A number too large for 16 bits must cost one more ask: 69632 is 65536 + 4096, and cut to
        // 16 bits it would pass as the largest block size.
        size_t asks;
    } cases[] = {
        {"B40\n32\nq", &parameters::blkcount, 32, "\n New Block Count in decimal (32 max) ? ", 2},
        {"B0\nq", &parameters::blkcount, 0, "\n Block Size * Block Count = 16384 bytes maximum", 1},
        {"b4096\n16\n4\nq", &parameters::blkcount, 4, "\n New Block Count in decimal (4 max) ? ", 2},
        {"b0\n5000\n4096\n1\nq", &parameters::blksize, 4096, "\n New Block Size in decimal (4096 max) ? ", 3},
        {"b-1\n32\n300\nq", &parameters::blksize, 32, "\n New Block Size in decimal (4096 max) ? ", 2},
        {"p3\n36\n4\nq", &parameters::sync_period, 4, "\n New Synchronous Period in decimal (4-35) ? ", 3},
        {"p35\nq", &parameters::sync_period, 35, "\n New Synchronous Period in decimal (4-35) ? ", 1},
        {"z1\n8\n0\nq", &parameters::clock, 0, "\n Enter Clock Conversion Factor (0,2,3,4,5,6,7)", 3},
        {"z7\nq", &parameters::clock, 7, "\n Enter Clock Conversion Factor (0,2,3,4,5,6,7)", 1},
        {"o16\n-1\n15\nq", &parameters::sync_offset, 15, "\nNew synchronous offset in decimal (0-15) ? ", 3},
        {"m8\n3\nq", &parameters::mid, 3, "\n New ID of this machine in decimal ? ", 2},
        {"t8\n7\nq", &parameters::tid, 7, "\nnew Target ID in decimal (0-7) ? ", 2},
        {"116\n12\nq", &parameters::REQ_ACK, 12, "\nnew REQ/ACK Assertion/Deasertion timing nibble (hex) ? ", 2},
        {"r300\nq", &parameters::timeout, 300, "\nNew decimal value to be loaded into Timeout register ?", 1},
        {"r-1\nq", &parameters::timeout, 0xFFFF, "\nNew decimal value to be loaded into Timeout register ?", 1},
        {"ic0\nq", &parameters::msg_byte, 0xC0, "\nnew ID Message Byte in hex ? ", 1},
        {"cxNq", &parameters::parity, 'n', "\n Enable automatic Parity Checking ? ", 2},
        {"DNq", &parameters::DMA, 'n', "\n Use DMA during Data Phase ? ", 1},
        {"fYq", &parameters::FAST_SCSI, 'y', "\nSynchronous Transfer greater than 5.0 MB/s (y or n) ? ", 1},
        {"FYq", &parameters::clock, 0, "\nExternal CLK = 40 MHz (y or n) ? ", 1},
        {"FYFnq", &parameters::clock, 5, "\nExternal CLK = 40 MHz (y or n) ? ", 2},
        {"anq", &parameters::atn, 'n', "\n ID Message byte in hex ?", 0},
        {"ayc0\nq", &parameters::msg_byte, 0xC0, "\n ID Message byte in hex ?", 1},
        {"vYq", &parameters::detail, 'y', "\n Verbose mode during SCSI (y/n) ? ", 1},
        {"vxq", &parameters::detail, 'n', "\n\nDetail setting not changed", 1},
        {"pzz\nq", &parameters::sync_period, 5, "\n New Synchronous Period in decimal (4-35) ? ", 1},
        // A number 16 bits do not hold is asked again, bounded or not, even
        // where its low 16 bits would pass.
        {"m-65533\n2\nq", &parameters::mid, 2, "\n New ID of this machine in decimal ? ", 2},
        {"b69632\n512\n3\nq", &parameters::blksize, 512, "\n New Block Size in decimal (4096 max) ? ", 2},
        {"B65537\n2\nq", &parameters::blkcount, 2, "\n New Block Count in decimal (32 max) ? ", 2},
        {"z65541\n4\nq", &parameters::clock, 4, "\n Enter Clock Conversion Factor (0,2,3,4,5,6,7)", 2},
        {"r65836\n44\nq", &parameters::timeout, 44, "\nNew decimal value to be loaded into Timeout register ?", 2},
        {"i100c0\n80\nq", &parameters::msg_byte, 0x80, "\nnew ID Message Byte in hex ? ", 2},
        {"ay100c0\nc0\nq", &parameters::msg_byte, 0xC0, "\n ID Message byte in hex ?", 2},
    };
    for (const auto& c : cases) {
        // Back to the defaults for each row, so no row depends on the one before. Rows such as
        // "pzz" and "vxq" need this, as they expect the default to survive.
        init();
        script(c.script);
        take_output();
        setup();
        std::string out = take_output();
        EXPECT_EQ(parms.*(c.field), c.want) << c.script;
        // The whole output goes into the failure message, since a wrong count alone does not tell
        // which answer was refused.
        EXPECT_EQ(count_of(out, c.prompt), c.asks) << c.script << "\n" << out;
    }
}

// One answer changes two fields here, and a row of the table above can check only one.
TEST_F(SetupMenu, FastClockAnswerAlsoSetsTheSwitch) {
    script("FYq");
    setup();
    EXPECT_EQ(parms.FASTclk, 'y');
    EXPECT_EQ(parms.clock, 0);
}

TEST_F(SetupMenu, ShowsEveryValue) {
    parms.msg_byte = 0xC0;
    parms.clock = 0;
    parms.blksize = 512;
    // Set directly, since the menu would refuse more than 32 blocks of 512 bytes. The total shown
    // is 51200 - 65536 = -14336.
    parms.blkcount = 100;  // 51200 shows as a signed 16-bit total
    script("q");
    setup();
    std::string out = take_output();
    // Searched for inside the output, so text printed ahead of the menu does not matter. The final
    // q is the echo of the key.
    EXPECT_NE(out.find("\n\n     **************************** Set-Up Menu ****************************\n"
                       "\n  a - select with ATN ....................    y"
                       "\n  b - block size (bytes per block)........  512"
                       "\n  B - block count (blocks to transfer)....  100\t  total bytes: -14336"
                       "\n  c - Check Parity .......................    y"
                       "\n  D - DMA Transfers during Data Phase.....    y"
                       "\n  f - FAST SCSI ..........................    n"
                       "\n  F - FAST clock .........................    n"
                       "\n  i - ID message byte ....................   C0"
                       "\n  m - My ID ..............................   07"
                       "\n  o - synchronous offset .................    0"
                       "\n  p - synchronous transfer period ........    5"
                       "\n  z - clock conversion factor ............    0"
                       "\n  r - Timeout register value..............  153"
                       "\n  t - Target ID ..........................    0"
                       "\n  v - Detailed Messages to CRT ...........    n"
                       "\n  1 - REQ/ACK Assert/Deassert nibble .....    0"
                       "\n  q - Exit this menu"
                       "\n\n ? q"),
              std::string::npos)
        << out;
}

// Q is refused although q is the exit, because the letters are case sensitive. The form feed is
// printed once per drawing of the menu, so a single one means that the two bad keys did not redraw
// it.
TEST_F(SetupMenu, InvalidKeyAsksAgainWithoutRedrawing) {
    script("XQq");
    setup();
    std::string out = take_output();
    EXPECT_EQ(count_of(out, "\f"), 1u);
    EXPECT_EQ(count_of(out, "Invalid response.  Enter a case sensitive letter from the menu.\n ? "), 2u);
}

TEST_F(SetupMenu, ChangesReachTheChipOnlyOnLeaving) {
    // Two changes are made, the ID to 3 and parity to n, and then the keys run out inside the
    // menu.
    script("m3\ncn");
    EXPECT_THROW(setup(), platform::EndOfInput);  // script ends before q
    EXPECT_TRUE(chip_writes().empty());
    EXPECT_EQ(parms.mid, 3);
    EXPECT_EQ(parms.parity, 'n');

    // No new change in this second run: the values loaded on leaving are those kept in parms from
    // the interrupted one.
    script("q");
    setup();
    std::vector<uint8_t> config1;
    for (auto [reg, value] : chip_writes())
        if (reg == REG_CONFIG1) config1.push_back(value);
    // Written exactly once, with the new ID 3 and no other bit set now that parity is off.
    EXPECT_EQ(config1, std::vector<uint8_t>{0x03});
    EXPECT_EQ(chip_writes().size(), 10u);
}

}  // namespace
