// The phase the chip's status register shows: the target's MSG, C/D and I/O
// lines during an information transfer phase, and 0 whenever the bus is in
// arbitration, selection or reselection, or free.  (A reselection's I/O is
// no phase: right after a disconnect the bench expects status 0x80 even when
// the target is already reselecting.)
#include <gtest/gtest.h>

#include "emu/machine.h"
#include "emu/scsi/scsi_bus.h"

namespace {

// Drives whatever lines the test asks for, at ID 3.
struct LineDriver final : emu::ScsiDevice {};

TEST(ChipStatusPhase, ShowsThePhaseLinesOnlyInInformationTransferPhases) {
    emu::Machine m;
    LineDriver dev;
    m.bus().attach(3, &dev);
    m.out(0x103, 0x44);  // the chip takes its place on the bus (ID 7)
    struct Case {
        const char* what;
        uint16_t signals;
        uint8_t data;
        uint8_t phase;
    };
    const Case cases[] = {
        {"data in", emu::sig::BSY | emu::sig::IO, 0, 1},
        {"message in", emu::sig::BSY | emu::sig::MSG | emu::sig::CD | emu::sig::IO, 0, 7},
        {"status", emu::sig::BSY | emu::sig::CD | emu::sig::IO, 0, 3},
        {"reselection of another initiator", emu::sig::SEL | emu::sig::IO, 0x0A, 0},
        {"reselection with BSY still on", emu::sig::BSY | emu::sig::SEL | emu::sig::IO, 0x0A, 0},
        {"bus free with stray I/O", emu::sig::IO | emu::sig::CD, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m.bus().drive(3, emu::BusLines{c.signals, c.data});
        EXPECT_EQ(m.in(0x104) & 0x07, c.phase);
    }
    m.bus().detach(3);
}

}  // namespace
