// bench_fixture.h - the bench's procedures on an emulated machine or a fake
// chip, with a scripted console and every port access recorded.
#ifndef TESTS_SUPPORT_BENCH_FIXTURE_H
#define TESTS_SUPPORT_BENCH_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "XR71.h"
#include "emu/machine.h"
#include "app/machine_ports.h"
#include "support/recording_ports.h"
#include "platform/script_console.h"

namespace benchtest {

// A chip that serves the register values a test sets, so any snapshot can
// be put in front of isr().  Reads of REG_FIFO take the queued bytes in
// order (0x00 when none are left); REG_CMD reads the last command written.
// Ports outside the chip read 0xFF and ignore writes.
//
// A sequence of bus steps is played by queued reactions: when the command
// byte of the first queued reaction is written, its snapshot (and FIFO bytes)
// take effect, as the chip's state after that command.  Reading REG_INTSTAT
// clears the interrupt bit of the status, as the chip does, unless
// `sticky_interrupt` is set.
class FakeChip final : public platform::PortBackend {
public:
    struct Snapshot {
        uint8_t status = 0, intstat = 0, seq = 0, fifo_flags = 0;
        uint16_t count = 0;
    };
    struct Reaction {
        uint8_t command;
        Snapshot after;
        std::vector<uint8_t> fifo;  // bytes the FIFO then holds (replacing the old ones)
    };

    uint8_t reg[16] = {};
    std::deque<uint8_t> fifo;
    std::vector<uint8_t> fifo_written;  // bytes pushed into REG_FIFO
    std::vector<uint8_t> commands;      // bytes written to REG_CMD
    std::deque<Reaction> reactions;
    bool sticky_interrupt = false;

    // Sets the registers that isr() snapshots.
    void snapshot(uint8_t status, uint8_t intstat, uint8_t seq = 0, uint8_t fifo_flags = 0, uint16_t count = 0);
    void snapshot(const Snapshot& s) { snapshot(s.status, s.intstat, s.seq, s.fifo_flags, s.count); }
    void react(uint8_t command, Snapshot after, std::vector<uint8_t> fifo_bytes = {}) {
        reactions.push_back({command, after, std::move(fifo_bytes)});
    }
    uint8_t in(uint16_t port) override;
    void out(uint16_t port, uint8_t value) override;
};

// Base fixture: fresh bench state, a scripted console, and ports recorded.
// A test picks what answers at the ports: the emulated machine (machine())
// or a FakeChip (fake()).
class BenchTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The emulated machine with these settings, behind the recorder.
    emu::Machine& machine(const emu::MachineConfig& config = {});
    // A fake chip behind the recorder (memory: the platform's scratch array).
    FakeChip& fake();
    // Replaces the console's script (the output so far is kept).
    void script(const std::string& keys, uint64_t idle_polls = 200'000);
    // Everything printed since the last take_output().
    std::string take_output();
    const std::string& output() const { return console_->output(); }

    support::RecordingPorts& ports() { return *recorder_; }
    // Values written to a port, in order, from the recorded log.
    std::vector<uint8_t> writes_to(uint16_t port) const;
    // (offset, value) of every write to a chip register, in order.
    std::vector<std::pair<uint16_t, uint8_t>> chip_writes() const;
    // Offsets of the chip registers read, in order.
    std::vector<uint16_t> chip_reads() const;
    // The whole log as "w 100=02" / "r 104=80" lines, for failure messages.
    std::string log_text() const;

    // Runs xr71::main() and returns its exit status (ProgramExit included).
    int run_main();

private:
    void install_recorder(platform::PortBackend* inner);
    void release();

    std::unique_ptr<emu::Machine> machine_;
    std::unique_ptr<app::MachineInstallation> installation_;
    std::unique_ptr<FakeChip> fake_;
    std::unique_ptr<support::RecordingPorts> recorder_;
    std::unique_ptr<platform::ScriptConsole> console_;
    platform::PortBackend* previous_ports_ = nullptr;
    uint8_t* previous_memory_ = nullptr;
};

// Bytes of the data buffer as the bench sees them.
std::vector<uint8_t> dma_bytes(uint16_t from, uint16_t count);

// Number of non-overlapping occurrences of `needle` in `hay`.
size_t count_of(const std::string& hay, const std::string& needle);

}  // namespace benchtest

#endif
