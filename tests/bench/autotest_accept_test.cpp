// The automatic test as an operator meets it: key 4 of the main menu on the
// emulated machine with the disk, run pass after pass, stopped at a prompt
// or by a key in a chosen pass, and back to the main menu.
#include "support/bench_fixture.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "emu/devices/disk/scsi_disk.h"

namespace {

using benchtest::BenchTest;
using namespace xr71;

const std::string BANNER = "\n\n*+*+*+*+*+*+*+*+*+*+*+*+*+*  SPX71 Automatic Test *+*+*+*+*+*+*+*+*+*+*+*+*+*";
const std::string PROMPT = "\n\nspace bar to continue or q to quit";
const std::string HOLD = "\nhit any key to return to main menu";
const std::string COMPLETE = "\n\n\n All tests complete";
const std::string FIELD = std::string(28, '\b');
const std::string SWEEP_PASS =
    std::string(27, '\b') + std::string(26, ' ') + std::string(27, '\b') + "............ pass";
const std::string FIFO_PASS = "\nTesting FIFO ............................. pass";
const std::string COUNTER_PASS = "\nTesting Transfer Counter ................. pass";
const std::string ASYNC = "\nInitiator Asynchronous test .............. ";
const std::string DMA_CDB_TITLE = "\nDMA the CDB Test ......................... ";
const std::string SYNC = "\nInitiator Synchronous test ...                            ";
const std::string MISALIGNED = "\nMisaligned Scatter/Gather ....                            ";
const std::string CANNOT_FAST = "\n  Target cannot support FAST SCSI transfer rate";
const std::string FAILED_SYNC = "\n\n  failed synchronous negotiation";
const std::string DATA_FAIL = "FAIL\n  Data In not equal to Data Out";

std::string progress(unsigned period, unsigned offset) {
    char field[40];
    std::snprintf(field, sizeof field, " Period = %04u  Offset = %02u ", period, offset);
    return FIELD + field;
}

std::string pass_header(unsigned count) {
    char line[64];
    std::snprintf(line, sizeof line, "\n\npass count      = %12u d", count);
    return "\f" + BANNER + line;
}

// check_buf's report of the first difference.
std::string difference(unsigned location, unsigned start, unsigned value, unsigned expect) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "ERROR!\n  error beginning at location %04X\n  buffer start = %04X"
                  "\n  buffer value = %04X    expected %04X\n",
                  location, start, value, expect);
    return text;
}

// Calls back when the driver begins a pass (1 for the first): the driver
// reads the clock three times on entry and three times at the top of every
// pass, before it prints the pass's header.
class PassClock final : public platform::ClockSource {
public:
    explicit PassClock(std::function<void(int)> on_pass) : on_pass_(std::move(on_pass)) {}
    int64_t seconds() override {
        ++readings_;
        if (readings_ > 3 && readings_ % 3 == 1) on_pass_(readings_ / 3);
        return 1709626020 + readings_;
    }

private:
    std::function<void(int)> on_pass_;
    int readings_ = 0;
};

class AutotestAccept : public BenchTest {
protected:
    void TearDown() override {
        platform::install_clock(nullptr);
        BenchTest::TearDown();
    }
    struct Run {
        int status = -1;                       // main's exit status
        bool stopped = false;                  // the driver began the pass it was to be stopped at
        size_t stop_mark = std::string::npos;  // where that pass begins in `out`
        std::string out;
    };
    // The program from its start: the main menu, key 4, then `keys`.  When
    // the driver begins pass `stop_at_pass` (if above 0), a key is pressed
    // during its first wait for the chip, q answers the prompt that follows,
    // and q at the main menu ends the program.
    Run run(uint8_t part_code, const emu::DiskConfig& disk, const std::string& keys, int stop_at_pass) {
        emu::MachineConfig config;
        config.chip.part_code = part_code;
        emu::Machine& m = machine(config);
        std::string error;
        auto d = emu::ScsiDisk::create(m.bus(), disk, &error);
        EXPECT_TRUE(d) << error;
        m.add_device(std::move(d));
        script("4" + keys, 1ull << 40);
        Run r;
        PassClock clock([&](int pass) {
            if (pass != stop_at_pass) return;
            r.stopped = true;
            r.stop_mark = output().size();
            script("@xqq", 1ull << 40);
        });
        platform::install_clock(&clock);
        try {
            r.status = run_main();
        } catch (const platform::EndOfInput&) {
            ADD_FAILURE() << "the bench asked for a key the script did not have";
        }
        platform::install_clock(nullptr);
        r.out = take_output();
        return r;
    }
};

// The progress fields of a sweep, longest period first, largest offset first.
std::string sweep(const std::string& title, unsigned from, unsigned to, unsigned step, unsigned max_offset) {
    std::string s = title;
    for (unsigned period = from; period >= to; period -= step)
        for (unsigned offset = max_offset; offset >= 1; --offset) s += progress(period, offset);
    return s;
}

std::string visible(std::string s) {
    for (char& c : s) {
        if (c == '\b') c = '~';
        if (c == '\f') c = '^';
    }
    return s;
}

// Each fragment appears after the one before it.
::testing::AssertionResult in_order(const std::string& out, const std::vector<std::string>& fragments) {
    size_t at = 0;
    for (size_t k = 0; k < fragments.size(); ++k) {
        size_t found = out.find(fragments[k], at);
        if (found == std::string::npos) {
            const std::string& f = fragments[k];
            return ::testing::AssertionFailure()
                   << "fragment " << k << " not found after offset " << at << ": \""
                   << visible(f.size() > 300 ? f.substr(0, 150) + " ... " + f.substr(f.size() - 150) : f)
                   << "\"\nthe screen from there:\n"
                   << visible(out.substr(at, 1500));
        }
        at = found + fragments[k].size();
    }
    return ::testing::AssertionSuccess();
}

