// listed_endpoint.h - a transfer endpoint that sends a fixed list of bytes.
#ifndef TESTS_SUPPORT_LISTED_ENDPOINT_H
#define TESTS_SUPPORT_LISTED_ENDPOINT_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "emu/scsi/scsi_bus.h"

namespace support {

// Sends a fixed list of bytes, or takes up to `room`.
struct Side : emu::TransferEndpoint {
    std::vector<uint8_t> out;
    size_t room = 0;
    size_t bad = SIZE_MAX;
    emu::Offer extra;
    std::vector<uint8_t> in;
    emu::Offer offer(emu::Phase) override {
        emu::Offer o = extra;
        o.count = out.empty() ? room : out.size();
        return o;
    }
    void send(emu::Phase, uint8_t* dst, size_t n, size_t* bad_parity) override {
        std::copy(out.begin(), out.begin() + n, dst);
        *bad_parity = bad;
        out.erase(out.begin(), out.begin() + n);
    }
    void receive(emu::Phase, const uint8_t* d, size_t n, size_t) override { in.insert(in.end(), d, d + n); }
    void transferred(const emu::TransferResult&) override {}
};

}  // namespace support

#endif
