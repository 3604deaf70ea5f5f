// The chip as a SCSI target, driven through its ports as target mode drives
// it, against the scripted host (and, where the host cannot say it, a bare
// initiator) on the machine's bus.  After every command the registers are
// read in the bench's order and compared with what the step gives on the
// bus; the host judges what reached it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "emu/devices/host/scsi_host.h"
#include "emu/devices/host/scsi_host_script.h"
#include "support/chip_registers.h"

namespace emu {
namespace {

using namespace support;

using Bytes = std::vector<uint8_t>;

constexpr int CHIP = 7, HOST = 6;
constexpr uint8_t ID_BYTE = 0xC0;  // both ID bits of the selection
constexpr uint32_t BUF = 0x20000;

// A bare initiator for what the scripted host does not send: any CDB, a
// byte with bad parity.  It selects, sends its message bytes (ATN until the
// last) and its CDB as the target asks, and takes nothing else.
struct RawInitiator final : ScsiDevice, TransferEndpoint {
    ScsiBus& bus;
    Bytes message, cdb;
    size_t bad_cdb_byte = SIZE_MAX;
    size_t mo = 0, co = 0;
    bool selecting = false;

    explicit RawInitiator(ScsiBus& b) : bus(b) { bus.attach(HOST, this); }
    ~RawInitiator() override { bus.detach(HOST); }

    void select() {
        bus.arbitrate(HOST, [this] {
            const uint8_t ids = id_bit(HOST) | id_bit(CHIP);
            BusLines d{static_cast<uint16_t>(sig::SEL | (message.empty() ? 0 : sig::ATN)), ids};
            if (odd_parity_bit(ids)) d.signals |= sig::DBP;
            selecting = true;
            bus.drive(HOST, d);
        });
    }
    void bus_changed(const BusLines& now, const BusLines&) override {
        if (selecting && now.has(sig::BSY)) {
            selecting = false;
            bus.drive(HOST, BusLines{static_cast<uint16_t>(message.size() > mo ? sig::ATN : 0), 0});
            bus.acknowledge(HOST, this, true);
        }
    }
    Offer offer(Phase ph) override {
        Offer o;
        if (ph == Phase::MessageOut) {
            if (message.size() - mo <= 1) bus.release_signals(HOST, sig::ATN);
            o.count = mo < message.size() ? 1 : 0;
        } else if (ph == Phase::Command) {
            o.count = cdb.size() - co;
        }
        return o;
    }
    void send(Phase ph, uint8_t* dst, size_t n, size_t* bad) override {
        for (size_t k = 0; k < n; ++k) {
            if (ph == Phase::MessageOut) {
                dst[k] = message[mo++];
            } else {
                if (co == bad_cdb_byte) *bad = k;
                dst[k] = cdb[co++];
            }
        }
    }
    void transferred(const TransferResult&) override {}
};

// Records whether data chunks ran synchronously.
struct SyncWatch final : BusObserver {
    size_t sync_chunks = 0, data_chunks = 0;
    void chunk(const TransferResult& r, const uint8_t*, size_t, size_t) override {
        if (!is_data_phase(r.phase)) return;
        ++data_chunks;
        sync_chunks += r.synchronous;
    }
};

class TargetTest : public ::testing::Test {
protected:
    std::unique_ptr<Machine> machine = std::make_unique<Machine>();
    Machine* m = machine.get();
    ScsiHost* host = nullptr;

    void SetUp() override { load_regs(); }
    void TearDown() override { m->bus().set_observer(nullptr); }

    // A new machine for the next case of a table.
    void fresh(uint8_t config1 = 0x17) {
        m->bus().set_observer(nullptr);
        machine = std::make_unique<Machine>();
        m = machine.get();
        host = nullptr;
        load_regs(config1);
    }

    void wr(uint16_t r, uint8_t v) { m->out(0x100 + r, v); }
    uint8_t rd(uint16_t r) { return m->in(0x100 + r); }

