#include "emu/chip/spxr71.h"

namespace emu {

using namespace spx;

// ChipCore divides 10^12 by this rate once, at construction, so it must never be 0.
uint32_t input_clock_hz(uint8_t part_code) {
    switch (part_code) {
    case 0x11:
    case 0x91:
    case 0xA2: return 40'000'000;
    default: return 25'000'000;
    }
}

// ---------------------------------------------------------------- FIFO

uint8_t ChipFifo::pop() {
    // Returning early keeps count_ from wrapping below 0.
    if (count_ == 0) return 0x00;
    uint8_t b = bytes_[head_];
    head_ = static_cast<uint8_t>((head_ + 1) % DEPTH);
    --count_;
    return b;
}

// ---------------------------------------------------------------- no bus

UnconnectedBusEngine::UnconnectedBusEngine(ChipCore& core, Scheduler& scheduler)
    : core_(core), selection_(scheduler, [this] { core_.interrupt.raise(INT_DISCONNECT, 0); }) {}

void UnconnectedBusEngine::start(uint8_t command) {
    if (is_command(command, CommandClass::Disconnected)) {
        // Arbitration is won at once on an empty bus; no target answers the
        // selection, so it ends when the time-out runs out.
        selection_.arm_in(core_.selection_timeout());
    } else if (is_command(command, CommandClass::Idle)) {
        // Selection enabled or disabled: nobody will select us.
    } else {
        core_.interrupt.raise(INT_ILLEGAL_COMMAND, 0);
    }
}

// ---------------------------------------------------------------- the chip

Spxr71::Spxr71(Scheduler& scheduler, Dma8237& dma, const ChipConfig& config)
    : scheduler_(scheduler), core_(dma, DMA_CHANNEL, config.part_code) {
    // Set once here: reset() clears the FIFO and the counter but leaves these faults in force.
    core_.fifo.set_reports_15_when_full(config.faults.fifo_full_reads_15);
    core_.counter.set_stuck_bit(config.faults.counter_stuck_bit, config.faults.counter_stuck_at);
    engine_ = std::make_unique<UnconnectedBusEngine>(core_, scheduler_);
}

Spxr71::~Spxr71() = default;

// A null engine leaves the present one in place, so engine_ is never null.
void Spxr71::attach_engine(std::unique_ptr<BusCommandEngine> engine) {
    if (engine) engine_ = std::move(engine);
}

uint8_t Spxr71::io_read(uint16_t port) {
    switch (port & 0x0F) {
    case 0x0: return static_cast<uint8_t>(core_.counter.read_value());
    case 0x1: return static_cast<uint8_t>(core_.counter.read_value() >> 8);
    case 0x2: return core_.fifo.pop();
    case 0x3: return command_;
    case STATUS_REGISTER: return status();
    case 0x5: {
        // This also zeroes the sequence step, so a host that wants the step, or the error bits in
        // STATUS, must read them before INTSTAT.
        uint8_t bits = core_.interrupt.acknowledge();
        core_.status.clear_errors();
        return bits;
    }
    case 0x6: return core_.interrupt.seqstep();
    // Step 4 with 16 bytes held reads 0x90, or 0x8F when the full FIFO reports 15.
    case 0x7: return static_cast<uint8_t>((core_.interrupt.seqstep() << 5) | core_.fifo.flags_count());
    case 0x8: return core_.settings.config1;
    case 0xB: return core_.settings.config2;
    case 0xC: return core_.settings.config3;
    case 0xD: return CONFIG4_VALUE;
    case 0xE: return tchi_;
    default: return 0x00;  // 0x9, 0xA, 0xF: nothing to read
    }
}

void Spxr71::write_register(uint16_t port, uint8_t value) {
    ChipSettings& s = core_.settings;
    switch (port & 0x0F) {
    case 0x0: core_.counter.write_start_low(value); break;
    case 0x1: core_.counter.write_start_mid(value); break;
    case 0x2: core_.fifo_push(value); break;
    case COMMAND_REGISTER: command(value); break;
    case 0x4: s.dest_id = value; break;
    case 0x5: s.timeout = value; break;
    case 0x6: s.sync_period = value; break;
    case 0x7: s.sync_offset = value; break;
    case 0x8:
        s.config1 = value;
        engine_->own_id_set();
        break;
    case 0x9: s.clock_conversion = value; break;
    case 0xA: s.test = value; break;
    case 0xB: s.config2 = value; break;
    case 0xC: s.config3 = value; break;
    default: break;  // 0xD, 0xE, 0xF are not written
    }
}

namespace {
// Constant registers need an object with a lasting address for plain_read() to point at.
const uint8_t ZERO_BYTE = 0x00;
const uint8_t CONFIG4_BYTE = CONFIG4_VALUE;
}  // namespace

// Each register here reads as io_read has it, case by case.
const uint8_t* Spxr71::plain_read(unsigned reg) const {
    // Unlike io_read(), reg is not masked to four bits: 0x13 gives nullptr, not CMD.
    switch (reg) {
    case 0x0: return core_.counter.read_byte(0);
    case 0x1: return core_.counter.read_byte(1);
    case 0x3: return &command_;
    case STATUS_REGISTER: return core_.status_location();
    case 0x8: return &core_.settings.config1;
    case 0xB: return &core_.settings.config2;
    case 0xC: return &core_.settings.config3;
    case 0xD: return &CONFIG4_BYTE;
    case 0xE: return &tchi_;
    case 0x9:
    case 0xA:
    case 0xF: return &ZERO_BYTE;
    default: return nullptr;  // FIFO, INTSTAT, SEQSTEP, FIFOFLAGS
    }
}

// And each one here is written as io_write has it.
uint8_t* Spxr71::plain_write(unsigned reg) {
    ChipSettings& s = core_.settings;
    switch (reg) {
    case 0x0: return core_.counter.start_byte(0);
    case 0x1: return core_.counter.start_byte(1);
    case 0x4: return &s.dest_id;
    case 0x5: return &s.timeout;
    case 0x6: return &s.sync_period;
    case 0x7: return &s.sync_offset;
    case 0x9: return &s.clock_conversion;
    case 0xA: return &s.test;
    case 0xB: return &s.config2;
    case 0xC: return &s.config3;
    default: return nullptr;  // FIFO, CMD, CONFIG1 (the chip's ID: it joins the cable), 0xD-0xF
    }
}

// command() has taken NOP and flush FIFO.
void Spxr71::other_command(uint8_t cmd) {
    if (!is_command(cmd, CommandClass::Chip)) return bus_command(cmd);
    if (cmd & CMD_DMA) load_counter();
    if ((cmd & CMD_OPCODE) == CMD_RESET_CHIP) {
        reset();
        return;
    }
    engine_->bus_reset();
    if (!core_.settings.reset_interrupt_disabled()) core_.interrupt.raise(INT_BUS_RESET, 0);
}

void Spxr71::bus_command(uint8_t cmd) {
    if (engine_->busy()) {
        // A DMA command is never offered to hold(), since its counter load would disturb the
        // running transfer.
        if (!(cmd & CMD_DMA) && engine_->hold(cmd)) return;
        core_.status.set_gross_error();
        // raise() overwrites the step, so the current one is passed back in to survive the
        // refusal.
        core_.interrupt.raise(INT_ILLEGAL_COMMAND, core_.interrupt.seqstep());
        return;
    }
    // Loaded before start() so that the engine finds the new count in place.
    if (cmd & CMD_DMA) load_counter();
    engine_->start(cmd);
}

// The engine stops first, before the state it works on is cleared. command_ is left alone, so CMD
// still reads back the reset command.
void Spxr71::reset() {
    engine_->chip_reset();
    core_.fifo.clear();
    core_.counter.reset();
    core_.interrupt.clear();
    // Clears only the bits ChipStatus owns; with the counter and interrupt calls above, the whole
    // STATUS byte becomes 0.
    core_.status.reset();
    core_.settings = ChipSettings{};
    core_.dma.request(false);
    tchi_ = 0;
}

}  // namespace emu
