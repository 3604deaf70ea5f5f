// spxr71.h - the SPXR71 SCSI protocol controller (placeholder).
#ifndef EMU_SPXR71_H
#define EMU_SPXR71_H

#include <cstdint>

#include "emu/dma8237.h"
#include "emu/io_map.h"
#include "emu/scheduler.h"

namespace emu {

struct ChipFaults {
    bool fifo_full_reads_15 = false;  // FIFO flags report 15 when 16 bytes are held
    int counter_stuck_bit = -1;       // transfer counter bit (0-15) stuck, or -1
    bool counter_stuck_at = false;    // the value the stuck bit reads as
};

struct ChipConfig {
    uint8_t part_code = 0x12;  // 25 MHz part; 0x11, 0x91 and 0xA2 run at 40 MHz
    ChipFaults faults;
};

class Spxr71 final : public IoDevice {
public:
    Spxr71(Scheduler& scheduler, Dma8237& dma, const ChipConfig& config)
        : scheduler_(scheduler), dma_(dma), config_(config) {}
    uint8_t io_read(uint16_t) override { return 0xFF; }
    void io_write(uint16_t, uint8_t) override {}

private:
    Scheduler& scheduler_;
    Dma8237& dma_;
    ChipConfig config_;
};

}  // namespace emu

#endif
