// chip_registers.h - the chip's registers as the tests that drive it through
// the I/O ports name them, and the bench's snapshot of the registers it reads
// after an interrupt.
#ifndef TESTS_SUPPORT_CHIP_REGISTERS_H
#define TESTS_SUPPORT_CHIP_REGISTERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>

namespace support {

// Offsets from the chip's base port.  Some offsets are one register to read
// and another to write.
enum ChipReg : uint16_t {
    TCLO = 0x0,
    TCMID = 0x1,
    FIFO = 0x2,
    CMD = 0x3,
    STATUS = 0x4,
    DEST_ID = 0x4,
    INTSTAT = 0x5,
    TIMEOUT = 0x5,
    SEQSTEP = 0x6,
    SYNC_PERIOD = 0x6,
    FIFOFLAGS = 0x7,
    SYNC_OFFSET = 0x7,
    CONFIG1 = 0x8,
    CLOCKCONV = 0x9,
    TEST = 0xA,
    CONFIG2 = 0xB,
    CONFIG3 = 0xC,
    CONFIG4 = 0xD,
    TCHI = 0xE,
};

// A field of a Snap that is not compared (or was not read).
constexpr int ANY = -1;

// What the bench reads after an interrupt: status, sequence step, interrupt
// status, FIFO flags and, when asked for, the transfer counter.
struct Snap {
    int status, seq, intstat, fifo;
    int count = ANY;
    friend bool operator==(const Snap&, const Snap&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Snap& s) {
    char buf[96];
    if (s.count == ANY)
        std::snprintf(buf, sizeof buf, "{status %02X seq %d int %02X fifo %d}", s.status, s.seq, s.intstat, s.fifo);
    else
        std::snprintf(buf, sizeof buf, "{status %02X seq %d int %02X fifo %d count %04X}", s.status, s.seq, s.intstat,
                      s.fifo, s.count);
    return os << buf;
}

// `got` has every field that `want` does not leave at ANY.
inline testing::AssertionResult matches(const Snap& got, const Snap& want) {
    auto ok = [](int g, int w) { return w == ANY || g == w; };
    if (ok(got.status, want.status) && ok(got.seq, want.seq) && ok(got.intstat, want.intstat) &&
        ok(got.fifo, want.fifo) && ok(got.count, want.count))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "got " << got << " want " << want;
}

// Reads the registers in the bench's order with `rd(reg)`: status, sequence
// step, interrupt status (which clears the interrupt), FIFO flags, then the
// counter's high and low byte when `with_count`.
template <typename Read>
Snap read_snap(Read&& rd, bool with_count = true) {
    Snap s;
    s.status = rd(STATUS);
    s.seq = rd(SEQSTEP) & 7;
    s.intstat = rd(INTSTAT);
    s.fifo = rd(FIFOFLAGS) & 0x1F;
    if (with_count) {
        s.count = rd(TCMID) << 8;
        s.count |= rd(TCLO);
    }
    return s;
}

}  // namespace support

#endif
