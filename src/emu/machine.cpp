/*
 * Maps the DMA controller's registers and page ports, skipping port 0x80, and creates and maps the
 * chip only when configured.
 */
#include "emu/machine.h"

namespace emu {

Machine::Machine(const MachineConfig& config) : dma_(memory_) {
    io_.map(0x00, 0x0F, &dma_);
    io_.map(0x81, 0x8F, &dma_);
    if (config.chip_present) {
        chip_ = std::make_unique<Spxr71>(scheduler_, dma_, config.chip);
        io_.map(CHIP_PORT, CHIP_PORT + 0x0F, chip_.get());
    }
}

Machine::~Machine() = default;

}  // namespace emu
