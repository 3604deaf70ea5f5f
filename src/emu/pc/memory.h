// memory.h - the PC/AT's RAM: conventional memory, the upper area and the
// 64 KiB above 1 MiB that real mode reaches.  Beyond that nothing answers:
// reads give 0xFF and writes are dropped.
#ifndef EMU_MEMORY_H
#define EMU_MEMORY_H

#include <cstdint>
#include <vector>

namespace emu {

class Memory {
public:
    static constexpr uint32_t SIZE = 0x110000;

    Memory() : bytes_(SIZE, 0) {}
    uint8_t read(uint32_t address) const { return address < SIZE ? bytes_[address] : 0xFF; }
    void write(uint32_t address, uint8_t value) {
        if (address < SIZE) bytes_[address] = value;
    }
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace emu

#endif
