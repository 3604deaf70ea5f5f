// setting_number.h - the numbers of machine settings and host scripts.
//
// One reader for every number a user gives: decimal, or hexadecimal with
// 0x; a size may end in k, M or G (KiB, MiB, GiB) and a time in ns, us, ms
// or s.  A setting says how it counts (setting_value and NumberRule).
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

namespace setting_detail {

// The digits at the start of `v` in `base`; *used says how many were read.
// Nothing when there are none or the value does not fit in 64 bits.
inline std::optional<uint64_t> leading_digits(std::string_view v, unsigned base, size_t* used) {
    uint64_t value = 0;
    size_t k = 0;
    for (; k < v.size(); ++k) {
        const char c = v[k];
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else break;
        if (value > (UINT64_MAX - d) / base) return std::nullopt;
        value = value * base + d;
    }
    *used = k;
    if (k == 0) return std::nullopt;
    return value;
}

// The number at the start of `v` in `form`, and in *rest what follows it.
inline std::optional<uint64_t> leading_number(std::string_view v, NumberForm form, std::string_view* rest) {
    unsigned base = form == NumberForm::hex ? 16 : 10;
    if (form != NumberForm::decimal && v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    }
    size_t used = 0;
    auto n = leading_digits(v, base, &used);
    *rest = v.substr(used);
    return n;
}

}  // namespace setting_detail

// A number in `form`: no sign, no blanks; nothing when the value does not
// fit in 64 bits.
inline std::optional<uint64_t> setting_number(std::string_view v, NumberForm form = NumberForm::decimal_or_0x) {
    std::string_view rest;
    auto n = setting_detail::leading_number(v, form, &rest);
    if (!n || !rest.empty()) return std::nullopt;
    return n;
}

// The same, and only when it lies in [lo, hi].
inline std::optional<uint64_t> setting_number_in(std::string_view v, uint64_t lo, uint64_t hi,
                                                 NumberForm form = NumberForm::decimal_or_0x) {
    auto n = setting_number(v, form);
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return n;
}

// How a setting counts its number.  A count takes no unit; a size is in
// bytes and a time in nanoseconds, whatever unit the user writes.
struct NumberRule {
    enum class Kind : uint8_t { count, size, time };
    Kind kind = Kind::count;
    uint64_t lo = 0, hi = UINT64_MAX;  // the range, in bytes or nanoseconds for a size or a time
    // What a number without a unit counts: 1 (bytes), 1000 (microseconds);
    // 0: a time must say its unit.
    uint64_t bare = 1;
    // A time kept in whole milliseconds takes only whole milliseconds.
    uint64_t step = 1;
};

inline constexpr NumberRule count_in(uint64_t lo, uint64_t hi) { return {NumberRule::Kind::count, lo, hi, 1, 1}; }
inline constexpr NumberRule size_in(uint64_t lo, uint64_t hi) { return {NumberRule::Kind::size, lo, hi, 1, 1}; }
// A time from lo to hi nanoseconds; a bare number counts `bare` nanoseconds
// (0: refused), and the value is a whole number of `step` nanoseconds.
inline constexpr NumberRule time_in(uint64_t lo, uint64_t hi, uint64_t bare = 0, uint64_t step = 1) {
    return {NumberRule::Kind::time, lo, hi, bare, step};
}

// A number as `rule` counts it: decimal or 0x hexadecimal, then for a size
// k, M or G (KiB, MiB, GiB) and for a time ns, us, ms or s.  Nothing when
// it is not one, lies outside the rule's range, or does not fit.
inline std::optional<uint64_t> setting_value(std::string_view v, const NumberRule& rule) {
    std::string_view unit;
    auto n = setting_detail::leading_number(v, NumberForm::decimal_or_0x, &unit);
    if (!n) return std::nullopt;
    uint64_t scale = 0;
    if (unit.empty()) {
        scale = rule.kind == NumberRule::Kind::count ? 1 : rule.bare;
    } else if (rule.kind == NumberRule::Kind::size) {
        if (unit == "k" || unit == "K") scale = uint64_t{1} << 10;
        else if (unit == "M") scale = uint64_t{1} << 20;
        else if (unit == "G") scale = uint64_t{1} << 30;
    } else if (rule.kind == NumberRule::Kind::time) {
        if (unit == "ns") scale = 1;
        else if (unit == "us") scale = 1'000;
        else if (unit == "ms") scale = 1'000'000;
        else if (unit == "s") scale = 1'000'000'000;
    }
    if (scale == 0 || *n > UINT64_MAX / scale) return std::nullopt;
    const uint64_t value = *n * scale;
    if (value < rule.lo || value > rule.hi || (rule.step > 1 && value % rule.step != 0)) return std::nullopt;
    return value;
}

}  // namespace emu

#endif
