// Fuzz target: the waveform writer told any sequence of line changes and
// chunks a bus could report, with times that may go back (a chunk of
// another process, mapped to this one's clock, can start before what was
// written).  The dump must stay well formed: every timestamp after the one
// before, every value line one of the declared wires, the final timestamp
// after the last change, and nothing read outside the chunk's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emu/scsi/bus_vcd.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Checks the dump's body line by line as it arrives.
struct DumpChecker {
    std::string partial;
    bool body = false;
    bool have_stamp = false;
    uint64_t last_stamp = 0;
    bool change_since_stamp = true;

    void take(std::string_view text) {
        partial.append(text);
        size_t start = 0;
        for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
            line(std::string_view(partial).substr(start, nl - start));
        partial.erase(0, start);
    }
    void line(std::string_view l) {
        if (!body) {
            body = l == "$enddefinitions $end";
            return;
        }
        if (l == "$dumpvars" || l == "$end") return;
        check(!l.empty());
        if (l[0] == '#') {
            uint64_t t = 0;
            check(l.size() > 1);
            for (char c : l.substr(1)) {
                check(c >= '0' && c <= '9');
                t = t * 10 + static_cast<uint64_t>(c - '0');
            }
            check(!have_stamp || t > last_stamp);
            check(change_since_stamp);  // no empty instant
            have_stamp = true;
            last_stamp = t;
            change_since_stamp = false;
            return;
        }
        check(l.size() == 2 && (l[0] == '0' || l[0] == '1'));
        check(l[1] >= '!' && l[1] < '!' + emu::BusVcd::WIRES);
        change_since_stamp = true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    DumpChecker checker;
    {
        emu::BusVcd vcd([&](std::string_view s) { checker.take(s); }, "xr71 fuzz", 0, in.ConsumeIntegral<uint16_t>());
        emu::Nanos now = 0;
        emu::BusLines before{};
        std::vector<uint8_t> bytes;
        while (in.remaining_bytes() > 0) {
            now += in.ConsumeIntegralInRange<emu::Nanos>(0, 5000);
            if (in.ConsumeBool()) {
                emu::BusLines l{static_cast<uint16_t>(in.ConsumeIntegral<uint16_t>() & 0x03FF),
                                in.ConsumeIntegral<uint8_t>()};
                vcd.lines_changed(now, l, before);
                before = l;
            } else {
                emu::TransferResult r;
                r.phase = static_cast<emu::Phase>(in.PickValueInArray({0, 1, 2, 3, 6, 7}));
                const size_t n = in.ConsumeIntegralInRange<size_t>(0, 300);
                bytes = in.ConsumeBytes<uint8_t>(n);
                r.handshakes = r.received = bytes.size();
                r.started = now - std::min<emu::Nanos>(now, in.ConsumeIntegralInRange<emu::Nanos>(0, 100'000));
                r.ended = now;
                const size_t bad = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 400) : SIZE_MAX;
                vcd.chunk(r, bytes.empty() ? nullptr : bytes.data(), bytes.size(), bad);
            }
        }
        vcd.finish();
        check(checker.partial.empty());
    }
    return 0;
}
