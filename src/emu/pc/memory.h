// memory.h - the PC/AT's RAM: conventional memory, the upper area and the
// 64 KiB above 1 MiB that real mode reaches.  Beyond that nothing answers:
// reads give 0xFF and writes are dropped.
#ifndef EMU_MEMORY_H
#define EMU_MEMORY_H

#include <cstdint>
#include <new>
#include <sys/mman.h>

namespace emu {

class Memory {
public:
    static constexpr uint32_t SIZE = 0x110000;

    // The bytes come zeroed from the system, mapped on their own: a page is
    // only made when it is first touched, so that a machine that uses little
    // of its memory costs little to make and to drop.
    Memory() {
        void* p = ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        bytes_ = static_cast<uint8_t*>(p);
    }
    ~Memory() { ::munmap(bytes_, SIZE); }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    uint8_t read(uint32_t address) const { return address < SIZE ? bytes_[address] : 0xFF; }
    void write(uint32_t address, uint8_t value) {
        if (address < SIZE) bytes_[address] = value;
    }
    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }

private:
    uint8_t* bytes_ = nullptr;
};

}  // namespace emu

#endif