    // The bench's load_regs with its defaults: own ID 7 with parity, the
    // host's ID as the reselection target.
    void load_regs(uint8_t config1 = 0x17, uint8_t sync_period = 5, uint8_t sync_offset = 0, uint8_t config3 = 0) {
        wr(CLOCKCONV, 5);
        wr(TIMEOUT, 153);
        wr(DEST_ID, HOST);
        wr(SYNC_PERIOD, sync_period);
        wr(SYNC_OFFSET, sync_offset);
        wr(CONFIG1, config1);
        wr(CONFIG2, 0x08);
        wr(CONFIG3, config3);
    }
    ScsiHost& start_host(const std::string& script) {
        HostConfig cfg;
        cfg.present = true;
        cfg.id = HOST;
        cfg.target = CHIP;
        cfg.start_delay = 20'000;
        std::string error;
        EXPECT_TRUE(parse_host_script(script, "test", &cfg.commands, &error)) << error;
        auto h = std::make_unique<ScsiHost>(m->bus(), cfg);
        host = h.get();
        m->add_device(std::move(h));
        return *host;
    }
    Snap snapshot() {
        return support::read_snap([this](uint16_t r) { return rd(r); }, false);
    }
    // The bench's wait; fails after `limit` of virtual time.
    Snap wait(Nanos limit = 1'000'000'000) {
        const Nanos until = m->now() + limit;
        while (!(rd(STATUS) & 0x80)) {
            if (m->now() > until) {
                ADD_FAILURE() << "no interrupt";
                return Snap{ANY, ANY, ANY, ANY};
            }
        }
        return snapshot();
    }
    Snap cmd(uint8_t c) {
        wr(CMD, c);
        return wait();
    }
    Bytes fifo(int n) {
        Bytes v;
        for (int i = 0; i < n; ++i) v.push_back(rd(FIFO));
        return v;
    }
    void push(const Bytes& bytes) {
        for (uint8_t b : bytes) wr(FIFO, b);
    }
    // The 8237 channel as initIBMdma programs it for n bytes.
    void dma(uint32_t addr, uint16_t n, bool to_memory) {
        const uint16_t count = static_cast<uint16_t>(n - 1);
        m->out(0x0A, 0x07);
        m->out(0x0B, to_memory ? 0x47 : 0x4B);
        m->out(0x0C, 0);
        m->out(0x06, addr & 0xFF);
        m->out(0x06, (addr >> 8) & 0xFF);
        m->out(0x82, (addr >> 16) & 0xFF);
        m->out(0x07, count & 0xFF);
        m->out(0x07, count >> 8);
        m->out(0x0A, 0x03);
    }
    void counter(uint16_t n) {
        wr(TCLO, n & 0xFF);
        wr(TCMID, n >> 8);
    }
    // Target mode's status phase: status byte and COMMAND COMPLETE, bus free.
    void status_phase(uint8_t status_byte = 0) {
        wr(CMD, 0x01);
        push({status_byte, 0x00});
        EXPECT_TRUE(matches(cmd(0x24), {ANY, 2, 0x28, 0}));
        EXPECT_FALSE(m->bus().lines().any(sig::BSY | sig::SEL)) << "bus free after the command";
    }
    // Lets the host finish and returns its verdict on command `k`.
    const HostResult& result(size_t k) {
        for (int i = 0; i < 1000 && host->results().size() <= k; ++i) m->scheduler().advance(1'000'000);
        static const HostResult none{};
        if (host->results().size() <= k) {
            ADD_FAILURE() << "the host did not finish command " << k + 1;
            return none;
        }
        return host->results()[k];
    }
    Bytes memory(uint32_t addr, size_t n) { return Bytes(m->memory().data() + addr, m->memory().data() + addr + n); }
};

// ------------------------------------------------------------ selection

TEST_F(TargetTest, SelectionLeavesIdByteIdentifyAndCdbInTheFifo) {
    struct Case {
        const char* script;
        Snap after;
        Bytes fifo;
    };
    const Case cases[] = {
        // Selected with ATN + function complete; valid group, COMMAND driven.
        {"tur", {0x8A, 4, 0x0A, 8}, {ID_BYTE, 0x80, 0, 0, 0, 0, 0, 0}},
        {"tur disc lun=2", {0x8A, 4, 0x0A, 8}, {ID_BYTE, 0xC2, 0, 0x40, 0, 0, 0, 0}},
        // Without ATN: no IDENTIFY, selected without ATN.
        {"tur noatn", {0x8A, 4, 0x09, 7}, {ID_BYTE, 0, 0, 0, 0, 0, 0}},
        {"read10 lba=0x01020304 blocks=0x0506 bytes=0",
         {0x8A, 4, 0x0A, 12},
         {ID_BYTE, 0x80, 0x28, 0, 1, 2, 3, 4, 0, 5, 6, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        fresh();
        start_host(c.script);
        EXPECT_TRUE(matches(cmd(0x44), c.after));
        EXPECT_EQ(fifo(c.after.fifo), c.fifo);
        status_phase();
        EXPECT_TRUE(result(0).passed) << result(0).reason;
        EXPECT_EQ(rd(STATUS) & 0x08, 0) << "the valid-group bit belongs to the selection";
    }
}

TEST_F(TargetTest, CdbLengthFollowsTheOpcodeGroup) {
    struct Case {
        uint8_t opcode;
        size_t taken;  // CDB bytes in the FIFO
        bool valid;
        int seq;
    };
    const Case cases[] = {
        {0x12, 6, true, 4}, {0x2F, 10, true, 4}, {0xA8, 12, true, 4}, {0xC1, 6, true, 4},
        {0xE0, 6, true, 4}, {0x40, 1, false, 3}, {0x7F, 1, false, 3}, {0x80, 1, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode " << std::hex << int(c.opcode));
        fresh();
        RawInitiator ini(m->bus());
        ini.message = {0x80};
        ini.cdb.assign(12, 0x5A);
        ini.cdb[0] = c.opcode;
        ini.select();
        const Snap s = cmd(0x44);
        EXPECT_TRUE(matches(s, {c.valid ? 0x8A : 0x82, c.seq, 0x0A, static_cast<int>(2 + c.taken)}));
        Bytes want = {ID_BYTE, 0x80, c.opcode};
        want.resize(2 + c.taken, 0x5A);
        EXPECT_EQ(fifo(s.fifo), want);
        EXPECT_EQ(ini.co, c.taken) << "the chip asks for no more than its group's length";
    }
}

TEST_F(TargetTest, ReceivedBytesWithBadParitySetTheParityBitWhenChecking) {
    for (const bool checking : {true, false}) {
        SCOPED_TRACE(checking ? "parity checked" : "parity not checked");
        fresh(checking ? 0x17 : 0x07);
        RawInitiator ini(m->bus());
        ini.cdb = {0x00, 0, 0, 0, 0, 0};
        ini.bad_cdb_byte = 3;
        ini.select();
        const Snap s = cmd(0x44);
        EXPECT_TRUE(matches(s, {checking ? 0xAA : 0x8A, 4, 0x09, 7}));
    }
}

// ----------------------------------------------------- message out: SDTR

TEST_F(TargetTest, AtnKeptAfterIdentifyStopsInMessageOutUntilTheMessageIsIn) {
    start_host("sdtr period=50 offset=8 answer=50/8");
    // Selected with ATN + bus service, MESSAGE OUT driven, no REQ yet.
    EXPECT_TRUE(matches(cmd(0x44), {0x86, 2, 0x12, 2}));
    EXPECT_FALSE(m->bus().lines().has(sig::REQ));
    // serv_ATN: one byte per 0x28, bus service while ATN stays.
    std::vector<int> ints;
    for (int k = 0; k < 8; ++k) {
        const Snap s = cmd(0x28);
        EXPECT_EQ(s.status & 0xEF, 0x86);
        ints.push_back(s.intstat);
        if (!(s.intstat & 0x10)) break;
    }
    EXPECT_EQ(ints, (std::vector<int>{0x18, 0x18, 0x18, 0x18, 0x08}));
    EXPECT_EQ(fifo(rd(FIFOFLAGS) & 0x1F), (Bytes{ID_BYTE, 0x80, 0x01, 0x03, 0x01, 50, 8}));
    // The answer in MESSAGE IN, then the disconnect: no interrupt of its own.
    push({0x01, 0x03, 0x01, 50, 8});
    EXPECT_TRUE(matches(cmd(0x20), {0x97, ANY, 0x08, 0}));
    wr(CMD, 0x27);
    m->scheduler().advance(10'000);
    EXPECT_EQ(rd(STATUS) & 0x80, 0);
    EXPECT_FALSE(m->bus().lines().any(sig::BSY | sig::SEL));
    const HostResult& r = result(0);
    EXPECT_TRUE(r.passed) << r.reason;
    EXPECT_TRUE(r.sdtr.answered);
    EXPECT_EQ(host->agreed_offset(), 8);
}

TEST_F(TargetTest, MessageRejectOfAnSdtrLeavesTheHostAsynchronous) {
    start_host("sdtr period=49 offset=8 answer=reject");
    EXPECT_TRUE(matches(cmd(0x44), {0x86, 2, 0x12, 2}));
    while (cmd(0x28).intstat & 0x10) {}
    wr(CMD, 0x01);
    push({0x07});
    EXPECT_TRUE(matches(cmd(0x20), {0x97, ANY, 0x08, 0}));
    wr(CMD, 0x27);
    const HostResult& r = result(0);
    EXPECT_TRUE(r.passed) << r.reason;
    EXPECT_TRUE(r.sdtr.rejected);
    EXPECT_EQ(host->agreed_offset(), 0);
}

// ------------------------------------------------------------ data phases

TEST_F(TargetTest, RequestSenseFromTheFifoSetsCountZero) {
    start_host("sense 8 key=5");
    EXPECT_TRUE(matches(cmd(0x44), {0x8A, 4, 0x0A, 8}));
    wr(CMD, 0x01);
    push({0x70, 0x00, 0x05, 0x00, 0x00, 0x41, 0xFF, 0x00});
    // DATA IN driven, count zero: the FIFO's count ran out.
    EXPECT_TRUE(matches(cmd(0x22), {0x91, ANY, 0x08, 0}));
    status_phase();
    const HostResult& r = result(0);
    EXPECT_TRUE(r.passed) << r.reason;
    EXPECT_EQ(r.data_bytes, 8u);
}

TEST_F(TargetTest, DataInByDmaSendsTheBufferAndCountsOut) {
    start_host("read6 blocks=3 data=inc:7");
    for (uint32_t i = 0; i < 1536; ++i) m->memory().write(BUF + i, static_cast<uint8_t>(7 + i));
    EXPECT_TRUE(matches(cmd(0x44), {0x8A, 4, 0x0A, 8}));
    dma(BUF, 1536, false);
    wr(CMD, 0x01);
    counter(1536);
    wr(CMD, 0x80);
    EXPECT_TRUE(matches(cmd(0xA2), {0x91, ANY, 0x08, 0}));
    EXPECT_EQ(rd(TCLO) | rd(TCMID) << 8, 0);
    status_phase();
    const HostResult& r = result(0);
    EXPECT_TRUE(r.passed) << r.reason;
    EXPECT_EQ(r.data_bytes, 1536u);
}

TEST_F(TargetTest, DataOutByDmaLandsInMemory) {
    start_host("write10 blocks=2 data=inc:3");
    EXPECT_TRUE(matches(cmd(0x44), {0x8A, 4, 0x0A, 12}));
    dma(BUF, 1024, true);
    wr(CMD, 0x01);
    counter(1024);
    EXPECT_TRUE(matches(cmd(0xAA), {0x90, ANY, 0x08, 0}));
    Bytes want(1024);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(3 + i);
    EXPECT_EQ(memory(BUF, 1024), want);
    EXPECT_EQ(m->memory().read(BUF + 1024), 0) << "nothing past the count";
    status_phase();
    EXPECT_TRUE(result(0).passed) << result(0).reason;
}

TEST_F(TargetTest, DataOutWithoutDmaFillsTheFifo) {
    start_host("write6 blocks=1 bytes=16 data=inc:0");
    EXPECT_TRUE(matches(cmd(0x44), {0x8A, 4, 0x0A, 8}));
    wr(CMD, 0x01);
    EXPECT_TRUE(matches(cmd(0x2A), {0x80, ANY, 0x08, 16}));
    Bytes want(16);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(fifo(16), want);
    status_phase();
    EXPECT_TRUE(result(0).passed) << result(0).reason;
}

TEST_F(TargetTest, SynchronousDataRunsAsTheAgreementSays) {
    struct Case {
        const char* name;
        uint8_t sync_period, config3;  // the chip's REQ period: clocks of 40 ns, fast SCSI
        bool passes;
    };
    // The host agreed period 200 ns and offset 8: a target that keeps to it
    // moves everything; one that strobes every 160 ns is mis-latched.
    const Case cases[] = {{"within the agreement", 5, 0x00, true},
                          {"the 200 ns floor without fast SCSI", 4, 0x00, true},
                          {"faster than agreed", 4, 0x01, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        SyncWatch watch;
        m->bus().set_observer(&watch);
        start_host("sdtr period=50 offset=8 answer=50/8; read6 blocks=2 data=inc:0");
        for (uint32_t i = 0; i < 1024; ++i) m->memory().write(BUF + i, static_cast<uint8_t>(i));
        EXPECT_TRUE(matches(cmd(0x44), {0x86, 2, 0x12, 2}));
        while (cmd(0x28).intstat & 0x10) {}
        wr(CMD, 0x01);
        push({0x01, 0x03, 0x01, 50, 8});
        EXPECT_TRUE(matches(cmd(0x20), {0x97, ANY, 0x08, 0}));
        wr(CMD, 0x27);
        load_regs(0x17, c.sync_period, 8, c.config3);

        EXPECT_TRUE(matches(cmd(0x44), {0x8A, 4, 0x0A, 8}));
        fifo(8);
        dma(BUF, 1024, false);
        counter(1024);
        EXPECT_TRUE(matches(cmd(0xA2), {0x91, ANY, 0x08, 0}));
        status_phase();
        const HostResult& r = result(1);
        EXPECT_EQ(r.passed, c.passes) << r.reason;
        if (!c.passes) {
            EXPECT_NE(r.reason.find("mis-latched"), std::string::npos) << r.reason;
        }
        EXPECT_GT(watch.sync_chunks, 0u);
        EXPECT_EQ(watch.sync_chunks, watch.data_chunks);
        m->bus().set_observer(nullptr);
    }
}

// ------------------------------------------------ disconnect / reselect

TEST_F(TargetTest, DisconnectThenReselectSendsIdentifyAndGoesOn) {
    start_host("set disc; read6 blocks=1 data=fill:0x5A");
    for (uint32_t i = 0; i < 512; ++i) m->memory().write(BUF + i, 0x5A);
    EXPECT_TRUE(matches(cmd(0x44), {0x8A, 4, 0x0A, 8}));
    EXPECT_EQ(fifo(2), (Bytes{ID_BYTE, 0xC0}));
    fifo(6);
    wr(CMD, 0x01);
    push({0x02, 0x04});
    EXPECT_TRUE(matches(cmd(0x23), {ANY, 2, 0x28, 0}));
    EXPECT_FALSE(m->bus().lines().any(sig::BSY | sig::SEL));
    wr(FIFO, 0x80);
    EXPECT_TRUE(matches(cmd(0x40), {0x97, ANY, 0x08, 0}));
    dma(BUF, 512, false);
    counter(512);
    EXPECT_TRUE(matches(cmd(0xA2), {0x91, ANY, 0x08, 0}));
    status_phase();
    const HostResult& r = result(0);
    EXPECT_TRUE(r.passed) << r.reason;
    EXPECT_EQ(r.data_bytes, 512u);
}

TEST_F(TargetTest, ReselectionNobodyAnswersTimesOut) {
    struct Case {
        const char* name;
        uint8_t dest, config1;
        bool occupied;  // another device sits at the chip's own ID (6 here)
    };
    const Case cases[] = {{"nobody at ID 5", 5, 0x17, false},
                          {"DEST_ID is the chip's own", 7, 0x17, false},
                          {"another device at the chip's ID", 5, 0x16, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(c.config1);
        std::unique_ptr<RawInitiator> squatter;
        if (c.occupied) squatter = std::make_unique<RawInitiator>(m->bus());
        wr(DEST_ID, c.dest);
        wr(FIFO, 0x80);
        const Nanos started = m->now();
        EXPECT_TRUE(matches(cmd(0x40), {ANY, 0, 0x20, ANY}));
        EXPECT_GE(m->now() - started, m->chip()->selection_timeout());
        EXPECT_FALSE(m->bus().lines().any(sig::BSY | sig::SEL | sig::IO));
    }
}

// ------------------------------------------------ commands while busy

TEST_F(TargetTest, ATargetCommandWrittenWhileOneRunsIsHeldOneDeep) {
    // With 15 clocks added to every REQ/ACK response a byte takes longer
    // than the port write that follows, so the next 0x22 finds one running.
    struct Case {
        const char* name;
        std::vector<Bytes> sends;  // the FIFO bytes pushed before each 0x22
        uint8_t offset_register;
        size_t sent;   // data bytes that reach the host
        bool refused;  // an illegal-command interrupt with gross error
    };
    const Case cases[] = {
        {"the bench's three single bytes", {{0x00}, {0x01}, {0x02}}, 0x00, 3, false},
        {"the second held behind the first", {{0x00, 0x01}, {0x02}}, 0xF0, 3, false},
        // The refused command's byte is in the FIFO when the held one starts,
        // so it goes with it.
        {"the third refused while the second is held", {{0, 1, 2, 3, 4}, {5}, {6}}, 0xF0, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        start_host("read6 blocks=1 bytes=" + std::to_string(c.sent) + " data=inc:0");
        EXPECT_TRUE(matches(cmd(0x44), {0x8A, 4, 0x0A, 8}));
        fifo(8);
        wr(SYNC_OFFSET, c.offset_register);
        for (const Bytes& b : c.sends) {
            push(b);
            wr(CMD, 0x22);
        }
        const Snap s = wait();
        m->scheduler().advance(100'000);
        const Snap later = snapshot();
        const int bits = s.intstat | later.intstat;
        EXPECT_EQ(bits & 0x08, 0x08);
        EXPECT_EQ((bits & 0x40) != 0, c.refused);
        EXPECT_EQ(((s.status | later.status) & 0x40) != 0, c.refused) << "gross error";
        EXPECT_EQ(later.fifo, 0);
        wr(CMD, 0x01);
        wr(SYNC_OFFSET, 0);
        status_phase();
        const HostResult& r = result(0);
        EXPECT_TRUE(r.passed) << r.reason;
        EXPECT_EQ(r.data_bytes, c.sent);
    }
}

TEST_F(TargetTest, TargetCommandsNeedAConnection) {
    for (const uint8_t c : {0x20, 0x22, 0xA2, 0x23, 0x24, 0x27, 0x28, 0xAA}) {
        SCOPED_TRACE(testing::Message() << "command " << std::hex << int(c));
        EXPECT_TRUE(matches(cmd(c), {ANY, 0, 0x40, ANY}));
    }
    // An initiator command while connected as a target is refused too.
    start_host("tur");
    EXPECT_TRUE(matches(cmd(0x44), {0x8A, 4, 0x0A, 8}));
    EXPECT_TRUE(matches(cmd(0x10), {ANY, ANY, 0x40, 8}));
    status_phase();
    EXPECT_TRUE(result(0).passed) << result(0).reason;
}

// ------------------------------------------------------------ bus reset

TEST_F(TargetTest, BusResetWhileConnectedDropsTheConnection) {
    for (const bool interrupt : {true, false}) {
        SCOPED_TRACE(interrupt ? "reset interrupt on" : "reset interrupt off");
        fresh(interrupt ? 0x17 : 0x57);
        start_host("tur");
        EXPECT_TRUE(matches(cmd(0x44), {0x8A, 4, 0x0A, 8}));
        m->bus().pulse_reset(HOST);
        m->scheduler().advance(100'000);
        if (interrupt) {
            EXPECT_TRUE(matches(snapshot(), {ANY, ANY, 0x80, ANY}));
        } else {
            EXPECT_EQ(rd(STATUS) & 0x80, 0);
        }
        // No longer connected: a target command is illegal, the bus is free.
        EXPECT_TRUE(matches(cmd(0x22), {ANY, ANY, 0x40, ANY}));
        EXPECT_FALSE(m->bus().lines().any(sig::BSY | sig::SEL));
        EXPECT_FALSE(result(0).passed);
    }
}

}  // namespace
}  // namespace emu
