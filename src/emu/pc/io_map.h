// io_map.h - the machine's I/O address space.
#ifndef EMU_IO_MAP_H
#define EMU_IO_MAP_H

#include <array>
#include <cstdint>

namespace emu {

class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual uint8_t io_read(uint16_t port) = 0;
    virtual void io_write(uint16_t port, uint8_t value) = 0;
};

// ISA decodes ten address bits; ports 0x400 and up are never mapped.  An
// unmapped port reads 0xFF (nothing drives the data lines) and ignores writes.
class IoMap {
public:
    static constexpr uint16_t PORTS = 0x400;

    void map(uint16_t first, uint16_t last, IoDevice* device) {
        for (uint32_t p = first; p <= last && p < PORTS; ++p) devices_[p] = device;
    }
    void unmap(uint16_t first, uint16_t last) { map(first, last, nullptr); }
    uint8_t read(uint16_t port) {
        IoDevice* d = port < PORTS ? devices_[port] : nullptr;
        return d ? d->io_read(port) : 0xFF;
    }
    void write(uint16_t port, uint8_t value) {
        IoDevice* d = port < PORTS ? devices_[port] : nullptr;
        if (d) d->io_write(port, value);
    }

private:
    std::array<IoDevice*, PORTS> devices_{};
};

}  // namespace emu

#endif
