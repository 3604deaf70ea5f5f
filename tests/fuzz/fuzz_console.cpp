// Fuzz target: the number parser and the scripted console.  The input is an
// arbitrary script followed by a list of operations (reads, polls, number
// reads, more script) that the fuzzer interleaves as it likes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/console.h"
#include "platform/script_console.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_parse(std::string_view line, int base) {
    uint16_t value = 0xBEEF;
    int8_t term = 0x55;
    int n = platform::parse_number(line, base, &value, &term);
    check(n >= platform::NUMBER_DOES_NOT_FIT && n <= 2);
    if (n <= 0) check(value == 0xBEEF);
    if (n < 2) check(term == 0x55);
    if (n == 2) check(line.find(static_cast<char>(term)) != std::string_view::npos);
    // A number at the very end has no terminator; anything after it is one.
    uint16_t again = 0;
    int m = platform::parse_number(line, base, &again, nullptr);
    check(m == (n <= 0 ? n : 1));
    if (m == 1) check(again == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t split = 1 + (static_cast<size_t>(data[0]) * (size - 1)) / 256;
    std::string script(reinterpret_cast<const char*>(data + 1), split - 1);
    std::string_view ops(reinterpret_cast<const char*>(data + split), size - split);

    check_parse(script, 10);
    check_parse(script, 16);

    platform::ScriptConsole console(script, 32);
    console.set_stall_polls(32);
    platform::ConsoleBackend* previous = platform::install_console(&console);
    size_t polls_in_a_row = 0;
    bool end_seen = false;       // a read at the end threw, as it must
    bool poll_end_seen = false;  // so did a poll at the end, within its bound
    for (size_t k = 0; k < ops.size(); ++k) {
        unsigned char op = static_cast<unsigned char>(ops[k]);
        // At the end of the script a read only throws, and polls count to
        // their bound and throw: once each is seen, later ones at the end
        // are not made (an exception costs more than all the rest of an
        // operation).
        const unsigned kind = op % 7;
        if (end_seen && kind != 2 && kind != 5 && kind != 6 && console.at_end()) continue;
        if (poll_end_seen && kind == 2 && console.at_end()) continue;  // the same count to the same throw
        try {
            switch (kind) {
            case 0:
            case 1: {
                int c = console.read_key(op & 0x10);
                check(c >= 0 && c <= 255);
                polls_in_a_row = 0;
                break;
            }
            case 2:
                if (console.key_waiting()) check(!console.at_end());
                // After the end of the script, polls throw within their bound.
                if (console.at_end()) check(++polls_in_a_row <= 33);
                break;
            case 3: {
                std::string line = console.read_line();
                check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
                polls_in_a_row = 0;
                break;
            }
            case 4: {
                uint16_t value = 0x1234;
                int8_t term = 0;
                int n = (op & 0x10) ? platform::scan_hex(&value, &term) : platform::scan_dec(&value, &term);
                check(n >= platform::NUMBER_DOES_NOT_FIT && n <= 2);
                if (n <= 0) check(value == 0x1234);
                polls_in_a_row = 0;
                break;
            }
            case 5:
                console.append(std::string(ops.substr(k + 1, op >> 5)));
                polls_in_a_row = 0;
                break;
            case 6:
                console.clear_screen();
                if (console.output().size() > (1u << 16)) console.take_output();
                break;
            }
        } catch (const platform::EndOfInput&) {
            polls_in_a_row = 0;
            if (kind != 2) {
                check(console.at_end());  // a read throws only at the end
                end_seen = true;
            } else if (console.at_end()) {
                poll_end_seen = true;
            }
        }
    }
    platform::install_console(previous);
    return 0;
}
