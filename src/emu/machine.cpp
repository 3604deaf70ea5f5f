#include "emu/machine.h"

#include "emu/chip/spxr71_engine.h"

namespace emu {

Machine::Machine(const MachineConfig& config, std::unique_ptr<BusBacking> backing)
    : dma_(memory_), bus_(scheduler_, std::move(backing)) {
    io_.map(0x00, 0x0F, &dma_);
    io_.map(0x81, 0x8F, &dma_);
    if (config.chip_present) {
        chip_ = std::make_unique<Spxr71>(scheduler_, dma_, config.chip);
        chip_->attach_engine(std::make_unique<Spxr71Engine>(chip_->core(), dma_, scheduler_, bus_));
        io_.map(CHIP_PORT, CHIP_PORT + 0x0F, chip_.get());
        chip_direct_ = chip_.get();
        status_port_ = CHIP_PORT + Spxr71::STATUS_REGISTER;
        chip_base_ = CHIP_PORT;
    }
}

Machine::~Machine() = default;

bool Machine::chip_ports(ChipPorts& ports) {
    if (!chip_direct_) return false;
    ports = ChipPorts{};
    ports.base = CHIP_PORT;
    ports.clock = scheduler_.now_location();
    ports.quiet_until = scheduler_.quiet_until_location();
    ports.gated_until = scheduler_.gated_until_location();
    ports.gate_word = scheduler_.gate_word_location();
    ports.gate_seen = scheduler_.gate_seen_location();
    for (unsigned reg = 0; reg < 16; ++reg) {
        // Every access counts as another but a read of STATUS (read_port).
        ports.reads[reg] = chip_direct_->plain_read(reg);
        if (ports.reads[reg] && reg != Spxr71::STATUS_REGISTER) ports.read_touched[reg] = &touched_;
        ports.writes[reg] = chip_direct_->plain_write(reg);
        if (ports.writes[reg]) ports.write_touched[reg] = &touched_;
    }
    // A push onto the FIFO and a command go straight to the chip (the
    // programmed transfers push every byte, the counter test writes a
    // command for every count), as write_port() would hand them on.
    ports.write_context = chip_direct_;
    ports.write_calls[Spxr71::FIFO_REGISTER] = [](void* chip, uint8_t v) { static_cast<Spxr71*>(chip)->push_fifo(v); };
    ports.write_calls[Spxr71::COMMAND_REGISTER] = [](void* chip, uint8_t v) {
        static_cast<Spxr71*>(chip)->write_command(v);
    };
    ports.write_touched[Spxr71::FIFO_REGISTER] = &touched_;
    ports.write_touched[Spxr71::COMMAND_REGISTER] = &touched_;
    return true;
}

uint8_t Machine::in_after_events(uint16_t port) {
    scheduler_.advance(IO_CYCLE);
    return read_port(port);
}

void Machine::out_after_events(uint16_t port, uint8_t value) {
    scheduler_.advance(IO_CYCLE);
    write_port(port, value);
}

}  // namespace emu
