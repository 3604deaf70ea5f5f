// The disk's fault knobs given on the command line, seen through the built
// program: entry 50 of the SCSI command menu meets each one and prints the
// report of the step it breaks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e/child.h"

namespace {

// Settings at their defaults: sync_nego(200 ns, offset 0) after load_regs
// (count 0600, configuration 17 08 00, config 4 00), with the identify
// message 80 and the SDTR 01 03 01 32 00 in the FIFO behind it.
struct Case {
    const char* option;
    const char* report;  // from the header up to the pause
    size_t errors = 1;   // reports in the run (2: the Test Unit Ready after it meets the fault too)
};

const Case cases[] = {
    {"--disk-command-after-identify",
     "ERROR isr(16)\n"
     "\n  Status Register    = 82   expected 86h"
     "\n  Interrupt Register = 18   expected 18h"
     "\n  FIFO flags         = 05"
     "\n  Transfer Count     = 0600"
     "\n  Command Register   = 43"
     "\n  Config 1 register  = 17"
     "\n  Config 2 register  = 08"
     "\n  Config 3 register  = 00"
     "\n  Config 4 register  = 00"
     "\n  FIFO contents = 01 03 01 32 00 "},
    {"--disk-sdtr-no-answer=command",
     "ERROR isr(17)\n"
     "\n  Status Register    = 82   expected 87h"
     "\n  Interrupt Register = 10   expected 10h"
     "\n  FIFO flags         = 00   expected  0"
     "\n  Transfer Count     = 0600"
     "\n  Command Register   = 10"
     "\n  Config 1 register  = 17"
     "\n  Config 2 register  = 08"
     "\n  Config 3 register  = 00"
     "\n  Config 4 register  = 00"},
    {"--disk-sdtr-no-answer=reject-early",
     "ERROR isr(17)\n"
     "\n  Status Register    = 87   expected 87h"
     "\n  Interrupt Register = 10   expected 10h"
     "\n  FIFO flags         = 02   expected  0"
     "\n  Transfer Count     = 0600"
     "\n  Command Register   = 10"
     "\n  Config 1 register  = 17"
     "\n  Config 2 register  = 08"
     "\n  Config 3 register  = 00"
     "\n  Config 4 register  = 00"
     "\n  FIFO contents = 32 00 "},
    {"--disk-sdtr-no-answer=again",
     "ERROR isr(17)\n"
     "\n  Status Register    = 86   expected 87h"
     "\n  Interrupt Register = 10   expected 10h"
     "\n  FIFO flags         = 00   expected  0"
     "\n  Transfer Count     = 0600"
     "\n  Command Register   = 10"
     "\n  Config 1 register  = 17"
     "\n  Config 2 register  = 08"
     "\n  Config 3 register  = 00"
     "\n  Config 4 register  = 00"},
    // Six pad bytes leave the count at 05FA.
    {"--disk-message-before-status=03",
     "ERROR isr(19)"
     "\n  Status Register    = 87   expected 83h"
     "\n  Interrupt Register = 10   expected 10h"
     "\n  FIFO flags         = 00"
     "\n  Transfer Count   = 05FA"
     "\n  Command Register   = 98"
     "\n  Config 1 register  = 17"
     "\n  Config 2 register  = 08"
     "\n  Config 3 register  = 00",
     2},
};

TEST(DiskFaults, EachKnobShowsTheReportOfTheNegotiationStepItBreaks) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // Entry 50, a key for the pause, Test Unit Ready (entry 00) after the
        // menu's reset, a key, quit.
        e2e::PipedRun run = e2e::run_piped({c.option}, "e50\n e00\n q");
        EXPECT_TRUE(e2e::exited_with(run.status, 0)) << run.err;
        const std::string want = std::string("\n\nSynchronous Negotiation") + c.report + "\nhit any key to return";
        EXPECT_NE(run.out.find(want), std::string::npos) << run.out;
        EXPECT_EQ(e2e::count_of(run.out, "ERROR"), c.errors) << run.out;
    }
}

}  // namespace