TEST_F(AutotestAccept, KeyFourRunsPassAfterPassUntilTheOperatorOrAFailureStopsIt) {
    struct Case {
        const char* name;
        uint8_t part_code;
        std::function<void(emu::DiskConfig&)> disk;
        std::string keys;                // after the 4: answers at the prompts, then the main menu's keys
        int stop_at_pass;                // > 0: stopped in this pass (see run())
        std::vector<std::string> shown;  // in this order
        std::vector<std::string> never;  // before the pass stopped in
    };
    auto defaults = [](emu::DiskConfig&) {};
    auto refuse_200_ns = [](emu::DiskConfig& d) { d.faults.sdtr_reject_below = 50 + 1; };
    auto refuse_225_ns = [](emu::DiskConfig& d) { d.faults.sdtr_reject_below = 56 + 1; };
    auto corrupt_byte_700 = [](emu::DiskConfig& d) {
        d.faults.corrupt_read = true;
        d.faults.corrupt_offset = 700;
        d.faults.corrupt_xor = 0x40;
    };
    auto status_before_data = [](emu::DiskConfig& d) { d.faults.skip_data = true; };
    const std::string cases_pass = FIFO_PASS + COUNTER_PASS + ASYNC + "pass" + DMA_CDB_TITLE + "pass";
    const std::string atn_yes = "\nSelect with ATN = Yes", atn_no = "\nSelect with ATN = No";

    const Case cases[] = {
        {"defaults: every case passes; pass 2 sweeps offsets 15 to 1 (no DMA, no burst)",
         0x12,
         defaults,
         "",
         3,
         {pass_header(0), atn_yes, cases_pass + sweep(SYNC, 1000, 200, 40, 7) + SWEEP_PASS + pass_header(1), atn_yes,
          cases_pass + sweep(SYNC, 1000, 200, 40, 15) + SWEEP_PASS + pass_header(2), atn_no},
         {PROMPT, COMPLETE, "ERROR"}},
        {"40 MHz part: 32 periods from 875 ns, then the misaligned case",
         0x11,
         defaults,
         "",
         2,
         {pass_header(0), cases_pass + sweep(SYNC, 875, 100, 25, 7) + SWEEP_PASS + sweep(MISALIGNED, 875, 100, 25, 7) +
                              SWEEP_PASS + pass_header(1)},
         {PROMPT, COMPLETE, "ERROR"}},
        {"disk refusing 200 ns and less: no verdict, and the next pass runs",
         0x12,
         refuse_200_ns,
         "",
         3,
         {pass_header(0), cases_pass + sweep(SYNC, 1000, 240, 40, 7) + CANNOT_FAST + pass_header(1),
          cases_pass + sweep(SYNC, 1000, 240, 40, 15) + CANNOT_FAST + pass_header(2)},
         {PROMPT, COMPLETE, "ERROR"}},
        {"40 MHz, disk refusing 200 ns and less: both sweeps end there, the loop goes on",
         0x11,
         refuse_200_ns,
         "",
         2,
         {cases_pass + sweep(SYNC, 875, 225, 25, 7) + CANNOT_FAST + sweep(MISALIGNED, 875, 225, 25, 7) + CANNOT_FAST +
          pass_header(1)},
         {PROMPT, COMPLETE, "ERROR"}},
        {"40 MHz, disk refusing 225 ns: the sweep fails, so does the misaligned case's first negotiation",
         0x11,
         refuse_225_ns,
         "  kq",
         0,
         {cases_pass + sweep(SYNC, 875, 250, 25, 7) + FAILED_SYNC + PROMPT + MISALIGNED,
          FAILED_SYNC + PROMPT + COMPLETE + HOLD + "\f"},
         {}},
        {"a byte read wrong: every case names it; space goes on, q returns to the menu",
         0x12,
         corrupt_byte_700,
         "   qq",
         0,
         {FIFO_PASS + COUNTER_PASS + ASYNC + difference(0x2BC, 0x10, 0xCC ^ 0x40, 0xCC) + DATA_FAIL + PROMPT +
          DMA_CDB_TITLE + difference(0x2BC, 0x50, 0x0C ^ 0x40, 0x0C) + DATA_FAIL + PROMPT + PROMPT + SYNC +
          progress(1000, 7) + difference(0x2BC, 0x20, 0xDC ^ 0x40, 0xDC) + DATA_FAIL + PROMPT + "\f"},
         {COMPLETE, HOLD, "pass count      =            1"}},
        {"a failed bus step leaves scsi_error set: the next cases fail at their negotiation",
         0x12,
         status_before_data,
         "    kq",
         0,
         {ASYNC, "\n  ERROR in sending data!" + PROMPT + DMA_CDB_TITLE,
          "\n  asynchronous negotiation failed" + PROMPT + PROMPT + SYNC, FAILED_SYNC + PROMPT + COMPLETE + HOLD},
         {"ERROR! in sending data", " Period = "}},
    };
    for (const auto& c : cases) {
        emu::DiskConfig disk;
        c.disk(disk);
        Run r = run(c.part_code, disk, c.keys, c.stop_at_pass);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.stopped, c.stop_at_pass > 0) << c.name << ": the loop ended before pass " << c.stop_at_pass;
        EXPECT_TRUE(in_order(r.out, c.shown)) << c.name;
        const std::string before_stop = r.out.substr(0, r.stop_mark);
        for (const auto& text : c.never)
            EXPECT_EQ(before_stop.find(text), std::string::npos) << c.name << ": shows \"" << visible(text) << "\"";
    }
}

}  // namespace
