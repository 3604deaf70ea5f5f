// farptr.h - real-mode far pointers into the machine's memory.
//
// A FarPtr is segment:offset.  Indexing adds to the offset in 16 bits, so it
// wraps inside the 64 KiB segment as real-mode code does; the physical
// address is segment * 16 + offset, at most 0x10FFEF, which always lies
// inside the installed memory (1 MiB plus the 64 KiB above it).
#ifndef PLATFORM_FARPTR_H
#define PLATFORM_FARPTR_H

#include <cstddef>
#include <cstdint>

namespace platform {

constexpr uint32_t MEMORY_SIZE = 0x110000;  // 1 MiB + 64 KiB

// Installs the byte array that far pointers reach; it must hold MEMORY_SIZE
// bytes.  nullptr installs a private scratch array.
void install_memory(uint8_t* base);
uint8_t* installed_memory();

namespace detail {
extern uint8_t* g_memory;
}

struct FarPtr {
    uint16_t segment = 0;
    uint16_t offset = 0;

    constexpr uint32_t linear() const { return (static_cast<uint32_t>(segment) << 4) + offset; }
    uint8_t& operator[](uint16_t index) const {
        uint16_t o = static_cast<uint16_t>(offset + index);
        return detail::g_memory[(static_cast<uint32_t>(segment) << 4) + o];
    }
    uint8_t& operator*() const { return (*this)[0]; }
    FarPtr operator+(uint16_t n) const { return FarPtr{segment, static_cast<uint16_t>(offset + n)}; }
    friend bool operator==(const FarPtr&, const FarPtr&) = default;
};

}  // namespace platform

#endif
