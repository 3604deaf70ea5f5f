// AT_DMA71.cpp - programming channel 3 of the AT's 8237 DMA controller.
//
// The SPXR71 adapter moves its data through DMA channel 3.  calc_abs_adrs
// turns a segment:offset pointer into the 20-bit physical address and its
// three bytes; initIBMdma programs the channel for one transfer.  The chip
// is started afterwards by its own DMA command, written by the caller.
#include "XR71.h"

namespace xr71 {

// 8237 ports used for channel 3.
constexpr uint16_t DMA_CH3_ADDR = 0x06;
constexpr uint16_t DMA_CH3_COUNT = 0x07;
constexpr uint16_t DMA_REQUEST = 0x09;
constexpr uint16_t DMA_SINGLE_MASK = 0x0A;
constexpr uint16_t DMA_MODE = 0x0B;
constexpr uint16_t DMA_CLEAR_FF = 0x0C;
constexpr uint16_t DMA_CH3_PAGE = 0x82;

void calc_abs_adrs(FarPtr ptr) {
    seg = ptr.segment;
    off = ptr.offset;
    abs_adrs = (seg << 4) + off;
    msB = static_cast<uint8_t>(abs_adrs >> 16);
    mdB = static_cast<uint8_t>(abs_adrs >> 8);
    lsB = static_cast<uint8_t>(abs_adrs);
}

void initIBMdma(FarPtr start_addrs, uint32_t numbytes, char rw) {
    uint8_t mode;

    calc_abs_adrs(start_addrs);
    outportb(DMA_REQUEST, 0x03);      // channel 3, request bit clear
    outportb(DMA_SINGLE_MASK, 0x43);  // channel 3, mask bit clear
    outportb(DMA_CLEAR_FF, 0x00);
    outportb(DMA_CH3_ADDR, lsB);
    outportb(DMA_CH3_ADDR, mdB);
    outportb(DMA_CH3_PAGE, msB);
    outportb(DMA_CLEAR_FF, 0x00);
    outportb(DMA_CH3_COUNT, static_cast<uint8_t>(numbytes));
    outportb(DMA_CH3_COUNT, static_cast<uint8_t>(numbytes >> 8));
    if (parms.burst == 'y') mode = (rw == 'r') ? 0x07 : 0x0B;  // demand mode
    else mode = (rw == 'r') ? 0x47 : 0x4B;                     // single mode
    outportb(DMA_MODE, mode);
    outportb(DMA_SINGLE_MASK, 0x03);  // channel 3 unmasked
}

}  // namespace xr71
