// The chip as initiator against a device in another machine on the same
// named bus (two attachments in this process, stepped in turn as two busy
// processes are): every command gives the interrupt, status, sequence step,
// FIFO flags and counter it gives with the device on the machine's own bus,
// and the data arrives.  Then the chip against another chip in target mode,
// driven as the bench's target mode drives it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/scsi/bus_trace.h"
#include "emu/machine.h"
#include "emu/devices/disk/scsi_disk.h"
#include "emu/devices/host/scsi_host.h"
#include "emu/scsi/shared_bus.h"
#include "support/chip_registers.h"

namespace emu {
namespace {

using namespace support;

using Bytes = std::vector<uint8_t>;
constexpr uint32_t BUF = 0x20000, BUF2 = 0x30000;

std::string unique_name() {
    static int n = 0;
    return "sbc" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Machine `ini` (its chip at ID 7 is the initiator under test) and the
// machine the target sits in: the same one with a bus of its own, or a
// second one on a shared bus.
class Rig {
public:
    explicit Rig(bool shared) {
        if (shared) {
            name_ = unique_name();
            std::string err;
            auto bi = SharedBusBacking::attach(name_, &err);
            EXPECT_TRUE(bi) << err;
            auto bt = SharedBusBacking::attach(name_, &err);
            EXPECT_TRUE(bt) << err;
            ini_ = std::make_unique<Machine>(MachineConfig{}, std::move(bi));
            other_ = std::make_unique<Machine>(MachineConfig{}, std::move(bt));
            ini_->scheduler().set_host_clock(false);
            other_->scheduler().set_host_clock(false);
        } else {
            ini_ = std::make_unique<Machine>();
        }
        ini_->bus().set_observer(&trace);
    }
    ~Rig() {
        if (ini_) ini_->bus().set_observer(nullptr);
        other_.reset();
        ini_.reset();
        if (!name_.empty()) unlink_bus(name_);
    }
    Machine& ini() { return *ini_; }
    // The initiator's process goes (its chip leaves the bus as at exit).
    void drop_initiator() {
        ini_->bus().set_observer(nullptr);
        ini_.reset();
    }
    Machine& tgt() { return other_ ? *other_ : *ini_; }  // where the target sits
    Machine* other() { return other_.get(); }            // a second machine, if any
    const std::string& name() const { return name_; }

    void add_disk() {
        std::string err;
        auto d = ScsiDisk::create(tgt().bus(), DiskConfig{}, &err);
        ASSERT_TRUE(d) << err;
        tgt().add_device(std::move(d));
    }
    bool trace_has(const std::string& a, const std::string& b = "") {
        trace.flush();
        for (const auto& l : lines)
            if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
        return false;
    }

    std::vector<std::string> lines;
    BusTrace trace{[this](const std::string& l) { lines.push_back(l); }};

private:
    std::string name_;
    std::unique_ptr<Machine> ini_, other_;
};

// A chip driven through its ports as the bench drives it.  While it polls
// for its interrupt, `peer` (the other machine, if any) runs one I/O cycle
// between two of its polls.
class Chip {
public:
    Chip(Machine& m, Machine* peer) : m_(m), peer_(peer) {}
    void wr(uint16_t r, uint8_t v) { m_.out(0x100 + r, v); }
    uint8_t rd(uint16_t r) { return m_.in(0x100 + r); }
    Machine& machine() { return m_; }

    void load_regs(uint8_t own = 7, uint8_t dest = 0, uint8_t sync_period = 5, uint8_t sync_offset = 0) {
        wr(CLOCKCONV, 5);
        wr(TIMEOUT, 153);
        wr(DEST_ID, dest);
        wr(SYNC_PERIOD, sync_period);
        wr(SYNC_OFFSET, sync_offset);
        wr(CONFIG1, static_cast<uint8_t>(0x10 | own));
        wr(CONFIG2, 0x08);
        wr(CONFIG3, 0);
    }
    Snap snapshot() {
        return support::read_snap([this](uint16_t r) { return rd(r); });
    }
    Snap wait(Nanos limit = 2'000'000'000) {
        const Nanos until = m_.now() + limit;
        while (!(rd(STATUS) & 0x80)) {
            if (peer_) peer_->in(0x100 + STATUS);
            if (m_.now() > until) {
                ADD_FAILURE() << "no interrupt";
                return Snap{ANY, ANY, ANY, ANY, ANY};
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
    void counter(uint16_t n) {
        wr(TCLO, n & 0xFF);
        wr(TCMID, n >> 8);
    }
    // Channel 3 as initIBMdma programs it.
    void dma(uint32_t addr, uint16_t n, bool to_memory) {
        m_.out(0x0A, 0x03);
        m_.out(0x0A, 0x43);
        m_.out(0x0C, 0);
        m_.out(0x06, addr & 0xFF);
        m_.out(0x06, (addr >> 8) & 0xFF);
        m_.out(0x82, (addr >> 16) & 0xFF);
        m_.out(0x0C, 0);
        m_.out(0x07, n & 0xFF);
        m_.out(0x07, n >> 8);
        m_.out(0x0B, to_memory ? 0x47 : 0x4B);
        m_.out(0x0A, 0x03);
    }
    void fill(uint32_t addr, size_t n, uint8_t seed) {
        for (size_t i = 0; i < n; ++i)
            m_.memory().write(addr + static_cast<uint32_t>(i), static_cast<uint8_t>(seed + i));
    }
    Bytes memory(uint32_t addr, size_t n) { return Bytes(m_.memory().data() + addr, m_.memory().data() + addr + n); }

private:
    Machine& m_;
    Machine* peer_;
};

// ------------------------------------------------ the chip against a disk

// What a sequence of commands gave: every interrupt's registers and the
// bytes read back.
struct Outcome {
    std::vector<Snap> snaps;
    std::vector<Bytes> bytes;
    bool synchronous_data = false;
};

class Initiator {
public:
    Initiator(Chip& c, Outcome& r) : c_(c), r_(r) {}
    void note(const Snap& s) { r_.snaps.push_back(s); }
    void cmd(uint8_t command) { note(c_.cmd(command)); }
    void take_fifo(int n) { r_.bytes.push_back(c_.fifo(n)); }
    void select(const Bytes& cdb, int identify = 0x80, uint8_t command = 0x42) {
        c_.wr(CMD, 0x01);
        if (identify >= 0) c_.wr(FIFO, static_cast<uint8_t>(identify));
        c_.push(cdb);
        cmd(command);
    }
    void status_and_message() {
        c_.wr(CMD, 0x01);
        cmd(0x11);
        take_fifo(2);
        c_.wr(CMD, 0x01);
        cmd(0x12);
    }
    // DATA_DRIVER's Read(6)/Write(6) of `blocks` blocks by DMA.
    void dma_command(bool write, uint32_t addr, uint8_t blocks, int identify = 0x80) {
        const uint16_t n = static_cast<uint16_t>(blocks * 512);
        select({static_cast<uint8_t>(write ? 0x0A : 0x08), 0, 1, 0, blocks, 0}, identify);
        if (identify & 0x40) reconnect();
        c_.dma(addr, n, !write);
        c_.counter(n);
        cmd(0x90);
        c_.wr(CMD, 0x80);
        status_and_message();
    }
    // SAVE DATA POINTER and DISCONNECT, bus free, then the reselection.
    void reconnect() {
        for (int m = 0; m < 2; ++m) {
            cmd(0x10);
            take_fifo(1);
            cmd(0x12);
        }
        cmd(0x44);
        take_fifo(2);
        cmd(0x12);
    }
    // sync_nego's SDTR exchange, then the padded Test Unit Ready.
    void negotiate(uint8_t factor, uint8_t offset) {
        c_.wr(CMD, 0x01);
        c_.push({0x80, 0x01, 0x03, 0x01, factor, offset});
        cmd(0x43);
        cmd(0x10);
        c_.wr(CMD, 0x01);
        for (int i = 0; i < 16; ++i) {
            cmd(0x10);
            const Snap s = c_.cmd(0x12);
            note(s);
            if ((s.status & 7) != 7) break;
        }
        take_fifo(c_.rd(FIFOFLAGS) & 0x1F);
        c_.wr(CMD, 0x01);
        cmd(0x98);
        status_and_message();
    }

private:
    Chip& c_;
    Outcome& r_;
};

struct DiskCase {
    const char* name;
    std::function<void(Initiator&, Chip&)> script;
};

const DiskCase disk_cases[] = {
    {"test unit ready",
     [](Initiator& i, Chip&) {
         i.select({0, 0, 0, 0, 0, 0});
         i.status_and_message();
     }},
    {"test unit ready without ATN",
     [](Initiator& i, Chip&) {
         i.select({0, 0, 0, 0, 0, 0}, -1, 0x41);
         i.status_and_message();
     }},
    {"write(6) then read(6) of 3 blocks by DMA",
     [](Initiator& i, Chip& c) {
         c.fill(BUF, 1536, 0x11);
         i.dma_command(true, BUF, 3);
         i.dma_command(false, BUF2, 3);
     }},
    {"request sense into the FIFO",
     [](Initiator& i, Chip&) {
         i.select({0x03, 0, 0, 0, 8, 0});
         i.cmd(0x10);
         i.take_fifo(8);
         i.status_and_message();
     }},
    {"disconnect and reselection",
     [](Initiator& i, Chip& c) {
         c.fill(BUF, 1536, 0x5A);
         i.dma_command(true, BUF, 2, 0xC0);
         i.dma_command(false, BUF2, 2, 0xC0);
     }},
    {"SDTR, then a synchronous read",
     [](Initiator& i, Chip& c) {
         c.fill(BUF, 1536, 0x21);
         i.dma_command(true, BUF, 3);
         i.negotiate(0x32, 0x0F);
         c.load_regs(7, 0, 5, 15);
         i.dma_command(false, BUF2, 3);
     }},
};

Outcome run_disk_case(const DiskCase& dc, bool shared) {
    Rig rig(shared);
    rig.add_disk();
    Chip chip(rig.ini(), rig.other());
    chip.load_regs();
    Outcome run;
    Initiator ini(chip, run);
    dc.script(ini, chip);
    run.bytes.push_back(chip.memory(BUF2, 1536));
    run.synchronous_data = rig.trace_has("DATA IN", "[synchronous]");
    return run;
}

TEST(SharedBusChip, EveryCommandEndsAsWithTheDiskOnTheOwnBus) {
    for (const DiskCase& dc : disk_cases) {
        SCOPED_TRACE(dc.name);
        const Outcome local = run_disk_case(dc, false);
        const Outcome shared = run_disk_case(dc, true);
        EXPECT_EQ(shared.snaps, local.snaps);
        EXPECT_EQ(shared.bytes, local.bytes);
        EXPECT_EQ(shared.synchronous_data, local.synchronous_data);
    }
}

TEST(SharedBusChip, DataCrossesIntactAndSynchronousAfterSdtr) {
    // The comparison above holds for a fault on both buses alike: here the
    // bytes themselves.
    Rig rig(true);
    rig.add_disk();
    Chip chip(rig.ini(), rig.other());
    chip.load_regs();
    Outcome run;
    Initiator ini(chip, run);
    disk_cases[5].script(ini, chip);
    EXPECT_EQ(chip.memory(BUF2, 1536), chip.memory(BUF, 1536));
    EXPECT_TRUE(rig.trace_has("DATA IN  1536 bytes", "[synchronous]"));
    EXPECT_TRUE(matches(run.snaps.back(), {0x80, ANY, 0x20, 0, ANY}));
}

// ------------------------------------- the chip against a chip as target

// Machine A's chip (ID 0) in target mode, B's (ID 7) the initiator: each
// polls for its own interrupt while the other runs between its polls.
class ChipToChip : public ::testing::Test {
protected:
    Rig rig{true};
    Chip a{*rig.other(), &rig.ini()};
    Chip b{rig.ini(), rig.other()};

    void SetUp() override {
        a.load_regs(0, 7);
        b.load_regs(7, 0);
        a.wr(CMD, 0x44);
    }
    // B starts a selection; A answers it; A's registers and FIFO after it.
    Snap selected(const Bytes& cdb, Bytes* fifo) {
        b.wr(CMD, 0x01);
        b.wr(FIFO, 0x80);
        b.push(cdb);
        b.wr(CMD, 0x42);
        const Snap s = a.wait();
        *fifo = a.fifo(s.fifo);
        return s;
    }
    // A's data phase of 1536 bytes at BUF by DMA: `command` sends or receives them.
    void a_by_dma(bool to_memory, uint8_t command) {
        a.dma(BUF, 1536, to_memory);
        a.wr(CMD, 0x01);
        a.counter(1536);
        a.wr(CMD, 0x80);
        a.wr(CMD, command);
    }
    void status_phase() {
        a.wr(CMD, 0x01);
        a.push({0x00, 0x00});
        a.wr(CMD, 0x24);
    }
};

TEST_F(ChipToChip, TestUnitReady) {
    Bytes fifo;
    EXPECT_TRUE(matches(selected({0, 0, 0, 0, 0, 0}, &fifo), {0x8A, 4, 0x0A, 8, ANY}));
    EXPECT_EQ(fifo, (Bytes{0x81, 0x80, 0, 0, 0, 0, 0, 0}));
    status_phase();
    EXPECT_TRUE(matches(b.wait(), {0x83, 4, 0x18, 0, ANY}));
    b.wr(CMD, 0x01);
    EXPECT_TRUE(matches(b.cmd(0x11), {0x87, ANY, 0x08, 2, ANY}));
    EXPECT_EQ(b.fifo(2), (Bytes{0x00, 0x00}));
    b.wr(CMD, 0x01);
    EXPECT_TRUE(matches(b.cmd(0x12), {0x80, ANY, 0x20, ANY, ANY}));
    EXPECT_TRUE(matches(a.wait(), {ANY, 2, 0x28, 0, ANY}));
}

TEST_F(ChipToChip, ReadByDma) {
    a.fill(BUF, 1536, 0x37);
    Bytes fifo;
    EXPECT_TRUE(matches(selected({0x08, 0, 0, 0, 3, 0}, &fifo), {0x8A, 4, 0x0A, 8, ANY}));
    EXPECT_EQ(fifo, (Bytes{0x81, 0x80, 0x08, 0, 0, 0, 3, 0}));
    a_by_dma(false, 0xA2);
    // B: the selection ends in DATA IN; its DMA read runs while A sends.
    EXPECT_TRUE(matches(b.wait(), {0x81, 4, 0x18, 0, ANY}));
    b.dma(BUF2, 1536, true);
    b.counter(1536);
    b.wr(CMD, 0x90);
    EXPECT_TRUE(matches(a.wait(), {0x91, ANY, 0x08, 0, 0}));
    status_phase();
    EXPECT_TRUE(matches(b.wait(), {0x93, ANY, 0x10, 0, 0}));
    b.wr(CMD, 0x80);
    b.wr(CMD, 0x01);
    EXPECT_TRUE(matches(b.cmd(0x11), {0x87, ANY, 0x08, 2, ANY}));
    EXPECT_EQ(b.fifo(2), (Bytes{0x00, 0x00}));
    b.wr(CMD, 0x01);
    EXPECT_TRUE(matches(b.cmd(0x12), {0x80, ANY, 0x20, ANY, ANY}));
    EXPECT_TRUE(matches(a.wait(), {ANY, 2, 0x28, 0, ANY}));
    EXPECT_EQ(b.memory(BUF2, 1536), a.memory(BUF, 1536));
}

// B sends DATA OUT through its FIFO, 16 bytes a command, as the bench's
// write without DMA does; A takes them by DMA.  Every load but the last
// ends on B's side as against a target in its own process (bus service, the
// FIFO empty, the phase still DATA OUT); the last ends when A goes on to
// STATUS.  Every byte lands in A's memory in order.
TEST_F(ChipToChip, WriteThroughTheFifoIntoADmaReceive) {
    b.fill(BUF2, 1536, 0x51);
    Bytes fifo;
    EXPECT_TRUE(matches(selected({0x0A, 0, 0, 0, 3, 0}, &fifo), {0x8A, 4, 0x0A, 8, ANY}));
    a_by_dma(true, 0xAA);
    EXPECT_TRUE(matches(b.wait(), {0x80, 4, 0x18, 0, ANY}));
    const Bytes data = b.memory(BUF2, 1536);
    for (size_t at = 0; at < data.size(); at += 16) {
        b.push(Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + 16)));
        if (at + 16 == data.size()) {
            b.wr(CMD, 0x10);
            break;
        }
        const Snap s = b.cmd(0x10);
        ASSERT_TRUE(matches(s, {ANY, ANY, 0x10, 0, ANY})) << "load at " << at;
        ASSERT_EQ(s.status & 0x87, 0x80) << "load at " << at;
    }
    EXPECT_TRUE(matches(a.wait(), {ANY, ANY, 0x08, 0, 0}));
    EXPECT_EQ(a.memory(BUF, 1536), data);
    status_phase();
    EXPECT_TRUE(matches(b.wait(), {0x83, ANY, 0x10, 0, ANY}));  // no DMA: the counter's TC stays clear
}

// B resets the bus while A receives B's DATA OUT by DMA: RST goes out
// first and ends the transfer on both sides, so A learns of it by the reset
// alone; no aborted chunk, which A would take for its initiator gone, is
// written before it (A's process may look between the two).
TEST_F(ChipToChip, ABusResetInTheMiddleOfDataOutReachesTheTargetAsAReset) {
    std::string err;
    auto observer = SharedBusBacking::attach(rig.name(), &err);
    ASSERT_TRUE(observer) << err;
    const auto& result = observer->segment().transfer.result;
    b.fill(BUF2, 1536, 0x51);
    Bytes fifo;
    EXPECT_TRUE(matches(selected({0x0A, 0, 0, 0, 3, 0}, &fifo), {0x8A, 4, 0x0A, 8, ANY}));
    a_by_dma(true, 0xAA);
    EXPECT_TRUE(matches(b.wait(), {0x80, 4, 0x18, 0, ANY}));
    b.dma(BUF2, 1536, false);
    b.counter(1536);
    b.wr(CMD, 0x90);
    // The transfer runs in B's process (the sender's) when B resets.
    for (int k = 0; k < 200 && !rig.ini().bus().transfer_running(); ++k) a.rd(STATUS), b.rd(STATUS);
    ASSERT_TRUE(rig.ini().bus().transfer_running());
    const uint32_t flags_before = result.word[shared_layout::X_FLAGS];
    b.wr(CMD, 0x03);
    EXPECT_EQ(result.word[shared_layout::X_FLAGS] & shared_layout::RESULT_ABORTED,
              flags_before & shared_layout::RESULT_ABORTED)
        << "no aborted chunk went out with the reset";
    EXPECT_TRUE(matches(b.wait(), {ANY, ANY, 0x80, ANY, ANY}));
    Chip alone(*rig.other(), nullptr);
    EXPECT_TRUE(matches(alone.wait(), {ANY, ANY, 0x80, ANY, ANY})) << "A shows the reset";
}

// A waits to reselect (0x44, then 0x40 for an initiator at 6) when B
// selects it: the reselection is given up, the selection answered as
// always; the identify byte A put in the FIFO for its reselection stands in
// front of what the selection brings.  Then the same with B's selection
// already waiting when A writes 0x44: 0x40 does nothing.
TEST(ChipToChipReselect, ASelectionWhileWaitingToReselectIsAnswered) {
    for (const bool already_waiting : {false, true}) {
        SCOPED_TRACE(already_waiting ? "selection before 0x44" : "selection during the arbitration");
        Rig rig(true);
        Chip a(*rig.other(), &rig.ini());
        Chip b(rig.ini(), rig.other());
        a.load_regs(0, 6);
        b.load_regs(7, 0);
        auto b_selects = [&] {
            b.wr(CMD, 0x01);
            b.wr(FIFO, 0x80);
            b.push({0, 0, 0, 0, 0, 0});
            b.wr(CMD, 0x42);
            // B alone: it arbitrates and selects A before A looks.
            for (int k = 0; k < 1000 && !rig.ini().bus().slot(7).has(sig::SEL); ++k) b.rd(STATUS);
            ASSERT_TRUE(rig.ini().bus().slot(7).has(sig::SEL));
            // Waiting already: its BSY is gone too, and 0x44 answers it at
            // once, so that 0x40 comes while the answer is under way.
            for (int k = 0; k < 1000 && already_waiting && rig.ini().bus().slot(7).has(sig::BSY); ++k) b.rd(STATUS);
        };
        if (already_waiting) b_selects();
        a.wr(FIFO, 0x80);
        a.wr(CMD, 0x44);
        a.wr(CMD, 0x40);
        if (!already_waiting) b_selects();
        const Snap s = a.wait();
        EXPECT_TRUE(matches(s, {0x8A, 4, 0x0A, ANY, ANY})) << s;
        EXPECT_EQ(a.fifo(s.fifo), (Bytes{0x80, 0x81, 0x80, 0, 0, 0, 0, 0, 0}));
        EXPECT_FALSE(rig.other()->bus().slot(0).has(sig::SEL)) << "no reselection";
        a.wr(CMD, 0x01);
        a.push({0x00, 0x00});
        a.wr(CMD, 0x24);
        EXPECT_TRUE(matches(b.wait(), {0x83, 4, 0x18, 0, ANY}));
        b.wr(CMD, 0x01);
        EXPECT_TRUE(matches(b.cmd(0x11), {0x87, ANY, 0x08, 2, ANY}));
        b.wr(CMD, 0x01);
        EXPECT_TRUE(matches(b.cmd(0x12), {0x80, ANY, 0x20, ANY, ANY}));
        EXPECT_TRUE(matches(a.wait(), {ANY, 2, 0x28, 0, ANY}));
    }
}

// The initiator's process goes while A, in target mode, waits for it in a
// phase: A gets the disconnect interrupt at once and BSY goes, whatever the
// phase; the bus is free for the next copy.
TEST(ChipToChipPeerGone, TheTargetEndsTheConnectionInEveryPhase) {
    struct Case {
        const char* phase;
        Bytes cdb;
        std::function<void(Chip&)> target_step;  // A's command that waits for the initiator
    };
    const Case cases[] = {
        {"STATUS",
         {0, 0, 0, 0, 0, 0},
         [](Chip& a) {
             a.wr(CMD, 0x01);
             a.push({0x00, 0x00});
             a.wr(CMD, 0x24);
         }},
        {"DATA IN",
         {0x08, 0, 0, 0, 3, 0},
         [](Chip& a) {
             a.dma(BUF, 1536, false);
             a.wr(CMD, 0x01);
             a.counter(1536);
             a.wr(CMD, 0x80);
             a.wr(CMD, 0xA2);
         }},
        {"MESSAGE IN",
         {0, 0, 0, 0, 0, 0},
         [](Chip& a) {
             a.wr(CMD, 0x01);
             a.push({0x00});
             a.wr(CMD, 0x20);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        Rig rig(true);
        Chip a(*rig.other(), &rig.ini());
        Chip b(rig.ini(), rig.other());
        a.load_regs(0, 7);
        b.load_regs(7, 0);
        a.wr(CMD, 0x44);
        b.wr(CMD, 0x01);
        b.wr(FIFO, 0x80);
        b.push(c.cdb);
        b.wr(CMD, 0x42);
        const Snap sel = a.wait();
        ASSERT_TRUE(matches(sel, {0x8A, 4, 0x0A, 8, ANY}));
        a.fifo(sel.fifo);
        c.target_step(a);
        for (int i = 0; i < 200; ++i) rig.ini().in(0x100 + STATUS), rig.other()->in(0x100 + STATUS);
        EXPECT_TRUE(rig.other()->bus().lines().has(sig::BSY | sig::REQ));  // A waits in its phase
        rig.drop_initiator();
        Chip alone(*rig.other(), nullptr);
        EXPECT_TRUE(matches(alone.wait(), {ANY, ANY, 0x20, ANY, ANY}));
        EXPECT_TRUE(is_bus_free(rig.other()->bus().lines()));
        EXPECT_FALSE(rig.other()->bus().slot(0).any(sig::BSY | sig::REQ));
    }
}

// The chip is on the cable from the start: a bus reset goes out from a chip
// that has run no bus command yet, and reaches one that has run none.
TEST(ChipToChipReset, AResetReachesEveryChipBeforeAnyCommandHasRun) {
    for (const bool fresh_resetter : {true, false}) {
        SCOPED_TRACE(fresh_resetter ? "from a fresh chip" : "to a fresh chip");
        Rig rig(true);
        Chip a(*rig.other(), &rig.ini());
        Chip b(rig.ini(), rig.other());
        a.load_regs(0, 7);
        b.load_regs(7, 0);
        Chip& resetter = fresh_resetter ? b : a;
        Chip& seer = fresh_resetter ? a : b;
        a.wr(CMD, 0x44);  // A in target mode; B has run no bus command
        (void)seer.rd(INTSTAT);
        resetter.wr(CMD, 0x03);
        EXPECT_TRUE(matches(resetter.wait(), {ANY, ANY, 0x80, ANY, ANY}));
        EXPECT_TRUE(matches(seer.wait(), {ANY, ANY, 0x80, ANY, ANY}));
    }
}

// A chip whose ID another process's device holds says so once, stays off
// the bus at that ID, and its selection ends as a time-out does.
TEST(ChipToChipClash, AChipWhoseIdIsTakenSaysSoAndItsSelectionTimesOut) {
    Rig rig(true);
    std::vector<std::string> notices;
    rig.ini().bus().set_notice([&](const std::string& t) { notices.push_back(t); });
    Chip a(*rig.other(), &rig.ini());
    Chip b(rig.ini(), rig.other());
    a.load_regs(0, 7);
    b.load_regs(0, 7);  // B sets A's ID
    a.wr(CMD, 0x44);
    for (int round = 0; round < 2; ++round) {
        b.wr(CMD, 0x01);
        b.wr(FIFO, 0x80);
        b.push({0, 0, 0, 0, 0, 0});
        b.wr(CMD, 0x42);
        EXPECT_TRUE(matches(b.wait(4'000'000'000), {ANY, ANY, 0x20, ANY, ANY}));
        EXPECT_FALSE(rig.ini().bus().slot(0).any(sig::BSY | sig::SEL));
    }
    b.wr(CMD, 0x03);  // the bench's reset after a failed step stays in B's machine
    EXPECT_TRUE(matches(b.wait(), {ANY, ANY, 0x80, ANY, ANY}));
    ASSERT_EQ(notices.size(), 1u) << "told once";
    EXPECT_NE(notices[0].find("SCSI ID 0"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("in use by process"), std::string::npos) << notices[0];
    // A was not disturbed: no interrupt, still waiting to be selected.
    EXPECT_FALSE(rig.other()->in(0x100 + STATUS) & 0x80);
}

// The clash is found when the chip's ID is set, before any bus command; a
// reset from the clashing chip drives nothing on the cable, until the ID is
// free again.
TEST(ChipToChipClash, FoundWhenTheIdIsSetAndItsResetStaysOffTheCable) {
    Rig rig(true);
    std::vector<std::string> notices;
    rig.ini().bus().set_notice([&](const std::string& t) { notices.push_back(t); });
    Chip a(*rig.other(), &rig.ini());
    Chip b(rig.ini(), rig.other());
    a.load_regs(0, 7);
    a.wr(CMD, 0x44);
    b.load_regs(0, 7);  // B sets A's ID
    ASSERT_EQ(notices.size(), 1u) << "told when the ID is set";
    EXPECT_NE(notices[0].find("SCSI ID 0"), std::string::npos) << notices[0];
    b.wr(CMD, 0x03);
    EXPECT_TRUE(matches(b.wait(), {ANY, ANY, 0x80, ANY, ANY})) << "B's own chip shows its reset";
    for (int k = 0; k < 200; ++k) a.rd(STATUS), b.rd(STATUS);
    EXPECT_FALSE(a.rd(STATUS) & 0x80) << "A saw nothing of it";
    EXPECT_FALSE(rig.other()->bus().lines().has(sig::RST));
    // A moves to ID 1: B's ID is free, and its next reset reaches A.
    a.load_regs(1, 7);
    b.wr(CMD, 0x03);
    EXPECT_TRUE(matches(b.wait(), {ANY, ANY, 0x80, ANY, ANY}));
    EXPECT_TRUE(matches(a.wait(), {ANY, ANY, 0x80, ANY, ANY}));
    EXPECT_EQ(notices.size(), 1u);
}

// ------------------------------------ the chip in target mode, a host elsewhere

// A's chip (ID 0) in target mode, as the bench's target mode drives it, and
// a scripted host (ID 6) in the other machine.
class TargetAndHost : public ::testing::Test {
protected:
    Rig rig{true};
    Chip a{*rig.other(), &rig.ini()};
    ScsiHost* host = nullptr;

    void start_host(const std::string& script) {
        HostConfig cfg;
        std::string error;
        ASSERT_TRUE(apply_host_setting(cfg, "host", "6:0:" + script, &error)) << error;
        cfg.start_delay = 0;
        auto h = std::make_unique<ScsiHost>(rig.ini().bus(), cfg);
        host = h.get();
        rig.ini().add_device(std::move(h));
    }
    // The host's machine runs (its process looks at the cable) while A is
    // left alone, until the host's `want` holds or time runs out.
    bool host_runs_until(const std::function<bool()>& want, Nanos limit = 2'000'000'000) {
        const Nanos until = rig.ini().now() + limit;
        while (!want() && rig.ini().now() < until) rig.ini().in(0x100 + STATUS);
        return want();
    }
    // A's selection: the bus ID byte, the IDENTIFY and the CDB.
    Bytes selected() {
        const Snap s = a.wait();
        EXPECT_EQ(s.intstat & 0x07, 0x02) << s;
        return a.fifo(s.fifo);
    }
    // SAVE DATA POINTER and DISCONNECT, then at once the reselection of
    // `initiator`: the host's process does not look at the cable between
    // the two, as a busy host's process may not.
    Snap disconnect_and_reselect(uint8_t initiator) {
        a.wr(CMD, 0x01);
        a.push({0x02, 0x04});
        a.wr(CMD, 0x23);
        // The host takes the messages; A's interrupt comes at the poll that
        // finds the bus free, before the host's process has looked again.
        EXPECT_TRUE(matches(a.wait(), {ANY, 2, 0x28, ANY, ANY}));
        Chip alone(*rig.other(), nullptr);
        a.wr(DEST_ID, initiator);
        a.wr(FIFO, 0x80);
        a.wr(CMD, 0x40);
        // A arbitrates, wins and reselects, all before the host looks.
        for (int k = 0; k < 1000 && !rig.other()->bus().slot(0).has(sig::SEL | sig::IO); ++k) alone.rd(STATUS);
        EXPECT_TRUE(rig.other()->bus().slot(0).has(sig::SEL | sig::IO));
        return a.wait();
    }
    void status_phase() {
        a.wr(CMD, 0x01);
        a.push({0x00, 0x00});
        a.wr(CMD, 0x24);
        EXPECT_TRUE(matches(a.wait(), {ANY, 2, 0x28, ANY, ANY}));
    }
};

// The host's process takes in the bus free and the reselection at one look:
// it answers the reselection all the same, and the write goes through.
TEST_F(TargetAndHost, AReselectionSeenWithTheBusFreeInOneLookIsAnswered) {
    a.load_regs(0, 7);
    a.wr(CMD, 0x44);
    start_host("write6 blocks=1 disc data=inc");
    const Bytes fifo = selected();
    ASSERT_EQ(fifo.size(), 8u);
    EXPECT_EQ(fifo[1], 0xC0);
    EXPECT_TRUE(matches(disconnect_and_reselect(6), {ANY, ANY, 0x08, ANY, ANY}));
    a.dma(BUF, 512, true);
    a.wr(CMD, 0x01);
    a.counter(512);
    a.wr(CMD, 0xAA);
    EXPECT_TRUE(matches(a.wait(), {ANY, ANY, 0x08, 0, ANY}));
    status_phase();
    ASSERT_TRUE(host_runs_until([&] { return host->finished(); }));
    ASSERT_EQ(host->results().size(), 1u);
    EXPECT_TRUE(host->results()[0].passed) << host->results()[0].reason;
    Bytes inc(512);
    for (size_t k = 0; k < inc.size(); ++k) inc[k] = static_cast<uint8_t>(k);
    EXPECT_EQ(a.memory(BUF, 512), inc);
}

}  // namespace
}  // namespace emu
