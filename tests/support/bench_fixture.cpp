/*
 * Puts a chosen responder behind the I/O ports and logs the traffic, so that a test can run the
 * bench's code and then inspect each access. The platform is handed raw pointers to objects the
 * fixture owns, so SetUp() notes the earlier ports and memory and release() puts them back.
 * machine() and fake() both release the previous responder, build a new one and wrap it in a fresh
 * recorder. The log readers use that recorder, so one of the two must have run before them.
 */
#include "support/bench_fixture.h"

#include <cstdio>

namespace benchtest {

// The count is split over two registers: 0x0102 puts 02 in REG_TCLO and 01 in REG_TCMID.
void FakeChip::snapshot(uint8_t status, uint8_t intstat, uint8_t seq, uint8_t fifo_flags, uint16_t count) {
    reg[xr71::REG_STATUS] = status;
    reg[xr71::REG_INTSTAT] = intstat;
    reg[xr71::REG_SEQSTEP] = seq;
    reg[xr71::REG_FIFOFLAGS] = fifo_flags;
    reg[xr71::REG_TCLO] = static_cast<uint8_t>(count);
    reg[xr71::REG_TCMID] = static_cast<uint8_t>(count >> 8);
}

uint8_t FakeChip::in(uint16_t port) {
    if (port < xr71::CHIP_BASE || port > xr71::CHIP_BASE + 0x0F) return 0xFF;
    uint16_t r = port - xr71::CHIP_BASE;
    if (r == xr71::REG_FIFO) {
        if (fifo.empty()) return 0x00;
        uint8_t b = fifo.front();
        fifo.pop_front();
        return b;
    }
    uint8_t v = reg[r];
    // Only bit 7 of the status goes, so 0x91 becomes 0x11 while REG_INTSTAT keeps its value. A
    // reader that wants the interrupt bit must read the status first.
    if (r == xr71::REG_INTSTAT && !sticky_interrupt) reg[xr71::REG_STATUS] &= 0x7F;
    return v;
}

void FakeChip::out(uint16_t port, uint8_t value) {
    if (port < xr71::CHIP_BASE || port > xr71::CHIP_BASE + 0x0F) return;
    uint16_t r = port - xr71::CHIP_BASE;
    if (r == xr71::REG_FIFO) fifo_written.push_back(value);
    // Writes to other registers leave `reg` unchanged, because an offset can be one register to
    // read and another to write.
    if (r == xr71::REG_CMD) {
        commands.push_back(value);
        reg[xr71::REG_CMD] = value;
        // Only the head of the queue is compared, so an unexpected command leaves all reactions
        // waiting in their order.
        if (!reactions.empty() && reactions.front().command == value) {
            snapshot(reactions.front().after);
            fifo.assign(reactions.front().fifo.begin(), reactions.front().fifo.end());
            reactions.pop_front();
        }
    }
}

void BenchTest::SetUp() {
    xr71::reset_state();
    previous_ports_ = platform::installed_ports();
    previous_memory_ = platform::installed_memory();
    console_ = std::make_unique<platform::ScriptConsole>("", 200'000);
    platform::install_console(console_.get());
}

void BenchTest::TearDown() {
    platform::install_console(nullptr);
    release();
}

// Takes down what answers at the ports and restores what was there before.
void BenchTest::release() {
    // The installation was built on *machine_, so it must go before the machine does.
    installation_.reset();
    machine_.reset();
    platform::install_ports(previous_ports_);
    platform::install_memory(previous_memory_);
}

void BenchTest::install_recorder(platform::PortBackend* inner) {
    recorder_ = std::make_unique<support::RecordingPorts>(inner);
    platform::install_ports(recorder_.get());
}

emu::Machine& BenchTest::machine(const emu::MachineConfig& config) {
    release();
    machine_ = std::make_unique<emu::Machine>(config);
    installation_ = std::make_unique<app::MachineInstallation>(*machine_);
    install_recorder(&installation_->ports());
    return *machine_;
}

FakeChip& BenchTest::fake() {
    release();
    fake_ = std::make_unique<FakeChip>();
    platform::install_memory(nullptr);
    install_recorder(fake_.get());
    return *fake_;
}

void BenchTest::script(const std::string& keys, uint64_t idle_polls) {
    // The text is copied before the assignment below destroys the console that holds it.
    std::string kept = console_ ? console_->output() : std::string();
    console_ = std::make_unique<platform::ScriptConsole>(keys, idle_polls);
    console_->write(kept);
    platform::install_console(console_.get());
}

std::string BenchTest::take_output() { return console_->take_output(); }

std::vector<uint8_t> BenchTest::writes_to(uint16_t port) const {
    std::vector<uint8_t> v;
    for (const auto& a : recorder_->log())
        if (a.write && a.port == port) v.push_back(a.value);
    return v;
}

std::vector<std::pair<uint16_t, uint8_t>> BenchTest::chip_writes() const {
    std::vector<std::pair<uint16_t, uint8_t>> v;
    for (const auto& a : recorder_->log())
        if (a.write && a.port >= xr71::CHIP_BASE && a.port <= xr71::CHIP_BASE + 0x0F)
            v.emplace_back(a.port - xr71::CHIP_BASE, a.value);
    return v;
}

std::vector<uint16_t> BenchTest::chip_reads() const {
    std::vector<uint16_t> v;
    for (const auto& a : recorder_->log())
        if (!a.write && a.port >= xr71::CHIP_BASE && a.port <= xr71::CHIP_BASE + 0x0F)
            v.push_back(a.port - xr71::CHIP_BASE);
    return v;
}

std::string BenchTest::log_text() const {
    std::string s;
    char line[32];
    for (const auto& a : recorder_->log()) {
        std::snprintf(line, sizeof line, "%c %03X=%02X\n", a.write ? 'w' : 'r', a.port, a.value);
        s += line;
    }
    return s;
}

int BenchTest::run_main() {
    try {
        // A ProgramExit thrown deep in the bench ends here as a status, so the test process lives
        // on.
        return xr71::main();
    } catch (const platform::ProgramExit& e) {
        return e.status;
    }
}

std::vector<uint8_t> dma_bytes(uint16_t from, uint16_t count) {
    std::vector<uint8_t> v;
    // The index wraps at 64K: from 0xFFFF with count 2 reads 0xFFFF, then 0x0000.
    for (uint32_t k = 0; k < count; k++) v.push_back(xr71::dmabyte[static_cast<uint16_t>(from + k)]);
    return v;
}

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search resumes behind each match, so "aa" counts twice in "aaaa". `needle` must not be
    // empty, or the position would never advance.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

}  // namespace benchtest
