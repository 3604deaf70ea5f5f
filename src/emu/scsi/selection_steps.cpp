#include "emu/scsi/selection_steps.h"

namespace emu {

SelectionSteps::SelectionSteps(ScsiBus& bus) : bus_(bus), timer_(bus.scheduler(), [this] { due(); }) {}

void SelectionSteps::begin(int id, int other, uint16_t with) {
    const uint8_t ids = static_cast<uint8_t>(id_bit(id) | (other >= 0 ? id_bit(other) : 0));
    const uint16_t lines = static_cast<uint16_t>(sig::BSY | sig::SEL | (with & (sig::ATN | sig::IO)) |
                                                 (odd_parity_bit(ids) ? sig::DBP : 0));
    bus_.drive(id, BusLines{lines, ids});  // one edge: the IDs (and ATN) with SEL and BSY
    after_deskews([this, id] {
        if (bus_.slot(id).has(sig::SEL)) bus_.release_signals(id, sig::BSY);
    });
}

void SelectionSteps::after(Nanos delay, std::function<void()> step) {
    step_ = std::move(step);
    timer_.arm_in(delay);
}

void SelectionSteps::cancel() {
    timer_.cancel();
    step_ = nullptr;
}

void SelectionSteps::due() {
    std::function<void()> step = std::move(step_);
    step_ = nullptr;
    if (step) step();
}

}  // namespace emu
