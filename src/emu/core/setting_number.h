// setting_number.h - the numbers of machine settings and host scripts.
#ifndef EMU_SETTING_NUMBER_H
#define EMU_SETTING_NUMBER_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace emu {

enum class NumberForm : uint8_t {
    decimal_or_0x,  // decimal, or hexadecimal with 0x
    hex,            // hexadecimal, with or without 0x
    decimal,        // decimal digits only
};

// A number in `form`: no sign, no blanks; nothing when the value does not
// fit in 64 bits.
inline std::optional<uint64_t> setting_number(std::string_view v, NumberForm form = NumberForm::decimal_or_0x) {
    unsigned base = form == NumberForm::hex ? 16 : 10;
    if (form != NumberForm::decimal && v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    }
    if (v.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : v) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (value > (UINT64_MAX - d) / base) return std::nullopt;
        value = value * base + d;
    }
    return value;
}

// The same, and only when it lies in [lo, hi].
inline std::optional<uint64_t> setting_number_in(std::string_view v, uint64_t lo, uint64_t hi,
                                                 NumberForm form = NumberForm::decimal_or_0x) {
    auto n = setting_number(v, form);
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return n;
}

}  // namespace emu

#endif
