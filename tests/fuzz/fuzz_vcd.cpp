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

__attribute__((no_sanitize("coverage"), noinline)) void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr size_t MAX_CHUNK = 24;  // bytes of one chunk

#define HARNESS __attribute__((no_sanitize("coverage"), noinline))

// Checks the dump's body line by line as it arrives.  The checker is the
// harness, not the code under test: it is left out of the coverage the
// fuzzer steers by (its branches would only tell lines of text apart), and
// it reads the text a character at a time where it lies, with no calls.
struct DumpChecker {
    static constexpr size_t LONGEST = 32;  // a body line is far shorter
    char cur[LONGEST];
    size_t len = 0;  // of the line so far (only LONGEST of it kept)
    bool body = false;
    bool have_stamp = false;
    uint64_t last_stamp = 0;
    bool change_since_stamp = true;

    HARNESS void take(std::string_view text) {
        const char* p = text.data();
        const char* const end = p + text.size();
        for (; p != end; ++p) {
            if (*p != '\n') {
                if (len < LONGEST) cur[len] = *p;
                ++len;
                continue;
            }
            line();
            len = 0;
        }
    }
    HARNESS static bool is(const char* l, size_t n, const char* word) {
        size_t k = 0;
        for (; k < n && word[k] && l[k] == word[k]; ++k) {}
        return k == n && !word[k];
    }
    HARNESS void line() {
        const char* l = cur;
        if (!body) {
            body = len < LONGEST && is(l, len, "$enddefinitions $end");
            return;
        }
        check(len > 0 && len < LONGEST);
        if (is(l, len, "$dumpvars") || is(l, len, "$end")) return;
        if (l[0] == '#') {
            uint64_t t = 0;
            check(len > 1);
            for (size_t k = 1; k < len; ++k) {
                check(l[k] >= '0' && l[k] <= '9');
                t = t * 10 + static_cast<uint64_t>(l[k] - '0');
            }
            check(!have_stamp || t > last_stamp);
            check(change_since_stamp);  // no empty instant
            have_stamp = true;
            last_stamp = t;
            change_since_stamp = false;
            return;
        }
        check(len == 2 && (l[0] == '0' || l[0] == '1'));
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
                // A chunk's bytes are drawn alike, one handshake each: a few
                // reach every edge a long chunk has (what grows with its
                // length is only the text), and its time from none to far
                // more than its handshakes need.
                const size_t n = in.ConsumeIntegralInRange<size_t>(0, MAX_CHUNK);
                bytes = in.ConsumeBytes<uint8_t>(n);
                r.handshakes = r.received = bytes.size();
                r.started = now - std::min<emu::Nanos>(now, in.ConsumeIntegralInRange<emu::Nanos>(0, 100'000));
                r.ended = now;
                const size_t bad = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, MAX_CHUNK + 4) : SIZE_MAX;
                vcd.chunk(r, bytes.empty() ? nullptr : bytes.data(), bytes.size(), bad);
            }
        }
        vcd.finish();
        check(checker.len == 0 && checker.body);  // whole lines, the header's end among them
    }
    return 0;
}
