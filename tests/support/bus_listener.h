// bus_listener.h - a device on the bus that records what it is told.
#ifndef TESTS_SUPPORT_BUS_LISTENER_H
#define TESTS_SUPPORT_BUS_LISTENER_H

#include <functional>
#include <vector>

#include "emu/scsi/scsi_bus.h"

namespace support {

struct Listener : emu::ScsiDevice {
    std::vector<emu::BusLines> seen;
    int resets = 0;
    std::function<void(const emu::BusLines&)> on_change;
    void bus_changed(const emu::BusLines& now, const emu::BusLines&) override {
        seen.push_back(now);
        if (on_change) on_change(now);
    }
    void bus_reset() override { ++resets; }
};

}  // namespace support

#endif
