// selection_steps.h - the timed steps of SCSI-2 selection and reselection,
// for each device that selects, reselects or answers, on every bus.
//
// Selection (initiator I, target T):
//   I, the winner of arbitration (BSY, SEL and its ID bit on), puts the
//     target's ID bit beside its own on the data lines and asserts ATN when
//     MESSAGE OUT is to follow; two deskew delays later it releases BSY.
//   T, once SEL and its ID bit are true and BSY and I/O false for a bus
//     settle delay, asserts BSY.
//   I, seeing BSY, releases SEL and the data lines two deskew delays later.
// Reselection: the winner (T) asserts I/O as well, and then
//   I, once SEL, I/O and its ID bit are true and BSY false for a bus settle
//     delay, asserts BSY;
//   T, seeing BSY, asserts BSY too and two deskew delays later releases SEL
//     (and goes on to MESSAGE IN);
//   I, seeing SEL false, releases its BSY.
// Each edge is a moment of its own, so a trace or a waveform shows both ID
// bits, ATN before BSY goes, and BSY taken by the other side before SEL goes,
// whether the other side is in this process or another.
#ifndef EMU_SCSI_SELECTION_STEPS_H
#define EMU_SCSI_SELECTION_STEPS_H

#include <cstdint>
#include <functional>

#include "emu/scsi/scsi_bus.h"

namespace emu {

class SelectionSteps {
public:
    static constexpr Nanos TWO_DESKEWS = 2 * timing::DESKEW;

    explicit SelectionSteps(ScsiBus& bus);
    SelectionSteps(const SelectionSteps&) = delete;
    SelectionSteps& operator=(const SelectionSteps&) = delete;

    // The winner of arbitration at `id`: BSY, SEL, `with` (ATN for a
    // selection with attention, I/O for a reselection) and the ID bits of
    // `id` and `other` on the bus now; BSY released two deskew delays later.
    void begin(int id, int other, uint16_t with);
    // `step` runs after a bus settle delay (the answering side looks again
    // then), or after two deskew delays.  One step waits at a time: a new
    // one replaces it.
    void after_settle(std::function<void()> step) { after(timing::BUS_SETTLE, std::move(step)); }
    void after_deskews(std::function<void()> step) { after(TWO_DESKEWS, std::move(step)); }
    void cancel();
    bool pending() const { return timer_.armed(); }

private:
    void after(Nanos delay, std::function<void()> step);
    void due();

    ScsiBus& bus_;
    std::function<void()> step_;
    Timer timer_;
};

}  // namespace emu

#endif
