// Target mode on the emulated machine, with the scripted host as the
// initiator on the chip's bus: what the bench prints and keeps (command
// count, block count, buffer, synchronous settings) for each command the
// host sends, and how the host judges the answers.
#include "support/bench_fixture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/devices/host/scsi_host.h"
#include "emu/devices/host/scsi_host_script.h"
#include "platform/console.h"
#include "support/bus_listener.h"

namespace {

using benchtest::BenchTest;
using namespace xr71;

constexpr int HOST = 0;  // the bench's default target ID: where it reselects

class TargetHost : public BenchTest {
protected:
    // The bench as at program start on a chip of `part_code`, detail on;
    // the host runs `commands` against it; target mode runs until the host
    // is done (then a key ends it) or stops by itself.
    void run(const std::string& commands, uint8_t part_code = 0x12, const std::function<void()>& before = {}) {
        host.reset();
        emu::MachineConfig config;
        config.chip.part_code = part_code;
        reset_state();
        emu::Machine& m = machine(config);
        ports().set_recording(false);
        sched = &m.scheduler();
        bus = &m.bus();
        script("", 1ull << 40);
        init();
        parms.detail = 'y';
        emu::HostConfig cfg;
        cfg.present = true;
        cfg.id = HOST;
        cfg.target = 7;
        cfg.start_delay = 2'000'000;
        std::string error;
        EXPECT_TRUE(emu::parse_host_script(commands, "test", &cfg.commands, &error)) << error;
        host = std::make_unique<emu::ScsiHost>(m.bus(), cfg);
        // The last command done: a key, pressed a little later so that no
        // wait of the bench takes it as an abort.
        host->set_finished([this] { script("@{64}x", 20'000'000); });
        script("", 20'000'000);
        if (before) before();
        take_output();
        try {
            target_mode();
        } catch (const platform::EndOfInput&) {
            ADD_FAILURE() << "target mode did not end; the host: " << host->summary();
        }
        while (!host->finished() && sched->next_due() != emu::NEVER) sched->run_until(sched->next_due());
        out = take_output();
    }
    void TearDown() override {
        host.reset();
        BenchTest::TearDown();
    }
    std::string verdicts() const {
        std::string v;
        for (const emu::HostResult& r : host->results()) v += r.passed ? 'p' : 'F';
        return v;
    }
    // The pieces appear in this order in what target mode printed.
    testing::AssertionResult in_order(const std::vector<std::string>& pieces) const {
        size_t at = 0;
        for (const std::string& p : pieces) {
            const size_t found = out.find(p, at);
            if (found == std::string::npos)
                return testing::AssertionFailure() << "no \"" << p << "\" after offset " << at << " in:\n" << out;
            at = found + p.size();
        }
        return testing::AssertionSuccess();
    }

