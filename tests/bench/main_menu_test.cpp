// The main menu: drawing, dispatch, the pending-interrupt check, the pause,
// and the two ways the program ends.
#include "support/bench_fixture.h"

namespace {

using benchtest::BenchTest;
using benchtest::count_of;
using benchtest::dma_bytes;
using namespace xr71;

// Drives the program through run_main() with scripted keys and checks the screen text, exit code,
// buffer and settings. A pass draws the menu, reads and echoes a key, checks the chip for a
// pending interrupt, runs the action and, if the action asked for it, waits for a key before
// drawing again. q returns 0, but an absent chip or an interrupt that never clears returns 1 even
// when the key was q.
const char MENU[] =
    "\f\n\n DMA Start Address = 020000\t\t\tCHIP BASE ADDRESS = 100"
    "\n\n********************* ORX SPXR71A/B AT Board Test Menu ********************\n"
    "\n  a .................... Qtv Test"
    "\n  b .................... display buffer memory"
    "\n  c .................... DMA CDB into FIFO"
    "\n  d .................... init buffer with decrementing pattern"
    "\n  e .................... execute an SCSI command"
    "\n  f .................... FIFO Test"
    "\n  g .................... Loop Sync Test"
    "\n  i .................... init buffer with incrementing pattern"
    "\n  j .................... fill buffer with alternating 0C 0D"
    "\n  l .................... loop on read or write"
    "\n  r .................... Read SPXR71 Registers"
    "\n  R .................... Reset SCSI bus"
    "\n  s .................... setup menu"
    "\n  t .................... target mode"
    "\n  x .................... Transfer Counter Test"
    "\n  4 .................... Automatic Test"
    "\n  q .................... Quit; exit this program"
    "\n\n ? ";

// Ends in the prompt but has no form feed, so a wrong key asks again without a second drawing of
// the menu.
const char INVALID[] = "\n\nInvalid response.  Enter a case sensitive letter from the menu.\n\n ? ";

class MainMenu : public BenchTest {};

TEST_F(MainMenu, QuitAfterOnePass) {
    machine();
    script("q");
    EXPECT_EQ(run_main(), 0);
    EXPECT_EQ(take_output(), std::string(MENU) + "q");
}

TEST_F(MainMenu, InvalidKeysAskAgainOnTheSameScreen) {
    fake();
    script("QAz5q");
    EXPECT_EQ(run_main(), 0);
    std::string want = std::string(MENU) + "Q";
    // The message follows the echo of a wrong key, so Q, A, z and 5 give four messages before the
    // final q is echoed.
    for (char k : std::string("Az5q")) want += std::string(INVALID) + k;
    EXPECT_EQ(take_output(), want);
}

TEST_F(MainMenu, NoChipEndsTheProgramAtTheFirstKey) {
    emu::MachineConfig config;
    config.chip_present = false;
    machine(config);
    // If the program went on after the first q, the second would still be waiting in the script.
    script("qq");
    EXPECT_EQ(run_main(), 1);
    EXPECT_EQ(take_output(), std::string(MENU) + "q\nCHIP NOT RESPONDING\n");
}

TEST_F(MainMenu, StaleInterruptIsReportedOnceAndTheActionRuns) {
    auto& chip = fake();
    chip.snapshot(0x80, 0x00);  // cleared by the first read of the interrupt register
    script("jq");
    EXPECT_EQ(run_main(), 0);
    std::string out = take_output();
    EXPECT_EQ(count_of(out, "INTERRUPT "), 1u);
    // The report comes after the echoed key, and the form feed of the next menu follows at once
    // because j prints nothing.
    EXPECT_NE(out.find("\n ? jINTERRUPT \f"), std::string::npos) << out;
    EXPECT_EQ(dma_bytes(0, 4), (std::vector<uint8_t>{0x00, 0xFF, 0x00, 0xFF}));
}

TEST_F(MainMenu, InterruptThatNeverClearsCountsAsNoChip) {
    auto& chip = fake();
    chip.snapshot(0x80, 0x00);
    chip.sticky_interrupt = true;
    script("q");
    EXPECT_EQ(run_main(), 1);
    std::string out = take_output();
    // The check gives up after 1000 reports, and the q is not carried out.
    EXPECT_EQ(count_of(out, "INTERRUPT "), 1000u);
    // The last report has 10 characters and the message 19; with the two line breaks that makes
    // 31.
    EXPECT_EQ(out.substr(out.size() - 31), "INTERRUPT \nCHIP NOT RESPONDING\n");
}

TEST_F(MainMenu, KeysReachTheirActions) {
    struct Case {
        // The keys of a whole session: in "fkq" the f runs the test, k ends the pause and q quits.
        const char* keys;
        const char* shown;          // text the action prints
        std::vector<uint8_t> head;  // first buffer bytes afterwards (empty: not checked)
        bool pause;
    } cases[] = {
        {"d\nff\nq",
         "\n Initialize memory buffer with an decrementing pattern\n Enter starting value in hex ? ",
         {0xFF, 0xFE, 0xFD},
         false},
        {"i\n10\nq",
         "\n Initialize memory buffer with an incrementing pattern\n Enter starting value in hex ? ",
         {0x10, 0x11, 0x12},
         false},
        // 10010 does not fit 16 bits: asked again, not taken as its 0010.
        {"i\n10010\n40\nq",
         "\n Enter starting value in hex ? \n10010\n\n Enter starting value in hex ? 40",
         {0x40, 0x41, 0x42},
         false},
        {"jq", "", {0x00, 0xFF, 0x00}, false},
        {"b qqq", "\n\n   5 pages left.  ", {}, false},
        {"rkq", "\n\nThe current SPXR7A/B register contents are: \n", {}, false},
        {"fkq", "\n\nTesting FIFO ............................. ", {}, true},
        {"xkq", "\nTesting Transfer Counter ................. ", {}, true},
        {"sqq", "\n\n     **************************** Set-Up Menu ****************************\n", {}, false},
    };
    for (const auto& c : cases) {
        // State and machine are set up anew for each row, so a pattern left in the buffer by an
        // earlier row can't make this one pass.
        reset_state();
        machine();
        script(c.keys);
        take_output();
        EXPECT_EQ(run_main(), 0) << c.keys;
        std::string out = take_output();
        EXPECT_NE(out.find(c.shown), std::string::npos) << c.keys;
        if (!c.head.empty()) {
            EXPECT_EQ(dma_bytes(0, static_cast<uint16_t>(c.head.size())), c.head) << c.keys;
        }
        EXPECT_EQ(count_of(out, "\nhit any key to return to main menu"), c.pause ? 1u : 0u) << c.keys;
        // One drawing at the start and one after the action.
        EXPECT_EQ(count_of(out, "\f\n\n DMA Start Address"), 2u) << c.keys << ": menu drawn again";
        EXPECT_EQ(pause_flag, 0);
    }
}

TEST_F(MainMenu, PauseTakesAKeyWithoutEcho) {
    machine();
    script("fZq");
    EXPECT_EQ(run_main(), 0);
    std::string out = take_output();
    EXPECT_NE(out.find("pass\nhit any key to return to main menu\f"), std::string::npos) << out;
    // Still Z although the menu read q afterwards, so the menu's own choice is not kept in temp.
    EXPECT_EQ(temp, 'Z');
}

TEST_F(MainMenu, BusResetKeyRestoresTheDefaults) {
    machine();
    // The setup menu changes values first, so the 0 and 'n' checked below show the effect of the
    // later R.
    script(
        "st5\nv"
        "yqRq");
    EXPECT_EQ(run_main(), 0);
    EXPECT_EQ(parms.tid, 0);
    EXPECT_EQ(parms.detail, 'n');
    // 0x03 went out before init's chip reset.
    std::vector<uint8_t> cmds = writes_to(CHIP_BASE + REG_CMD);
    // Writes made before the reset are left out by comparing the last four only; the list must
    // hold at least four for this to be valid.
    std::vector<uint8_t> tail(cmds.end() - 4, cmds.end());
    EXPECT_EQ(tail, (std::vector<uint8_t>{0x03, 0x02, 0x80, 0x80}));
}

}  // namespace
