// The automatic test against the emulated disk: the transfer cases, the
// synchronous sweep, the misaligned scatter/gather read and its seam, and the
// driver's settings cycle over passes.
#include "support/bench_fixture.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "emu/devices/disk/scsi_disk.h"

namespace {

using benchtest::BenchTest;
using benchtest::count_of;
using namespace xr71;

const std::string PROMPT = "\n\nspace bar to continue or q to quit";
// A progress field is 28 columns wide. Going back 27 leaves its leading blank alone, 26 spaces
// wipe the text, and 27 more backspaces end on the field's first column, where the dots and the
// verdict start.
const std::string SWEEP_PASS =
    std::string(27, '\b') + std::string(26, ' ') + std::string(27, '\b') + "............ pass";

// Calls the bench's routines directly, without the main menu. Tests set parms after start(), run
// one case or the driver, then judge the printed text together with test_error, scsi_error and the
// port log.
class AutoDisk : public BenchTest {
protected:
    // The driver tests install a clock that lives on their own stack and leave it installed, so
    // the pointer is dropped here before the base class tears down anything that could ask for the
    // time.
    void TearDown() override {
        platform::install_clock(nullptr);
        BenchTest::TearDown();
    }
    // The bench as at program start, the disk at ID 0 on its bus.
    emu::Machine& start(const emu::DiskConfig& disk = {}, uint8_t part_code = 0x12,
                        const emu::ChipFaults& faults = {}) {
        emu::MachineConfig config;
        config.chip.part_code = part_code;
        config.chip.faults = faults;
        // Table tests call start() once per row, so the globals left by the previous row, such as
        // test_error and parms, are reset before a new machine is built.
        reset_state();
        emu::Machine& m = machine(config);
        std::string error;
        auto d = emu::ScsiDisk::create(m.bus(), disk, &error);
        EXPECT_TRUE(d) << error;
        m.add_device(std::move(d));
        // No keys are scripted, so a case that unexpectedly stops at a prompt raises EndOfInput
        // instead of waiting. Tests that need keys call script() after start().
        script("", 1ull << 40);
        init();
        parms.msg_byte = 0xC0;  // as every pass of the driver sets it
        load_regs();
        // Text and port writes from the set-up are thrown away. Later checks compare the output
        // from its first character and count exactly three DMA programs per step, so leftovers
        // from init() would break them.
        take_output();
        ports().clear();
        return m;
    }
};

// ------------------------------------------------------------ the cases

TEST_F(AutoDisk, WriteReadCompareCasesPassOrNameTheFailedStep) {
    // The case is a plain function without arguments: its settings come from the globals that
    // start() leaves, and its result goes back through test_error and the screen.
    struct Case {
        const char* name;
        void (*test)();
        std::function<void(emu::DiskConfig&)> fault;
        std::string verdict;  // how the case ends
    };
    auto none = [](emu::DiskConfig&) {};
    // The disk goes to status without taking the data. The write comes first in these cases, so
    // the sending step is the one that fails.
    auto status_before_data = [](emu::DiskConfig& d) { d.faults.skip_data = true; };
    // The fault is tied to DATA IN, so the write completes and the failure appears at the read.
    auto parity_on_read = [](emu::DiskConfig& d) {
        d.faults.parity_phase = emu::ParityPhase::data_in;
        d.faults.parity_index = 10;
    };
    auto corrupt_read = [](emu::DiskConfig& d) {
        d.faults.corrupt_read = true;
        d.faults.corrupt_offset = 700;
        d.faults.corrupt_xor = 0x40;
    };
    // The bench addresses ID 0. With the disk at ID 4 nobody answers the selection, and the case
    // ends at its negotiation, before any data moves.
    auto no_device = [](emu::DiskConfig& d) { d.id = 4; };
    // The asynchronous case fills from seed 0x10, one up per byte. Byte 700 (0x2BC) should be 0x10
    // + 0x2BC = 0x2CC, low byte CC; the disk's XOR with 0x40 turns it into 8C.
    const char* compare_fail_async =
        "ERROR!\n  error beginning at location 02BC\n  buffer start = 0010"
        "\n  buffer value = 008C    expected 00CC\nFAIL\n  Data In not equal to Data Out";
    // The two cases word their errors differently: "ERROR in sending data!" for the asynchronous
    // one, "ERROR! in sending data" for the DMA'd CDB. The verdicts match the text exactly, so the
    // punctuation counts.
    const Case cases[] = {
        {"asynchronous", asynch_test, none, "\nInitiator Asynchronous test .............. pass"},
        {"DMA'd CDB", dma_cdb_test, none, "\nDMA the CDB Test ......................... pass"},
        {"asynchronous, nobody answers", asynch_test, no_device, "\n  asynchronous negotiation failed"},
        {"asynchronous, write refused", asynch_test, status_before_data, "\n  ERROR in sending data!"},
        {"DMA'd CDB, write refused", dma_cdb_test, status_before_data, "\n  ERROR! in sending data"},
        {"asynchronous, read parity", asynch_test, parity_on_read, "\n  ERROR in reading data!"},
        {"DMA'd CDB, read parity", dma_cdb_test, parity_on_read, "\n  ERROR! in reading data"},
        {"asynchronous, a byte read wrong", asynch_test, corrupt_read, compare_fail_async},
    };
    for (const auto& c : cases) {
        emu::DiskConfig disk;
        c.fault(disk);
        start(disk);
        // Set beforehand so that a passing case has to clear the flag itself; a 0 left over from
        // the reset would prove nothing.
        test_error = 1;
        c.test();
        std::string out = take_output();
        const bool passed = c.verdict.ends_with(" pass");
        EXPECT_TRUE(out.ends_with(c.verdict)) << c.name << "\n" << out;
        EXPECT_EQ(test_error, passed ? 0 : 1) << c.name;
        if (passed) {
            EXPECT_EQ(out, c.verdict) << c.name << ": nothing else is printed with detail off";
        }
    }
}

// The step counts are periods times offsets. From 1000 to 200 ns in steps of 40 there are 21
// periods, giving 147 steps with offsets 7 to 1 and 315 with 15 to 1. From 875 to 100 ns in steps
// of 25 there are 32 periods, giving 224.
TEST_F(AutoDisk, SynchronousSweepTriesEveryPeriodAndOffset) {
    struct Case {
        const char* name;
        uint8_t part_code;
        char dma, burst;
        size_t steps;
        const char* first;
        const char* last;
        // At 25 MHz a clock is 40 ns, so 200 ns is 5 clocks; at 40 MHz it is 25 ns, so 100 ns is
        // 4.
        uint16_t sync_period;  // the last agreement, in input clocks
    };
    const Case cases[] = {
        {"25 MHz, data out by DMA: offsets 7 to 1", 0x12, 'y', 'n', 147, " Period = 1000  Offset = 07 ",
         " Period = 0200  Offset = 01 ", 5},
        {"25 MHz, demand-mode DMA: offsets 7 to 1", 0x12, 'n', 'y', 147, " Period = 1000  Offset = 07 ",
         " Period = 0200  Offset = 01 ", 5},
        {"25 MHz, programmed I/O, single mode: offsets 15 to 1", 0x12, 'n', 'n', 315, " Period = 1000  Offset = 15 ",
         " Period = 0200  Offset = 01 ", 5},
        {"40 MHz: 875 ns down to 100 ns", 0x11, 'y', 'n', 224, " Period = 0875  Offset = 07 ",
         " Period = 0100  Offset = 01 ", 4},
    };
    for (const auto& c : cases) {
        start({}, c.part_code);
        parms.DMA = static_cast<uint16_t>(c.dma);
        parms.burst = static_cast<uint16_t>(c.burst);
        synch_test(0);
        std::string out = take_output();
        EXPECT_EQ(test_error, 0) << c.name << "\n" << out.substr(0, 2000);
        EXPECT_EQ(count_of(out, " Period = "), c.steps) << c.name;
        // The title must open the output. It ends in blanks that the first field backs up over,
        // and each later field overwrites the one before it.
        EXPECT_EQ(out.find("\nInitiator Synchronous test ...                            " + std::string(28, '\b') +
                           c.first),
                  0u)
            << c.name;
        EXPECT_TRUE(out.ends_with(c.last + SWEEP_PASS)) << c.name;
        // The last step wrote and read back the pattern of its own seed.
        const uint8_t last_seed = static_cast<uint8_t>(32 + c.steps - 1);
        // Seeds start at 32 and go up by one per step, wrapping at 256: step 147 uses 178, step
        // 315 uses 346 - 256 = 90. As 1535 is 5 * 256 + 255, the last byte is one below the seed,
        // for example 177 after 178.
        EXPECT_EQ(dmabyte[0], last_seed) << c.name;
        EXPECT_EQ(dmabyte[1535], static_cast<uint8_t>(last_seed + 1535)) << c.name;
        // The last agreement stays in force: the shortest period, offset 1.
        EXPECT_EQ(parms.sync_period, c.sync_period) << c.name;
        EXPECT_EQ(parms.sync_offset, 1) << c.name;
    }
}

// An SDTR factor counts 4 ns, so 200 ns is 50 and 240 ns is 60. A limit of 51 refuses 200 ns but
// still takes 240; a limit of 61 refuses 240 after 280 was accepted. The refused period prints no
// progress field, so the last one shown is the last agreed.
TEST_F(AutoDisk, SweepRefusedAtTheFastEndIsNoFailure) {
    struct Case {
        const char* name;
        uint8_t reject_below;  // the disk rejects SDTR factors below this
        std::string ending;
        uint8_t test_error;
    };
    const Case cases[] = {
        {"refused at 200 ns only", 50 + 1,
         " Period = 0240  Offset = 01 \n  Target cannot support FAST SCSI transfer rate", 0},
        {"refused at 240 ns", 60 + 1, " Period = 0280  Offset = 01 \n\n  failed synchronous negotiation", 1},
    };
    for (const auto& c : cases) {
        emu::DiskConfig disk;
        disk.faults.sdtr_reject_below = c.reject_below;
        start(disk);
        synch_test(0);
        std::string out = take_output();
        EXPECT_TRUE(out.ends_with(c.ending)) << c.name << "\n" << out.substr(out.size() > 400 ? out.size() - 400 : 0);
        EXPECT_EQ(out.find("pass"), std::string::npos) << c.name;
        EXPECT_EQ(test_error, c.test_error) << c.name;
        // A scsi_error left set would make the following cases fail at their own negotiation, so a
        // refusal that counts as no failure has to clear it as well as test_error.
        EXPECT_EQ(scsi_error, c.test_error) << c.name << ": cleared only at the fast end";
    }
}

// An agreed period that is no whole number of input clocks: the chip runs the
// next whole clock, never faster, and the data moves synchronously and
// intact; one that takes more clocks than the register holds falls back to
// asynchronous transfer on both sides.
TEST_F(AutoDisk, AgreedPeriodIsRoundedUpToAWholeClock) {
    // Counts data chunks on the bus, how many of them moved synchronously, and how many bytes were
    // lost or latched wrongly. This shows how the data travelled, which a good compare alone does
    // not.
    struct Watch final : emu::BusObserver {
        size_t sync = 0, data = 0, damaged = 0;
        void chunk(const emu::TransferResult& r, const uint8_t*, size_t, size_t) override {
            // Command, message and status bytes are transferred asynchronously whatever was
            // agreed, so counting them would spoil the comparison of sync with data.
            if (!emu::is_data_phase(r.phase)) return;
            ++data;
            sync += r.synchronous;
            damaged += r.lost + r.mislatched;
        }
    };
    struct Case {
        const char* name;
        uint8_t part_code, min_period;
        uint16_t period, offset;  // loaded
        bool synchronous;
    };
    // Factors are in 4 ns units. 59 is 236 ns: 5.9 clocks of 40 ns round up to 6, and 9.44 clocks
    // of 25 ns to 10. 222 is 888 ns, or 35.52 clocks, which rounds to 36 and does not fit the
    // register, so offset 0 selects asynchronous transfer.
    const Case cases[] = {
        {"25 MHz, 236 ns: 6 clocks", 0x12, 59, 6, 15, true},
        {"40 MHz, 236 ns: 10 clocks", 0x11, 59, 10, 15, true},
        {"40 MHz, 888 ns: 36 clocks, asynchronous", 0x11, 222, 5, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::DiskConfig disk;
        disk.sdtr.min_period_factor = c.min_period;
        emu::Machine& m = start(disk, c.part_code);
        Watch watch;
        m.bus().set_observer(&watch);
        // The bench asks for 200 ns, faster than any row's disk allows, so the agreed period is
        // the disk's own minimum.
        sync_nego(200, 15);
        ASSERT_EQ(scsi_error, 0) << take_output();
        EXPECT_EQ(parms.sync_period, c.period);
        EXPECT_EQ(parms.sync_offset, c.offset);
        fillbuff('i', 0x21);
        EXSCSI('w');
        EXPECT_EQ(scsi_error, 0) << take_output();
        // The buffer gets a different pattern between the write and the read, so the compare
        // cannot pass on data left from the write.
        fillbuff('d', 0xFF);
        EXSCSI('r');
        EXPECT_EQ(scsi_error, 0) << take_output();
        check_buf(0x21);
        EXPECT_EQ(test_error, 0) << take_output();
        // The watch ends with this iteration while the machine lives on, so the bus must let go of
        // it first.
        m.bus().set_observer(nullptr);
        // Without this check, a run in which no data chunk was seen would satisfy the two
        // comparisons below with zeros.
        EXPECT_GT(watch.data, 0u);
        EXPECT_EQ(watch.sync, c.synchronous ? watch.data : 0u);
        EXPECT_EQ(watch.damaged, 0u);
    }
}

// ---------------------------------------------- misaligned scatter/gather

// What the bench programs into the 8237 for one transfer.
struct DmaProgram {
    uint32_t address;
    // The value as written to the count register, without adjustment: a 1536-byte transfer appears
    // as 1536.
    uint16_t count;
    // Tells the directions apart in the expected steps: 0x4B goes with the write to the disk, 0x47
    // with the two read segments.
    uint8_t mode;
    friend bool operator==(const DmaProgram&, const DmaProgram&) = default;
};

// Rebuilds the channel's programs from the logged port writes. Address and count bytes are
// collected until a write to the mode port closes the program, so this relies on the bench writing
// the mode after both.
std::vector<DmaProgram> dma_programs(const std::vector<support::RecordingPorts::Access>& log) {
    std::vector<DmaProgram> v;
    std::vector<uint8_t> address, count;
    uint8_t page = 0;
    for (const auto& a : log) {
        if (!a.write) continue;
        if (a.port == 0x06) address.push_back(a.value);
        if (a.port == 0x07) count.push_back(a.value);
        if (a.port == 0x82) page = a.value;
        // A mode write that comes before two address bytes and two count bytes have been seen is
        // passed over, and what was collected so far is kept.
        if (a.port == 0x0B && address.size() >= 2 && count.size() >= 2) {
            // Each pair arrives low byte first, so the last byte is the high one. Page 02 with
            // address bytes 02, 03 gives 0x20302. The page is kept from one program to the next,
            // as it may not be rewritten.
            v.push_back(
                {static_cast<uint32_t>(page << 16 | address[address.size() - 1] << 8 | address[address.size() - 2]),
                 static_cast<uint16_t>(count[count.size() - 1] << 8 | count[count.size() - 2]), a.value});
            address.clear();
            count.clear();
        }
    }
    return v;
}

// A DMA channel whose address register takes the low byte of the second
// segment's address off by `shift`: the seam then drops or doubles a byte.
class SeamFault final : public platform::PortBackend {
public:
    // The inner backend is borrowed. Passing everything on to it keeps the port log and the
    // emulated chip working behind the fault.
    SeamFault(platform::PortBackend* inner, int shift) : inner_(inner), shift_(shift) {}
    uint8_t in(uint16_t port) override { return inner_->in(port); }
    void out(uint16_t port, uint8_t value) override {
        // On the 8237 a write to this port resets the byte pointer, so the next write to the
        // address port carries the low byte. Without tracking this, a high byte of 02 could be
        // altered by mistake.
        if (port == 0x0C) low_next_ = true;
        if (port == 0x06) {
            // The second segment starts at dma_buf + 1 + 769 = 0x20302.
            if (low_next_ && value == 0x02) value = static_cast<uint8_t>(value + shift_);
            low_next_ = false;
        }
        inner_->out(port, value);
    }

private:
    platform::PortBackend* inner_;
    int shift_;
    bool low_next_ = false;
};

class ScatterGather : public AutoDisk {
protected:
    // The three values belong together: 3 blocks of 512 are 1536 bytes, which the read splits into
    // 769 and 767.
    void prepare() {
        parms.blkcount = 3;
        parms.blksize = 512;
        byte_count = 1536;
    }
};

TEST_F(ScatterGather, ReadsBackInTwoOddSegmentsResumedInDataIn) {
    start();
    prepare();
    // The argument picks the misaligned read; 0, as in the plain sweep tests, reads back in one
    // piece.
    synch_test(1);
    std::string out = take_output();
    EXPECT_EQ(test_error, 0) << out.substr(0, 3000);
    EXPECT_TRUE(out.starts_with("\nMisaligned Scatter/Gather ....                            " + std::string(28, '\b') +
                                " Period = 1000  Offset = 07 "));
    EXPECT_TRUE(out.ends_with(" Period = 0200  Offset = 01 " + SWEEP_PASS)) << out.substr(out.size() - 300);
    EXPECT_EQ(count_of(out, " Period = "), 147u);

    // Every step: the write from the buffer's start, then the read in two
    // segments, at offset 1 (769 bytes) and offset 770 (767 bytes).
    std::vector<DmaProgram> programs = dma_programs(ports().log());
    // The second segment starts where the first ends: 0x20001 + 769 = 0x20302. The write has no
    // seam, so a mismatch can be blamed on the read.
    std::vector<DmaProgram> step = {{0x20000, 1536, 0x4B}, {0x20001, 769, 0x47}, {0x20302, 767, 0x47}};
    ASSERT_EQ(programs.size(), 3u * 147) << "init programs the channel before the log starts? " << programs.size();
    for (size_t k = 0; k < programs.size(); k += 3)
        ASSERT_EQ(std::vector<DmaProgram>(programs.begin() + k, programs.begin() + k + 3), step) << "step " << k / 3;
    // The byte before the data, then the last step's data one further along.
    const uint8_t seed = 32 + 146;
    // The byte before the data continues the pattern backwards, 177 before 178, so the buffer
    // holds one unbroken run from index 0 even though the data starts at index 1.
    EXPECT_EQ(dmabyte[0], seed - 1);
    EXPECT_EQ(dmabyte[1], seed);
    EXPECT_EQ(dmabyte[1536], static_cast<uint8_t>(seed + 1535)) << "the last byte lands past the compare";
}

TEST_F(ScatterGather, ByteDroppedDoubledOrWrongAtTheSeamFails) {
    struct Case {
        const char* name;
        int shift;          // the DMA channel's fault
        bool corrupt_seam;  // the disk's fault: the first byte of the second segment
        const char* location;
    };
    // A shift of +1 starts the second segment at 0x303 and leaves 0x302 unwritten. A shift of -1
    // starts it at 0x301, over the last byte of the first segment. Data byte 769 lands at 1 + 769
    // = 0x302.
    const Case cases[] = {
        {"channel skips a byte", +1, false, "\n  error beginning at location 0302"},
        {"channel writes a byte twice", -1, false, "\n  error beginning at location 0301"},
        {"disk sends the seam byte wrong", 0, true, "\n  error beginning at location 0302"},
    };
    for (const auto& c : cases) {
        emu::DiskConfig disk;
        if (c.corrupt_seam) {
            disk.faults.corrupt_read = true;
            disk.faults.corrupt_offset = 769;
            disk.faults.corrupt_xor = 0x01;
        }
        start(disk);
        SeamFault fault(&ports(), c.shift);
        // Installed after start(), so the set-up runs undisturbed, and taken out again before the
        // fault object goes out of scope.
        platform::install_ports(&fault);
        prepare();
        synch_test(1);
        platform::install_ports(&ports());
        std::string out = take_output();
        EXPECT_EQ(test_error, 1) << c.name;
        EXPECT_NE(out.find(c.location), std::string::npos) << c.name << "\n" << out;
        EXPECT_TRUE(out.ends_with("FAIL\n  Data In not equal to Data Out")) << c.name;
        EXPECT_EQ(count_of(out, " Period = "), 1u) << c.name << ": the first step fails";
    }
}

// A byte read wrong anywhere in the transfer fails the case at the address it
// landed on: each segment's first and last byte, both sides of the seam.
TEST_F(ScatterGather, EveryByteReadIsCompared) {
    // The first segment carries data bytes 0 to 768, the second 769 to 1535. 767 and 1534 are the
    // neighbours just inside each end.
    for (uint32_t corrupt : {0u, 767u, 768u, 769u, 1534u, 1535u}) {
        emu::DiskConfig disk;
        disk.faults.corrupt_read = true;
        disk.faults.corrupt_offset = corrupt;
        disk.faults.corrupt_xor = 0xFF;
        start(disk);
        prepare();
        synch_test(1);
        std::string out = take_output();
        char location[48];
        // Data sits one byte into the buffer, so the reported location is the data offset plus
        // one: 769 is reported as 0302, 1535 as 0600.
        snprintf(location, sizeof location, "\n  error beginning at location %04X\n", corrupt + 1);
        EXPECT_EQ(test_error, 1) << corrupt;
        EXPECT_NE(out.find(location), std::string::npos) << corrupt << "\n" << out;
        EXPECT_TRUE(out.ends_with("FAIL\n  Data In not equal to Data Out")) << corrupt;
        EXPECT_EQ(count_of(out, "ERROR!"), 1u) << corrupt << ": one difference, reported once";
    }
}

// The byte before the data is the case's own: a channel that writes there
// is caught too.
TEST_F(ScatterGather, WriteBeforeTheFirstSegmentFails) {
    start();
    prepare();
    // The first segment's channel address one byte early: 0x20000.
    struct EarlyStart final : platform::PortBackend {
        explicit EarlyStart(platform::PortBackend* inner) : inner_(inner) {}
        uint8_t in(uint16_t port) override { return inner_->in(port); }
        void out(uint16_t port, uint8_t value) override {
            if (port == 0x0C) low_next_ = true;
            if (port == 0x06) {
                // Matches the low byte of the first read segment, 0x20001. The write starts at low
                // byte 00 and the second segment at 02, so both pass unchanged. The whole first
                // segment moves down by one, and its first byte overwrites dmabyte[0].
                if (low_next_ && value == 0x01) value = 0x00;
                low_next_ = false;
            }
            inner_->out(port, value);
        }
        platform::PortBackend* inner_;
        bool low_next_ = false;
    } early(&ports());
    platform::install_ports(&early);
    synch_test(1);
    platform::install_ports(&ports());
    std::string out = take_output();
    EXPECT_EQ(test_error, 1);
    EXPECT_NE(out.find("\n  error beginning at location 0000\n"), std::string::npos) << out;
}

// A cable that changes the block count of every Read(6) the bench sends to
// one block: the target then leaves DATA IN before the bench expects it to.
class ShortRead final : public platform::PortBackend {
public:
    explicit ShortRead(platform::PortBackend* inner) : inner_(inner) {}
    uint8_t in(uint16_t port) override { return inner_->in(port); }
    void out(uint16_t port, uint8_t value) override {
        // Counts FIFO bytes after the Read(6) opcode 08. The block count is byte 4 of the command,
        // so the fourth byte after the opcode is replaced by 1.
        if (port == CHIP_BASE + REG_FIFO) {
            if (value == 0x08) since_read_ = 0;
            else if (since_read_ >= 0 && ++since_read_ == 4) value = 1;
        }
        // A chip command ends the counting, so FIFO bytes loaded later for another purpose are not
        // altered. The idle value is -1.
        if (port == CHIP_BASE + REG_CMD) since_read_ = -1;
        inner_->out(port, value);
    }

private:
    platform::PortBackend* inner_;
    int since_read_ = -1;
};

TEST_F(ScatterGather, SeamStepReportsATargetThatLeftDataIn) {
    start();
    ShortRead cable(&ports());
    platform::install_ports(&cable);
    prepare();
    synch_test(1);
    platform::install_ports(&ports());
    std::string out = take_output();
    // One block is 512 bytes, less than the 769 of the first segment, so the target changes phase
    // before the seam and the step finds a status other than the one it waits for.
    EXPECT_NE(out.find("ERROR isr(13)\n\n  Status Register    = 83   expected 91h"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n  ERROR at scatter/gather segment boundary!")) << out;
    EXPECT_EQ(test_error, 1);
    EXPECT_EQ(scsi_error, 1);
}

// ------------------------------------------------------------------ driver

// Calls back at the start of every pass, when the driver reads the seconds.
class PassClock final : public platform::ClockSource {
public:
    explicit PassClock(std::function<void(int)> on_pass) : on_pass_(std::move(on_pass)) {}
    int64_t seconds() override {
        ++readings_;
        // Readings 1 to 3 belong to the driver's entry. Reading 6 is the last of the three at the
        // top of pass 1 and reports 1, reading 9 reports 2, and so on. The screen counts from 0,
        // so pass 2 here is shown as pass count 1.
        if (readings_ % 3 == 0 && readings_ >= 6) on_pass_(readings_ / 3 - 1);
        return 1709626020 + readings_;
    }

private:
    std::function<void(int)> on_pass_;
    int readings_ = 0;
};

TEST_F(AutoDisk, DriverStepsAtnDmaAndBurstThroughTheirCycle) {
    start();
    parms.atn = 'n';
    parms.DMA = 'y';
    parms.burst = 'y';
    std::string seen;
    // Passes 1 to 8 each add their three settings to the string; pass 9 adds none and is used to
    // stop the loop, which would otherwise go on.
    PassClock clock([&](int pass) {
        if (pass == 9) {
            script("@xq", 1ull << 40);  // a key during pass 9's first bus step, then quit
            return;
        }
        seen += static_cast<char>(parms.atn);
        seen += static_cast<char>(parms.DMA);
        seen += static_cast<char>(parms.burst);
        seen += ' ';
    });
    platform::install_clock(&clock);
    // Caught here so that an unexpected prompt is reported with the end of the screen text, and
    // the checks below still run.
    try {
        test_driver();
    } catch (const platform::EndOfInput&) {
        ADD_FAILURE() << "the driver asked for a key: "
                      << output().substr(output().size() > 3000 ? output().size() - 3000 : 0);
    }
    std::string out = take_output();
    // ATN changes on every pass, while DMA and burst take a longer path. The eight groups cover
    // all the combinations reached from this start, with nyy appearing again in the fifth.
    EXPECT_EQ(seen, "nyy ynn nyn yyn nyy yyy nnn ynn ") << out.substr(0, 4000);
    for (int pass = 0; pass <= 8; pass++)
        EXPECT_NE(out.find("\n\npass count      = " + std::string(11, ' ') + std::to_string(pass) + " d"),
                  std::string::npos)
            << pass;
    EXPECT_EQ(count_of(out, "\nSelect with ATN = Yes"), 4u);
    // Passes 1 to 8 complete their sweep. Pass 9 is stopped at its first bus step, although its
    // header has already been printed as count 8.
    EXPECT_EQ(count_of(out, SWEEP_PASS), 8u) << "one sweep per pass";
    EXPECT_EQ(out.find("All tests complete"), std::string::npos);
    EXPECT_EQ(pause_flag, 0);
}

TEST_F(AutoDisk, FailureBeforeTheLastStepLetsTheNextPassBegin) {
    emu::ChipFaults fifo_fault;
    fifo_fault.fifo_full_reads_15 = true;
    start({}, 0x12, fifo_fault);
    // The space answers the FIFO failure of the first pass and lets its remaining cases run. The q
    // is supplied when pass 2 begins, for the same failure there.
    script(" ", 1ull << 40);
    PassClock clock([&](int pass) {
        if (pass == 2) script("q", 1ull << 40);
    });
    platform::install_clock(&clock);
    test_driver();
    std::string out = take_output();
    EXPECT_EQ(count_of(out, "Testing FIFO ............................. FAIL" + PROMPT), 2u) << out.substr(0, 3000);
    EXPECT_EQ(count_of(out, SWEEP_PASS), 1u) << "the first pass ran to its end";
    EXPECT_NE(out.find("pass count      =            1 d"), std::string::npos);
    // Quitting at the prompt prints nothing more, neither a further case nor the closing message.
    EXPECT_TRUE(out.ends_with(PROMPT));
    EXPECT_EQ(out.find("All tests complete"), std::string::npos);
    EXPECT_EQ(pause_flag, 0);
}

TEST_F(AutoDisk, PassOnAFortyMegahertzPartEndsWithTheMisalignedCase) {
    start({}, 0x11);
    parms.blkcount = 2;  // the scatter/gather case sets its own 3 x 512
    PassClock clock([&](int pass) {
        if (pass == 2) script("@xq", 1ull << 40);
    });
    platform::install_clock(&clock);
    test_driver();
    std::string out = take_output();
    const size_t second = out.find("pass count      =            1 d");
    ASSERT_NE(second, std::string::npos) << out.substr(0, 3000);
    // Cut at the second header, so the counts below cover the first pass alone and not the start
    // of the stopped one.
    const std::string first_pass = out.substr(0, second);
    const size_t synch = first_pass.find("\nInitiator Synchronous test ...");
    const size_t misaligned = first_pass.find("\nMisaligned Scatter/Gather ....");
    ASSERT_NE(synch, std::string::npos);
    ASSERT_NE(misaligned, std::string::npos);
    EXPECT_LT(synch, misaligned);
    EXPECT_EQ(count_of(first_pass, SWEEP_PASS), 2u) << first_pass.substr(first_pass.size() - 500);
    // Two sweeps, the plain and the misaligned one, each of 32 periods times 7 offsets.
    EXPECT_EQ(count_of(first_pass, " Period = "), 2u * 224);
    EXPECT_EQ(parms.blksize, 512);
    // The 2 set above has become 3: the values the scatter/gather case sets for itself are still
    // in force after the driver returns.
    EXPECT_EQ(parms.blkcount, 3);
}

}  // namespace