    std::unique_ptr<emu::ScsiHost> host;
    emu::Scheduler* sched = nullptr;
    emu::ScsiBus* bus = nullptr;
    std::string out;
};

std::vector<uint8_t> pattern(const emu::DataPattern& p, size_t n) {
    std::vector<uint8_t> v(n);
    p.fill(0, v.data(), n);
    return v;
}

TEST_F(TargetHost, CommandsAreServedFromTheBufferAndCounted) {
    const uint32_t before = iocount;
    run("tur noatn; sense 18 key=5; write6 lba=5 blocks=3; read6 lba=77 blocks=3;"
        "write10 lba=9 blocks=2 data=inc:1; read10 lba=1 blocks=2 data=inc:1");
    EXPECT_EQ(verdicts(), "pppppp") << host->summary();
    EXPECT_EQ(iocount, before + 6);
    EXPECT_EQ(temp, 'x');
    EXPECT_EQ(scsi_error, 0);
    // The Write(10) left its data in the buffer, the Read(10) its length.
    EXPECT_EQ(benchtest::dma_bytes(0, 1024), pattern({emu::DataPattern::Kind::inc, 1}, 1024));
    EXPECT_EQ(parms.blkcount, 2);
    EXPECT_EQ(host->results()[1].data_bytes, 8u) << "the bench's eight sense bytes";
    EXPECT_TRUE(in_order({"\n\nSelected", "\nTest Unit Ready", "\nStatus and Message ... good\nDisconnected",
                          "\n\nSelected with ATN", "\nRequest Sense Data In ... complete", "\n\nSelected with ATN",
                          "\nData Out ... complete", "\n\nSelected with ATN", "\nData In ... complete"}));
}

// Bytes left in the FIFO by an earlier step (an initiator gone while the
// chip answered its selection leaves the bus ID byte there) are no part of
// the next command.
TEST_F(TargetHost, BytesLeftInTheFifoAreNotReadAsTheNextCommand) {
    const uint32_t before = iocount;
    run("tur; write6 lba=5 blocks=1 data=fill:0x33", 0x12, [] {
        outportb(CHIP_BASE + REG_FIFO, 0x80);
        outportb(CHIP_BASE + REG_FIFO, 0x08);
    });
    EXPECT_EQ(verdicts(), "pp") << host->summary();
    EXPECT_EQ(iocount, before + 2);
    EXPECT_EQ(scsi_error, 0);
    EXPECT_EQ(benchtest::dma_bytes(0, 512), std::vector<uint8_t>(512, 0x33));
    EXPECT_TRUE(in_order({"\nTest Unit Ready", "\nData Out ... complete"}));
}

TEST_F(TargetHost, DisconnectPrivilegeSendsTheDataAfterAReselection) {
    run("write6 blocks=2 disc data=fill:0x42; read6 lba=3 blocks=2 disc");
    EXPECT_EQ(verdicts(), "pp") << host->summary();
    EXPECT_EQ(ID_msg, 0xC0);
    EXPECT_EQ(benchtest::dma_bytes(0, 1024), std::vector<uint8_t>(1024, 0x42));
    const std::string disconnect = "\nMessage In: Save Data pointers and Disconnect Message ... good\nDisconnected";
    EXPECT_TRUE(in_order({disconnect, "\n\nReSelect ... complete", "\nData Out ... complete", disconnect,
                          "\n\nReSelect ... complete", "\nData In ... complete",
                          "\nStatus and Message ... good\nDisconnected"}));
}

TEST_F(TargetHost, CommandsTheBenchDoesNotServe) {
    const uint32_t before = iocount;
    // INQUIRY after a good Test Unit Ready: shown as unsupported, CHECK
    // CONDITION without data, and the next REQUEST SENSE tells why.  A read
    // longer than the buffer: CHECK CONDITION, no data.  Sense keeps to its
    // allocation length, 0 meaning 4.
    run("tur; sense 4; inquiry expect=check bytes=0; sense 18 key=5 asc=0x20 ascq=0 bytes=14; "
        "inquiry expect=check; sense 8 key=5; sense 0 bytes=4; read6 blocks=100 expect=check bytes=0");
    EXPECT_EQ(verdicts(), "pppppppp") << host->summary();
    EXPECT_EQ(iocount, before + 8);
    EXPECT_TRUE(in_order({"\n unsupported command", "12 00 00 00 24 00 "}));
    EXPECT_EQ(parms.blkcount, 3) << "a length the buffer cannot take is not kept";
    EXPECT_EQ(statbyte, 2);
}

TEST_F(TargetHost, SdtrIsAnsweredOrRefusedByTheChipsClock) {
    struct Case {
        const char* name;
        uint8_t part_code;
        std::string script;
        std::string verdicts;
        std::vector<std::string> printed;
        bool error;            // target mode ended on it
        uint16_t sync_period;  // what the bench keeps and loads
        uint16_t fast_scsi;
    };
    const Case cases[] = {
        {"25 MHz, 200 ns",
         0x12,
         "sdtr period=50 offset=8 answer=50/0; tur",
         "pp",
         {"\nMessage Out ... complete", "\n  SDTR Message received 01 03 01 32 08", "\n  Period = 200  Offset = 8",
          "\n  Synchronous Transfer Period register set to 5", "\nMessage In; SDTR message ... complete",
          "\nDisconnnect\n", "\nTest Unit Ready"},
         false,
         5,
         'n'},
        {"25 MHz, 196 ns: Message Reject and on",
         0x12,
         "sdtr period=49 answer=reject; tur",
         "pp",
         {"\n  ERROR! Period out of range (200 ns minimum 1000 ns maximum)\n", "\nReject SDTR Message ... complete",
          "\nDisconnect\n", "\nTest Unit Ready"},
         false,
         5,
         'n'},
        {"40 MHz, 100 ns",
         0x11,
         "sdtr period=25 offset=8 answer=25/0",
         "p",
         {"\n  Period = 100  Offset = 8", "\n  Synchronous Transfer Period register set to 4"},
         false,
         4,
         'y'},
        {"40 MHz part without fast SCSI, 100 ns: fast SCSI on",
         0x91,
         "sdtr period=25 offset=8 answer=25/0",
         "p",
         {"\n  Synchronous Transfer Period register set to 4"},
         false,
         4,
         'y'},
        {"40 MHz, 96 ns: no answer, target mode ends",
         0x11,
         "sdtr period=24 offset=8",
         "F",
         {"\n  Period = 96  Offset = 8", "\n  ERROR! Period out of range (100 ns minimum 1000 ns maximum)"},
         true,
         5,
         'y'},
        {"offset 17: no answer, target mode ends",
         0x12,
         "sdtr period=50 offset=17",
         "F",
         {"\n  ERROR! Offset out of range (zero minimum 16 maximum)"},
         true,
         5,
         'n'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.script, c.part_code);
        EXPECT_EQ(verdicts(), c.verdicts) << host->summary();
        EXPECT_TRUE(in_order(c.printed));
        EXPECT_EQ(scsi_error, c.error ? 1 : 0);
        EXPECT_EQ(parms.sync_period, c.sync_period);
        EXPECT_EQ(parms.FAST_SCSI, c.fast_scsi);
        EXPECT_EQ(host->agreed_offset(), 0) << "the answer carries the bench's offset, 0";
    }
}

TEST_F(TargetHost, SynchronousDataAtTheBenchsOffset) {
    // The setup menu's offset 8 goes into the answer and into the chip: the
    // data phases then run synchronously at 200 ns, intact.
    struct Watch final : emu::BusObserver {
        size_t sync = 0, data = 0;
        void chunk(const emu::TransferResult& r, const uint8_t*, size_t, size_t) override {
            if (!emu::is_data_phase(r.phase)) return;
            ++data;
            sync += r.synchronous;
        }
    } watch;
    host.reset();
    emu::Machine& m = machine();
    m.bus().set_observer(&watch);
    reset_state();
    script("", 1ull << 40);
    init();
    parms.sync_offset = 8;
    load_regs();
    emu::HostConfig cfg;
    cfg.present = true;
    cfg.id = HOST;
    cfg.target = 7;
    std::string error;
    ASSERT_TRUE(emu::parse_host_script("sdtr period=50 offset=8 answer=50/8; write6 blocks=3; read6 blocks=3", "test",
                                       &cfg.commands, &error))
        << error;
    host = std::make_unique<emu::ScsiHost>(m.bus(), cfg);
    host->set_finished([this] { script("@{64}x"); });
    ports().set_recording(false);
    target_mode();
    m.bus().set_observer(nullptr);
    EXPECT_EQ(verdicts(), "ppp") << host->summary();
    EXPECT_EQ(host->agreed_offset(), 8);
    EXPECT_GT(watch.data, 0u);
    EXPECT_EQ(watch.sync, watch.data);
}

// A bus reset ends what was under way; bytes it left in the FIFO are no part
// of the next selection.  A device at 5 resets the bus: while a disconnected
// Write(6) waits for its reselection (5 takes the bus as the host's Write(6)
// disconnects, so the reselection waits, and resets it 100 us later: the
// identify byte for the reselection is in the FIFO), and while a selection
// is answered (in its MESSAGE OUT: the bus ID byte is in the FIFO).
TEST_F(TargetHost, BytesABusResetLeftInTheFifoAreNotReadAsTheNextCommand) {
    struct Case {
        const char* name;
        const char* script;
        emu::Phase phase;  // the first phase that makes 5 act
        bool at_bus_free;  // 5 takes the bus at the next bus free and resets later, or resets at once
    };
    const Case cases[] = {
        {"waiting to reselect", "write6 blocks=1 disc; tur", emu::Phase::MessageIn, true},
        {"answering a selection", "tur; tur", emu::Phase::MessageOut, false},
    };
    for (const Case& c : cases) {
        support::Listener other;
        std::unique_ptr<emu::Timer> reset_later;
        bool seen = false, done = false;
        run(c.script, 0x12, [&] {
            reset_later = std::make_unique<emu::Timer>(*sched, [this] { bus->pulse_reset(5); });
            bus->attach(5, &other);
            other.on_change = [&](const emu::BusLines& l) {
                if (l.has(emu::sig::BSY) && !l.has(emu::sig::SEL) &&
                    emu::phase_bits(l.signals) == static_cast<uint8_t>(c.phase))
                    seen = true;
                if (!seen || done || (c.at_bus_free && !emu::is_bus_free(l))) return;
                done = true;
                if (!c.at_bus_free) return bus->pulse_reset(5);
                bus->assert_signals(5, emu::sig::BSY);
                reset_later->arm_in(100'000);
            };
        });
        bus->detach(5);
        ASSERT_TRUE(done) << c.name;
        EXPECT_EQ(verdicts(), "Fp") << c.name << "\n" << host->summary();
        EXPECT_EQ(scsi_error, 0) << c.name;
        EXPECT_EQ(out.find("unsupported command"), std::string::npos) << c.name << "\n" << out;
        EXPECT_TRUE(in_order({"\n SCSI Reset Detected", "\nTest Unit Ready", "\nStatus and Message ... good"}))
            << c.name;
    }
}

TEST_F(TargetHost, BusResetWhileWaitingIsReportedAndTargetModeGoesOn) {
    // A device at ID 5 resets the bus 1 ms into the wait; the host's Test
    // Unit Ready comes after it.
    std::unique_ptr<emu::Timer> reset;
    host.reset();
    emu::Machine& m = machine();
    reset_state();
    script("", 1ull << 40);
    init();
    emu::HostConfig cfg;
    cfg.present = true;
    cfg.id = HOST;
    cfg.target = 7;
    std::string error;
    ASSERT_TRUE(emu::parse_host_script("tur", "test", &cfg.commands, &error)) << error;
    host = std::make_unique<emu::ScsiHost>(m.bus(), cfg);
    host->set_finished([this] { script("@{64}x"); });
    reset = std::make_unique<emu::Timer>(m.scheduler(), [&m] { m.bus().pulse_reset(5); });
    reset->arm_in(1'000'000);
    ports().set_recording(false);
    const uint32_t before = iocount;
    target_mode();
    EXPECT_EQ(verdicts(), "p") << host->summary();
    EXPECT_EQ(iocount, before + 1);
    const std::string printed = output();
    const size_t detected = printed.find("\n SCSI Reset Detected");
    EXPECT_NE(detected, std::string::npos) << printed;
    EXPECT_LT(detected, printed.find("\nTest Unit Ready"));
    EXPECT_EQ(scsi_error, 0);
}

}  // namespace
