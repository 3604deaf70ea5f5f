/*
 * Models the DMA controller as channel state that port writes program and device calls consume. A
 * device's bulk call first passes the mask, enable, mode and direction check, then one shared loop
 * moves the bytes and updates address, count, status and mask. Address and count registers are
 * reached a byte at a time through one flip-flop common to all channels, so software clears it
 * before programming a channel.
 */
#include "emu/pc/dma8237.h"

#include <algorithm>
#include <cstring>

namespace emu {

uint8_t Dma8237::io_read(uint16_t port) {
    if (port >= 0x80) return pages_[port & 0x0F];
    if (port < 0x08) {
        const Channel& c = channels_[port >> 1];
        uint16_t v = (port & 1) ? c.current_count : c.current_address;
        uint8_t byte = flip_flop_ ? static_cast<uint8_t>(v >> 8) : static_cast<uint8_t>(v);
        // Reads toggle the same flip-flop as writes, so an odd number of accesses leaves the next
        // one, on whichever channel, at the high byte.
        flip_flop_ = !flip_flop_;
        return byte;
    }
    switch (port) {
    case 0x08: {
        uint8_t requests = 0;
        // Masked channels are reported too: the mask blocks transfers, not the request bits.
        for (int ch = 0; ch < CHANNELS; ++ch)
            if (channels_[ch].dreq || channels_[ch].software_request) requests |= 0x10 << ch;
        uint8_t v = static_cast<uint8_t>(requests | terminal_counts_);
        terminal_counts_ = 0;
        return v;
    }
    case 0x0D: return 0x00;  // temporary register: no memory-to-memory transfer
    default: return 0xFF;    // write-only registers drive nothing
    }
}

void Dma8237::io_write(uint16_t port, uint8_t value) {
    if (port >= 0x80) {
        pages_[port & 0x0F] = value;
        return;
    }
    if (port < 0x08) {
        Channel& c = channels_[port >> 1];
        uint16_t& base = (port & 1) ? c.base_count : c.base_address;
        uint16_t& current = (port & 1) ? c.current_count : c.current_address;
        if (flip_flop_) base = static_cast<uint16_t>((base & 0x00FF) | (value << 8));
        else base = static_cast<uint16_t>((base & 0xFF00) | value);
        // Each byte written reloads the whole current register. With base 0x1234 and current
        // 0x1300, writing 0x00 as the low byte makes both 0x1200.
        current = base;
        flip_flop_ = !flip_flop_;
        return;
    }
    Channel& c = channels_[value & 3];
    switch (port) {
    case 0x08: command_ = value; break;
    case 0x09: c.software_request = value & 0x04; break;
    case 0x0A: c.masked = value & 0x04; break;
    case 0x0B: c.mode = value; break;
    case 0x0C: flip_flop_ = false; break;
    case 0x0D: master_clear(); break;
    case 0x0E:
        for (Channel& ch : channels_) ch.masked = false;
        break;
    case 0x0F:
        for (int ch = 0; ch < CHANNELS; ++ch) channels_[ch].masked = value & (1 << ch);
        break;
    default: break;
    }
}

// Modes, addresses, counts and DREQ survive, but every channel needs unmasking before it moves
// data again.
void Dma8237::master_clear() {
    command_ = 0;
    terminal_counts_ = 0;
    flip_flop_ = false;
    for (Channel& c : channels_) {
        c.masked = true;
        c.software_request = false;
    }
}

void Dma8237::set_request(int ch, bool asserted) { channels_[ch & 3].dreq = asserted; }

// A verify channel accepts either direction, because it touches no memory.
bool Dma8237::serves(const Channel& c, uint8_t transfer) const {
    if (c.masked || (command_ & 0x04) || c.service() == MODE_CASCADE) return false;
    return c.transfer() == transfer || c.transfer() == TRANSFER_VERIFY;
}

// The sum is wider than 16 bits, so a count of 0xFFFF gives 65536 rather than 0.
uint32_t Dma8237::bytes_to_terminal_count(int ch) const { return channel(ch).current_count + 1u; }

Nanos Dma8237::byte_time(int ch) const {
    return channel(ch).service() == MODE_SINGLE ? SINGLE_BYTE_TIME : DEMAND_BYTE_TIME;
}

size_t Dma8237::to_device(int ch, uint8_t* dst, size_t max) {
    ch &= 3;
    // The null check also matters to run(), which takes the direction from whichever pointer is
    // set.
    if (!dst || !serves(channels_[ch], TRANSFER_READ)) return 0;
    return run(ch, dst, nullptr, max);
}

size_t Dma8237::from_device(int ch, const uint8_t* src, size_t max) {
    ch &= 3;
    if (!src || !serves(channels_[ch], TRANSFER_WRITE)) return 0;
    return run(ch, nullptr, src, max);
}

size_t Dma8237::run(int ch, uint8_t* dst, const uint8_t* src, size_t max) {
    Channel& c = channels_[ch];
    const size_t until_tc = c.current_count + 1u;
    const size_t n = std::min(max, until_tc);
    const bool verify = c.transfer() == TRANSFER_VERIFY;
    const uint32_t page_base = static_cast<uint32_t>(page(ch)) << 16;
    // Pages are 64 KiB aligned and so is the end of RAM: a page is all RAM
    // or all empty address space.
    uint8_t* ram = page_base + 0x10000u <= Memory::SIZE ? memory_.data() + page_base : nullptr;

    size_t done = 0;
    while (done < n) {
        const uint16_t a = c.current_address;
        // Bytes before the address wraps inside the page.
        size_t span = c.decrement() ? a + 1u : 0x10000u - a;
        // Each pass stops at the page edge. Incrementing from 0xFFF0 with 0x20 bytes to move, the
        // first pass takes 0x10, the address wraps to 0 and the second takes the rest.
        span = std::min(span, n - done);
        if (!c.decrement()) {
            if (dst) {
                if (ram && !verify) std::memcpy(dst + done, ram + a, span);
                else std::memset(dst + done, 0xFF, span);
            } else if (ram && !verify) {
                std::memcpy(ram + a, src + done, span);
            }
            c.current_address = static_cast<uint16_t>(a + span);
        } else {
            // Device bytes keep ascending order while memory addresses descend, so this cannot be
            // a single memcpy.
            for (size_t k = 0; k < span; ++k) {
                const uint16_t at = static_cast<uint16_t>(a - k);
                if (dst) dst[done + k] = (ram && !verify) ? ram[at] : 0xFF;
                else if (ram && !verify) ram[at] = src[done + k];
            }
            c.current_address = static_cast<uint16_t>(a - span);
        }
        done += span;
    }

    // At terminal count this wraps to 0xFFFF: count 3 moves 4 bytes. With max 0 nothing changes,
    // since until_tc is at least 1.
    c.current_count = static_cast<uint16_t>(c.current_count - n);
    if (n == until_tc) {
        terminal_counts_ |= static_cast<uint8_t>(1 << ch);
        if (c.auto_init()) {
            c.current_address = c.base_address;
            c.current_count = c.base_count;
        } else {
            // Further device calls return 0 until software unmasks the channel.
            c.masked = true;
        }
    }
    return n;
}

}  // namespace emu
