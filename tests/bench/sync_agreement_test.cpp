// Synchronous agreements kept both ways: whatever period a well-behaved
// target agrees to, from the fastest the chip accepts up to 1000 ns, a
// write and a read back move every byte intact, at either clock, with
// parity checking on and off.  A chip that rounds its clock count up sends
// slower than agreed, and must still take what the target sends at the
// agreed period.
#include "support/bench_fixture.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "emu/devices/disk/scsi_disk.h"
#include "emu/devices/host/scsi_host.h"
#include "emu/devices/host/scsi_host_script.h"
#include "platform/console.h"

namespace {

using benchtest::BenchTest;
using namespace xr71;
using Bytes = std::vector<uint8_t>;

struct Clock {
    const char* name;  // of the input clock its part code gives
    uint8_t part_code;
    uint8_t fastest_factor;  // the shortest period the bench accepts, x 4 ns
};
const Clock clocks[] = {{"25MHz", 0x12, 50}, {"40MHz", 0x11, 25}};

class SyncAgreement : public BenchTest {
protected:
    // A fresh machine whose disk agrees to nothing faster than `factor`.
    emu::ScsiDisk* with_disk(const Clock& clock, uint8_t factor,
                             const std::function<void(emu::DiskConfig&)>& knobs = {}) {
        emu::MachineConfig mc;
        mc.chip.part_code = clock.part_code;
        reset_state();
        emu::Machine& m = machine(mc);
        ports().set_recording(false);
        emu::DiskConfig c;
        c.sdtr.min_period_factor = factor;
        if (knobs) knobs(c);
        std::string err;
        auto d = emu::ScsiDisk::create(m.bus(), c, &err);
        EXPECT_TRUE(d) << err;
        emu::ScsiDisk* disk = d.get();
        m.add_device(std::move(d));
        init();
        script("", 50'000'000);
        take_output();
        return disk;
    }
    void put_cdb(const Bytes& b) {
        for (size_t k = 0; k < b.size(); ++k) cdb[k] = b[k];
    }
};

// The negotiation the menus make (the fastest period, offset 15), then the
// SCSI menu's Write(6) and Read(6) of three 512-byte blocks at block 256.
TEST_F(SyncAgreement, EveryAgreedPeriodMovesEveryByteBothWays) {
    for (const Clock& clock : clocks) {
        for (const char parity : {'y', 'n'}) {
            for (unsigned factor = clock.fastest_factor; factor <= 250; ++factor) {
                SCOPED_TRACE(std::string(clock.name) + " parity " + parity + " factor " + std::to_string(factor));
                emu::ScsiDisk* disk = with_disk(clock, static_cast<uint8_t>(factor));
                parms.parity = parity;
                load_regs();
                sync_nego(static_cast<uint16_t>(clock.fastest_factor * 4), 15);
                ASSERT_EQ(scsi_error, 0) << take_output();
                ASSERT_EQ(SDTR_in[3], factor);
                // Synchronous wherever the period register holds the count
                // (up to 35 clocks: 0-3 stand for 32-35).
                const unsigned ns_per_clock = clock.part_code == 0x11 ? 25 : 40;
                ASSERT_EQ(parms.sync_offset, factor * 4 <= 35 * ns_per_clock ? 15 : 0) << output();
                take_output();

                fillbuff('i', static_cast<uint16_t>(factor));
                const Bytes sent = benchtest::dma_bytes(0, 1536);
                put_cdb({0x0A, 0, 1, 0, 3, 0});
                DATA_DRIVER('w', 6, 1536);
                ASSERT_EQ(scsi_error, 0) << take_output();
                Bytes stored(1536);
                ASSERT_TRUE(disk->medium().read(256 * 512, stored.data(), stored.size()));
                ASSERT_EQ(stored, sent) << "the write";

                fillbuff('d', 0xFF);
                put_cdb({0x08, 0, 1, 0, 3, 0});
                DATA_DRIVER('r', 6, 1536);
                ASSERT_EQ(scsi_error, 0) << take_output();
                ASSERT_EQ(benchtest::dma_bytes(0, 1536), sent) << "the read";
            }
        }
    }
}

// An answer of offset 0 ends the negotiation asynchronous, whatever its
// period byte says: no error, no reset, and the data moves.
TEST_F(SyncAgreement, AnOffsetZeroAnswerIsAsynchronousWhateverItsPeriod) {
    for (const Clock& clock : clocks) {
        for (const uint8_t answered : {0, 1, 24, 49}) {
            SCOPED_TRACE(std::string(clock.name) + " period factor " + std::to_string(answered));
            with_disk(clock, clock.fastest_factor, [answered](emu::DiskConfig& c) {
                c.faults.sdtr_answer_period = answered;
                c.faults.sdtr_answer_offset = 0;
            });
            parms.detail = 'y';
            sync_nego(static_cast<uint16_t>(clock.fastest_factor * 4), 15);
            const std::string out = take_output();
            ASSERT_EQ(scsi_error, 0) << out;
            EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
            EXPECT_NE(out.find("\n  Synchronous Offset Register set to: 0\n"), std::string::npos) << out;
            EXPECT_EQ(parms.sync_offset, 0);
            parms.detail = 'n';
            fillbuff('i', 0x21);
            const Bytes sent = benchtest::dma_bytes(0, 1536);
            put_cdb({0x0A, 0, 1, 0, 3, 0});
            DATA_DRIVER('w', 6, 1536);
            ASSERT_EQ(scsi_error, 0) << take_output();
            fillbuff('d', 0xFF);
            put_cdb({0x08, 0, 1, 0, 3, 0});
            DATA_DRIVER('r', 6, 1536);
            ASSERT_EQ(scsi_error, 0) << take_output();
            EXPECT_EQ(benchtest::dma_bytes(0, 1536), sent);
        }
    }
}

// The QTV test on a 40 MHz part keeps the part's clock: its negotiation is
// judged in 25 ns clocks, every period it prints is what the chip strobes
// with, and a write and read after it come back intact.
TEST_F(SyncAgreement, TheQtvTestKeepsTheClockOfTheFortyMegahertzPart) {
    emu::ScsiDisk* disk = with_disk(clocks[1], 25);
    script("a e50\n i10\n e0a\n e08\n q", 50'000'000);
    EXPECT_EQ(run_main(), 0);
    const std::string out = take_output();
    EXPECT_EQ(parms.FASTclk, 'y');
    EXPECT_EQ(parms.clock, 0);
    EXPECT_NE(out.find("\n  Period 976 ns takes 40 clocks"), std::string::npos) << out;
    size_t lines = 0;
    const std::string key = "Period Register set to: ";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1), ++lines) {
        unsigned setting = 0, ns = 0;
        ASSERT_EQ(sscanf(out.c_str() + at + key.size(), "%u (%u ns)", &setting, &ns), 2);
        unsigned clocks_between = setting & 0x1F;
        if (clocks_between < 4) clocks_between += 32;
        EXPECT_EQ(ns, clocks_between * 25) << out.substr(at, 40);
    }
    EXPECT_GT(lines, 0u);
    Bytes expected(1536);
    for (size_t k = 0; k < expected.size(); ++k) expected[k] = static_cast<uint8_t>(0x10 + k);
    Bytes stored(1536);
    ASSERT_TRUE(disk->medium().read(256 * 512, stored.data(), stored.size()));
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(benchtest::dma_bytes(0, 1536), expected);
}

