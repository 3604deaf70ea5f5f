// dma8237.h - the first 8237 DMA controller of the PC/AT (placeholder).
#ifndef EMU_DMA8237_H
#define EMU_DMA8237_H

#include <cstdint>

#include "emu/io_map.h"
#include "emu/memory.h"

namespace emu {

class Dma8237 final : public IoDevice {
public:
    explicit Dma8237(Memory& memory) : memory_(memory) {}
    uint8_t io_read(uint16_t) override { return 0xFF; }
    void io_write(uint16_t, uint8_t) override {}

private:
    Memory& memory_;
};

}  // namespace emu

#endif
