// The scripted host against the emulated disk on an in-process bus: commands
// end to end, data written and read back, check conditions and sense,
// disconnection and reselection, SDTR and synchronous data, and the disk's
// knobs for misbehaving, each of which the host must notice.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/scsi/bus_trace.h"
#include "emu/scsi/scsi_bus.h"
#include "emu/devices/disk/scsi_disk.h"
#include "emu/devices/host/scsi_host.h"
#include "emu/devices/host/scsi_host_script.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;

// Remembers the data chunks and the trace lines.
struct Recorder : BusObserver {
    // The callback captures this Recorder's address, so the object must stay where it was built.
    BusTrace trace{[this](const std::string& line) { lines.push_back(line); }};
    std::vector<TransferResult> data_chunks;
    std::vector<std::string> lines;

    void lines_changed(Nanos t, const BusLines& now, const BusLines& before) override {
        trace.lines_changed(t, now, before);
    }
    void chunk(const TransferResult& r, const uint8_t* data, size_t n, size_t bad) override {
        // Only data phases are kept for counting and timing; chunks of every phase go on to the
        // trace.
        if (is_data_phase(r.phase)) data_chunks.push_back(r);
        trace.chunk(r, data, n, bad);
    }
    // Searches all lines since the fixture was made, so a match may come from an earlier run in
    // the same test.
    bool saw(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

class HostAndDisk : public ::testing::Test {
protected:
    // Construction needs this order, and destruction reverses it: host and disk leave the bus
    // before the bus and the scheduler go.
    Scheduler sched;
    ScsiBus bus{sched};
    Recorder rec;
    std::unique_ptr<ScsiDisk> disk;
    std::unique_ptr<ScsiHost> host;

    void SetUp() override { bus.set_observer(&rec); }

    void make_disk(const DiskConfig& c = {}) {
        // Plain assignment would build the new disk while the old one still sat on the bus with
        // the same ID. run() resets the host first for the same reason.
        disk.reset();
        disk = std::make_unique<ScsiDisk>(bus, c, nullptr);
    }
    // Runs `script` from host ID 7 against ID 0 until the host is done.
    const std::vector<HostResult>& run(const std::string& script, const std::string& extra_setting = "") {
        HostConfig cfg;
        std::string error;
        EXPECT_TRUE(apply_host_setting(cfg, "host", "7:0:" + script, &error)) << error;
        if (!extra_setting.empty()) {
            // Splits at the first '=', so "host-phase-timeout=5ms" becomes a name and its value;
            // without '=' the value is empty.
            const size_t eq = extra_setting.find('=');
            EXPECT_TRUE(apply_host_setting(cfg, extra_setting.substr(0, eq),
                                           eq == std::string::npos ? "" : extra_setting.substr(eq + 1), &error))
                << error;
        }
        host.reset();
        host = std::make_unique<ScsiHost>(bus, cfg);
        // Bounded: every wait of the host ends, so this ends long before.
        const Nanos limit = sched.now() + 600'000'000'000ull;
        // Jumps from one due event to the next, so no real time is spent waiting. It also stops
        // when nothing is due, and the check below then reports a host that got stuck.
        while (!host->finished() && sched.next_due() != NEVER && sched.next_due() < limit)
            sched.run_until(sched.next_due());
        EXPECT_TRUE(host->finished());
        // The reference belongs to the current host and dies with it at the next run().
        return host->results();
    }
    // One letter per command in script order, so "ppF" says at once which one failed.
    static std::string verdicts(const std::vector<HostResult>& rs) {
        std::string v;
        for (const HostResult& r : rs) v += r.passed ? 'p' : 'F';
        return v;
    }
    static Bytes pattern(DataPattern p, size_t n) {
        Bytes b(n);
        for (size_t k = 0; k < n; ++k) b[k] = p.byte_at(k);
        return b;
    }
    // Reads around the bus, so a mistake made alike in writing and reading back cannot hide
    // itself.
    Bytes on_medium(uint64_t lba, size_t n) {
        Bytes b(n);
        EXPECT_TRUE(disk->medium().read(lba * disk->config().block_size, b.data(), n));
        return b;
    }
};

TEST_F(HostAndDisk, CommandsRunEndToEndAndWrittenDataComesBack) {
    make_disk();
    const auto& rs =
        run("tur; inquiry; write6 lba=16 blocks=3; read6 lba=16 blocks=3; sense 18;"
            "write10 lba=0x12345 blocks=2 data=inc:7; read10 lba=0x12345 blocks=2 data=inc:7;"
            "tur noatn; read6 lba=16 blocks=3 noatn");
    ASSERT_EQ(rs.size(), 9u);
    EXPECT_EQ(verdicts(rs), "ppppppppp") << host->summary();
    EXPECT_EQ(rs[1].data_bytes, 36u);
    EXPECT_EQ(rs[3].data_bytes, 1536u);
    EXPECT_EQ(rs[4].data_bytes, 18u);
    // What the disk stored is what the write's pattern says (its default is
    // random:<its number>).
    EXPECT_EQ(on_medium(16, 1536), pattern({DataPattern::Kind::random, 3}, 1536));
    EXPECT_EQ(on_medium(0x12345, 1024), pattern({DataPattern::Kind::inc, 7}, 1024));
    // The write went out as one WRITE(6) of three blocks at LBA 16.
    EXPECT_TRUE(rec.saw("WRITE(6) LUN 0 LBA 16 (0x10) blocks 3"));
    EXPECT_TRUE(rec.saw("SELECTION WITHOUT ATN"));
}

// One disk serves all cases, so its blocks persist, but each run has a new host, which knows only
// the writes of its own script.
TEST_F(HostAndDisk, AReadJudgesTheDataItExpects) {
    make_disk();
    struct Case {
        const char* script;
        const char* verdicts;
        const char* reason;  // of the last command, when it fails
    };
    // In the second case both writes have one block, so the later one, A5 at LBA 1, sets the
    // expectation. LBA 0 holds 5A, and all 512 bytes differ.
    const std::vector<Case> cases = {
        // Default: the last write of the same length.
        {"write6 lba=0 blocks=1 data=fill:0x5A; read6 lba=0 blocks=1", "pp", ""},
        {"write6 lba=0 blocks=1 data=fill:0x5A; write6 lba=1 blocks=1 data=fill:0xA5; read6 lba=0 blocks=1", "ppF",
         "data differ from fill:0xA5 at byte 0 (expected A5, got 5A), 512 bytes in all"},
        {"write6 lba=0 blocks=1 data=inc; read6 lba=0 blocks=1 data=inc:1", "pF", "at byte 0 (expected 01, got 00)"},
        {"write6 lba=0 blocks=1 data=inc; read6 lba=0 blocks=1 data=any", "pp", ""},
        // A write of another length says nothing about this read.
        {"write6 lba=0 blocks=2; read6 lba=5 blocks=1", "pp", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.script);
        const auto& rs = run(k.script);
        EXPECT_EQ(verdicts(rs), k.verdicts) << host->summary();
        if (*k.reason) {
            EXPECT_NE(rs.back().reason.find(k.reason), std::string::npos) << rs.back().reason;
        }
    }
}

TEST_F(HostAndDisk, CheckConditionAndSenseAreJudged) {
    make_disk();
    // LBA 0x400000 is past the disk's end.
    const auto& rs =
        run("read10 lba=0x400000 blocks=1 expect=check; sense key=5 asc=0x21 ascq=0;"
            "read10 lba=0x400000 blocks=1; sense key=6; sense 8 asc=0x21; tur expect=check");
    // An expected CHECK CONDITION passes and an unexpected one fails. In the fifth command the ASC
    // would be byte 12, which an 8-byte reply does not reach, so asking for it fails rather than
    // being ignored.
    ASSERT_EQ(rs.size(), 6u);
    EXPECT_EQ(verdicts(rs), "ppFFFF") << host->summary();
    EXPECT_EQ(rs[0].data_bytes, 0u);
    EXPECT_EQ(rs[2].reason, "status CHECK CONDITION, expected GOOD");
    EXPECT_EQ(rs[3].reason, "sense key 05, expected 06");
    EXPECT_EQ(rs[4].reason, "the sense data has 8 bytes, no ASC");
    EXPECT_EQ(rs[5].reason, "status GOOD, expected CHECK CONDITION");
}

TEST_F(HostAndDisk, WithThePrivilegeTheDiskDisconnectsAndTheHostTakesTheReselection) {
    DiskConfig c;
    // In nanoseconds: the disk stays away for 2 ms, long enough to tell a disconnected command
    // from a connected one by its duration.
    c.reselect_delay = 2'000'000;
    make_disk(c);
    const auto& rs = run("write6 lba=8 blocks=3 disc; read6 lba=8 blocks=3 disc; read6 lba=8 blocks=3");
    EXPECT_EQ(verdicts(rs), "ppp") << host->summary();
    EXPECT_TRUE(rec.saw("RESELECTION  0 -> 7"));
    // Each disconnecting command waited for the reselection; the last did not.
    EXPECT_GE(rs[1].ended - rs[1].started, 2'000'000u);
    EXPECT_LT(rs[2].ended - rs[2].started, 2'000'000u);
    EXPECT_EQ(on_medium(8, 1536), pattern({DataPattern::Kind::random, 1}, 1536));
}

TEST_F(HostAndDisk, ADisconnectWithoutThePrivilegeIsAFault) {
    DiskConfig c;
    // The disk leaves the bus whatever the host allowed. The second read selects without ATN, so
    // it sends no IDENTIFY and cannot grant the privilege either.
    c.disconnect = DisconnectPolicy::always;
    make_disk(c);
    const auto& rs = run("read6 blocks=1; read6 blocks=1 noatn");
    ASSERT_EQ(rs.size(), 2u);
    for (const HostResult& r : rs) {
        EXPECT_FALSE(r.passed);
        EXPECT_EQ(r.reason, "the target disconnected without the privilege");
        EXPECT_EQ(r.data_bytes, 512u);  // and the command still ran to its end
    }
}

TEST_F(HostAndDisk, AnAcceptedSdtrMakesTheDataSynchronousAtTheAgreedSettings) {
    DiskConfig c;
    // Below the offset of 8 that the script asks for, so the answer has to be 50/4 and the host
    // must take the smaller value.
    c.sdtr.max_offset = 4;
    make_disk(c);
    const auto& rs =
        run("write6 lba=0 blocks=3; sdtr period=50 offset=8 answer=50/4; write6 lba=9 blocks=1 data=random:77;"
            "read6 lba=0 blocks=3; read6 lba=0 blocks=3 sdtr=25/15 answer=25/4");
    ASSERT_EQ(rs.size(), 5u);
    EXPECT_EQ(verdicts(rs), "ppppp") << host->summary();
    // The synchronous write arrived intact: the host's ACKs kept to the agreed period.
    EXPECT_EQ(on_medium(9, 512), pattern({DataPattern::Kind::random, 77}, 512));
    EXPECT_EQ(rs[1].sdtr.period_factor, 50);
    EXPECT_EQ(rs[1].sdtr.offset, 4);
    // The last read negotiated again, and its 25/4 replaced the earlier 50/4.
    EXPECT_EQ(host->agreed_period(), 25);
    EXPECT_EQ(host->agreed_offset(), 4);
    // Five commands but four data phases, since the sdtr command moves no data. The first write
    // came before any agreement and is asynchronous.
    ASSERT_EQ(rec.data_chunks.size(), 4u);
    EXPECT_FALSE(rec.data_chunks[0].synchronous);
    for (size_t k : {1u, 2u, 3u}) {
        const TransferResult& r = rec.data_chunks[k];
        EXPECT_TRUE(r.synchronous);
        EXPECT_EQ(r.lost + r.mislatched, 0u);
    }
    // 200 ns per byte, then 100 ns.
    EXPECT_GE(rec.data_chunks[2].ended - rec.data_chunks[2].started, 1535u * 200);
    // 1536 bytes have 1535 gaps. At factor 50 they take at least 1535 * 200 = 307,000 ns; at
    // factor 25 about half, which shows that the new period is really used.
    EXPECT_LT(rec.data_chunks[3].ended - rec.data_chunks[3].started, 1535u * 200);
}

TEST_F(HostAndDisk, SdtrAnswersThatAreNotWhatTheScriptExpectsFail) {
    struct Case {
        const char* what;
        DiskConfig disk;
        const char* script;
        bool passes;
        const char* reason;
        uint8_t agreed_offset;
    };
    DiskConfig reject_all;
    reject_all.faults.sdtr_reject_all = true;
    DiskConfig too_far;
    too_far.faults.sdtr_answer_offset = 12;  // more than the 8 asked: against SCSI-2
    DiskConfig leaves;
    leaves.faults.no_command_after_sdtr = true;
    // A bare "sdtr" asks for 50/8. An agreement can stand although the command fails: where a
    // reject was expected but 50/8 came, the offset stays 8. An answer of 50/12 goes beyond the
    // request, so the host rejects it and both sides fall back to offset 0.
    const std::vector<Case> cases = {
        {"rejected, as expected", reject_all, "sdtr answer=reject", true, "", 0},
        {"rejected, async accepted", reject_all, "sdtr answer=async", true, "", 0},
        {"rejected, values expected", reject_all, "sdtr period=50 offset=8 answer=50/8", false,
         "SDTR answer MESSAGE REJECT, expected 50/8", 0},
        {"accepted, reject expected", DiskConfig{}, "sdtr answer=reject", false,
         "SDTR answer SDTR 50/8, expected MESSAGE REJECT", 8},
        {"offset beyond the request", too_far, "sdtr period=50 offset=8", false,
         "SDTR answer 50/12 is faster or further ahead than the 50/8 asked; rejected", 0},
        {"the target leaves after answering", leaves, "sdtr", true, "", 8},
        {"the target leaves before the read", leaves, "read6 blocks=1 sdtr=50/8", false,
         "the target went bus free after the SDTR answer; the command did not run", 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        make_disk(k.disk);
        const auto& rs = run(k.script);
        ASSERT_EQ(rs.size(), 1u);
        EXPECT_EQ(rs[0].passed, k.passes) << rs[0].reason;
        EXPECT_EQ(rs[0].reason, k.reason);
        EXPECT_EQ(host->agreed_offset(), k.agreed_offset);
        // Both ends must hold the same view, or one would send synchronously to a partner waiting
        // for handshakes.
        if (k.agreed_offset == 0) {
            EXPECT_EQ(disk->agreement(7).offset, 0);  // the disk agrees: asynchronous
        }
    }
}

TEST_F(HostAndDisk, NobodyAtTheTargetIdEndsInTheSelectionTimeOut) {
    DiskConfig c;
    c.present = false;  // a disk that is not there is not built
    // make_disk() is not called, so no device answers at ID 0. expect=timeout turns the same
    // outcome into a pass, hence "FpF".
    const auto& rs = run("tur; tur expect=timeout; inquiry");
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(verdicts(rs), "FpF");
    EXPECT_EQ(rs[0].reason, "selection time-out: ID 0 did not answer within 250 ms");
    EXPECT_TRUE(rs[0].selection_timeout);
    EXPECT_GE(rs[0].ended - rs[0].started, 250'000'000u);
    // The 250 ms wait makes up nearly all of the command; less than 1 ms is left for the rest.
    EXPECT_LT(rs[0].ended - rs[0].started, 251'000'000u);
    EXPECT_EQ(bus.slot(7), BusLines{});  // the host let go of the bus
    EXPECT_TRUE(rec.saw("SELECTION NOT ANSWERED"));
}

TEST_F(HostAndDisk, TheDisksMisbehaviourIsNoticed) {
    struct Case {
        const char* what;
        DiskFaults faults;
        const char* script;
        const char* verdicts;
        const char* reason;  // of the first command
    };
    // Lets a table row set the knobs it needs inline and leaves the others at their defaults.
    auto faults = [](auto set) {
        DiskFaults f;
        set(f);
        return f;
    };
    // Even expect=any does not excuse a second status byte. The corrupt read has no reason here
    // because the loop checks the first command, while the damage shows in the second; that text
    // is checked after the loop.
    const std::vector<Case> cases = {
        {"two status bytes", faults([](DiskFaults& f) { f.extra_status_byte = true; }), "tur; tur expect=any", "FF",
         "2 status bytes"},
        {"a message before the data", faults([](DiskFaults& f) { f.message_before_data = 0x0F; }),
         "read6 blocks=1 data=any", "F", "unexpected message 0F from the target, rejected"},
        {"corrupt read data", faults([](DiskFaults& f) {
             f.corrupt_read = true;
             f.corrupt_offset = 700;
             f.corrupt_xor = 0x10;
         }),
         "write6 blocks=3 data=fill:0x11; read6 blocks=3", "pF", ""},
        {"no data phase", faults([](DiskFaults& f) { f.skip_data = true; }), "read6 blocks=2 data=any", "F",
         "0 of 1024 bytes moved"},
        {"parity in data in", faults([](DiskFaults& f) {
             f.parity_phase = ParityPhase::data_in;
             f.parity_index = 3;
         }),
         "read6 blocks=1 data=any", "F", "parity error in DATA IN at byte 3"},
        {"parity in message in", faults([](DiskFaults& f) { f.parity_phase = ParityPhase::message_in; }), "tur", "F",
         "parity error in MESSAGE IN"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        DiskConfig c;
        c.faults = k.faults;
        make_disk(c);
        const auto& rs = run(k.script);
        EXPECT_EQ(verdicts(rs), k.verdicts) << host->summary();
        if (*k.reason) {
            EXPECT_EQ(rs[0].reason, k.reason);
        }
    }
    // The corrupt byte is named.
    DiskConfig c;
    c.faults.corrupt_read = true;
    c.faults.corrupt_offset = 700;
    c.faults.corrupt_xor = 0x10;
    make_disk(c);
    const auto& rs = run("write6 blocks=3 data=fill:0x11; read6 blocks=3");
    // Offset 700 lies in the second of the three blocks, and 0x11 ^ 0x10 = 0x01. Exactly one byte
    // differs.
    EXPECT_EQ(rs[1].reason, "data differ from fill:0x11 at byte 700 (expected 11, got 01), 1 bytes in all");
}

TEST_F(HostAndDisk, AHungDiskEndsInThePhaseTimeOutAndKeepsTheBusFromLaterCommands) {
    DiskConfig c;
    c.faults.hang = DiskHang::data;
    make_disk(c);
    // The short limit applies to both waits: the read gives up on REQ after 5 ms, and the next
    // command gives up on arbitration after 5 ms because the hung disk still holds the bus.
    const auto& rs = run("read6 blocks=1; tur", "host-phase-timeout=5ms");
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].reason, "no REQ from the target for 5 ms in DATA IN");
    EXPECT_EQ(rs[1].reason, "the bus was not free for 5 ms; the host could not arbitrate");
    // After giving up, the host must drive no line and have no arbitration pending, or it would
    // block the bus itself.
    EXPECT_EQ(bus.slot(7), BusLines{});
    EXPECT_FALSE(bus.arbitrating(7));
}

TEST_F(HostAndDisk, ABusResetEndsTheCommandAndTheAgreement) {
    DiskConfig c;
    // 5 ms away from the bus leaves a wide gap in which the reset can strike a disconnected
    // command.
    c.reselect_delay = 5'000'000;
    make_disk(c);
    HostConfig cfg;
    std::string error;
    // run() would carry the script to its end, so the host is built by hand. The gap of 0 lets the
    // last command follow the reset without a pause.
    ASSERT_TRUE(apply_host_setting(cfg, "host", "7:0:sdtr; read6 blocks=1 disc data=any; set gap=0ns; tur", &error))
        << error;
    cfg.start_delay = 0;
    host = std::make_unique<ScsiHost>(bus, cfg);
    // Run until the read has disconnected, then reset the bus.
    while (host->results().size() < 1 || !disk->disconnected_command()) {
        // With nothing due, the read could never disconnect; this fails the test instead of
        // looping for ever.
        ASSERT_NE(sched.next_due(), NEVER);
        sched.run_until(sched.next_due());
    }
    EXPECT_EQ(host->agreed_offset(), 8);
    bus.pulse_reset(3);
    while (!host->finished() && sched.next_due() != NEVER) sched.run_until(sched.next_due());
    const auto& rs = host->results();
    // "set gap" yields no result, so four script entries give three.
    ASSERT_EQ(rs.size(), 3u);
    EXPECT_EQ(verdicts(rs), "pFp");
    EXPECT_EQ(rs[1].reason, "bus reset");
    // A reset returns both sides to asynchronous transfer, so the offset of 8 seen before it is
    // void.
    EXPECT_EQ(host->agreed_offset(), 0);
    // The next command went out at once, as soon as RST had dropped.
    EXPECT_LT(rs[2].ended - rs[1].ended, 1'000'000u);
}

TEST_F(HostAndDisk, TheSummaryCountsAndNamesEveryCommand) {
    make_disk();
    run("tur; wait 1ms; read10 lba=0x400000 blocks=1; sdtr");
    // The wait takes number 2 in the script but is not counted as a command, so the lines are
    // numbered 1, 3 and 4 while the total says 3.
    EXPECT_EQ(host->summary(),
              "host 7 -> target 0: 3 commands, 2 passed, 1 failed\n"
              "  host 7: 1 tur: GOOD: pass\n"
              "  host 7: 3 read10 lba=0x400000 blocks=1: CHECK CONDITION: FAIL: status CHECK CONDITION, expected "
              "GOOD\n"
              "  host 7: 4 sdtr: SDTR 50/8, GOOD: pass\n");
}

}  // namespace
}  // namespace emu