// The automatic test's synchronous sweep against a disk whose shortest
// period is each factor in turn: every period the disk agrees to passes;
// the periods it refuses it answers with its own, which the sweep keeps.
TEST_F(SyncAgreement, TheAutomaticSweepPassesAtEveryShortestPeriodOfTheDisk) {
    for (const Clock& clock : clocks) {
        for (unsigned factor = clock.fastest_factor; factor <= 250; ++factor) {
            SCOPED_TRACE(std::string(clock.name) + " factor " + std::to_string(factor));
            with_disk(clock, static_cast<uint8_t>(factor));
            synch_test(0);
            const std::string out = take_output();
            ASSERT_EQ(test_error, 0) << out;
            ASSERT_EQ(scsi_error, 0) << out;
            ASSERT_EQ(out.find("ERROR"), std::string::npos) << out;
            ASSERT_TRUE(out.size() >= 4 && out.compare(out.size() - 4, 4, "pass") == 0) << out;
        }
    }
}

// Target mode at either clock, a scripted host at ID 0 negotiating every
// period from the fastest the bench takes up to 1000 ns, then writing three
// blocks and reading them back (the host compares).
TEST_F(SyncAgreement, TargetModeKeepsEveryPeriodItAgreesTo) {
    for (const Clock& clock : clocks) {
        for (unsigned factor = clock.fastest_factor; factor <= 250; ++factor) {
            SCOPED_TRACE(std::string(clock.name) + " factor " + std::to_string(factor));
            emu::MachineConfig mc;
            mc.chip.part_code = clock.part_code;
            reset_state();
            emu::Machine& m = machine(mc);
            ports().set_recording(false);
            script("", 1ull << 40);
            init();
            parms.sync_offset = 15;
            load_regs();
            emu::HostConfig cfg;
            cfg.present = true;
            cfg.id = 0;
            cfg.target = 7;
            cfg.start_delay = 1'000'000;
            std::string error;
            // Synchronous wherever the period register holds the count.
            const unsigned ns_per_clock = clock.part_code == 0x11 ? 25 : 40;
            const int offset = factor * 4 <= 35 * ns_per_clock ? 15 : 0;
            const std::string f = std::to_string(factor);
            ASSERT_TRUE(emu::parse_host_script("sdtr period=" + f + " offset=15 answer=" + f + "/" +
                                                   std::to_string(offset) + "; write6 blocks=3; read6 blocks=3",
                                               "test", &cfg.commands, &error))
                << error;
            emu::ScsiHost host(m.bus(), cfg);
            host.set_finished([this] { script("@{64}x", 20'000'000); });
            script("", 20'000'000);
            try {
                target_mode();
            } catch (const platform::EndOfInput&) {
                FAIL() << "target mode did not end; the host: " << host.summary();
            }
            ASSERT_TRUE(host.finished()) << host.summary();
            std::string verdicts;
            for (const emu::HostResult& r : host.results()) verdicts += r.passed ? 'p' : 'F';
            ASSERT_EQ(verdicts, "ppp") << host.summary() << take_output();
            ASSERT_EQ(host.agreed_offset(), offset);
            take_output();
        }
    }
}

}  // namespace
