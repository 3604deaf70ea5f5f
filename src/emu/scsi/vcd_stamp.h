// vcd_stamp.h - a value change dump's time stamp line ("#1234\n"), moved on
// by adding the step since the last one, so that a dump whose instants
// follow each other closely does not format each one anew.
//
// The time is kept as its last eight decimal digits and the rest: the rest
// changes once in 10^8 ns and is kept as text; the last eight are one word
// of decimal digits, a byte each (the units in the lowest), to which a
// step's digits are added in a few operations on the whole word, carries
// and all.  A step is converted to digits when it differs from the last.
#ifndef EMU_VCD_STAMP_H
#define EMU_VCD_STAMP_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace emu {

class VcdStamp {
public:
    // The most that put() writes (more than the line it leaves).
    static constexpr size_t ROOM = 32;

    explicit VcdStamp(uint64_t t = 0) { set(t); }

    uint64_t value() const { return value_; }

    // The stamp of time t.
    void advance_to(uint64_t t) {
        const uint64_t step = t - value_;  // an earlier t wraps round to far more than LOW
        if (step < LOW) {
            if (low_ + step < LOW) {
                low_ += step;
                value_ = t;
                if (step != step_) {
                    step_ = step;
                    step_digits_ = digits_of(step);
                }
                low_digits_ = add_digits(low_digits_, step_digits_);
                return;
            }
        }
        set(t);
    }

    // Writes the line at p (touching up to ROOM bytes); returns its end.
    char* put(char* p) const {
        // The text: the first digit in the lowest byte.
        uint64_t text = __builtin_bswap64(low_digits_) | 0x3030303030303030ull;
        if (high_ == 0) {
            const size_t n = low_digits_ ? 8 - static_cast<size_t>(__builtin_clzll(low_digits_) >> 3) : 1;
            p[0] = '#';
            text >>= 8 * (8 - n);  // the leading zeros
            std::memcpy(p + 1, &text, sizeof text);
            p[1 + n] = '\n';
            return p + 2 + n;
        }
        std::memcpy(p, head_, sizeof head_);
        std::memcpy(p + head_len_, &text, sizeof text);
        p[head_len_ + 8] = '\n';
        return p + head_len_ + 9;
    }

    std::string line() const {
        char text[ROOM];
        return std::string(text, static_cast<size_t>(put(text) - text));
    }

private:
    static constexpr uint64_t LOW = 100'000'000;  // 10^8: the digits kept as a word
    static constexpr uint64_t BYTES = 0x0101010101010101ull;

    void set(uint64_t t) {
        value_ = t;
        high_ = t / LOW;
        low_ = t % LOW;
        low_digits_ = digits_of(low_);
        head_[0] = '#';
        head_len_ = 1;
        if (high_) head_len_ = static_cast<size_t>(std::to_chars(head_ + 1, head_ + sizeof head_, high_).ptr - head_);
    }

    // n < 10^8 as eight digits, the units in the lowest byte: split into
    // halves of four digits, then pairs, then digits, every lane of the word
    // at once (x * 5243 >> 19 is x / 100 below 43 699, x * 103 >> 10 is
    // x / 10 below 179); that puts the first digit lowest, so it is turned.
    static uint64_t digits_of(uint64_t n) {
        uint64_t v = (n / 10000) | ((n % 10000) << 32);
        const uint64_t hundreds = ((v * 5243) >> 19) & 0x0000007F0000007Full;
        v = hundreds | ((v - hundreds * 100) << 16);
        const uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000Full;
        v = tens | ((v - tens * 10) << 8);
        return __builtin_bswap64(v);
    }

    // The digits of a + b (their sum below 10^8).  Each byte gets 0xF6
    // more, so that a digit sum of ten or more carries into the next byte
    // (leaving the sum less ten); a byte that did not carry has its top bit
    // set and gets the 0xF6 back.
    static uint64_t add_digits(uint64_t a, uint64_t b) {
        const uint64_t t = a + b + 0xF6 * BYTES;
        return t - ((t >> 7) & BYTES) * 0xF6;
    }

    uint64_t value_ = 0;
    uint64_t high_ = 0;        // value_ / 10^8
    uint64_t low_ = 0;         // value_ % 10^8
    uint64_t low_digits_ = 0;  // its digits
    uint64_t step_ = 0;        // the last step, and its digits
    uint64_t step_digits_ = 0;
    size_t head_len_ = 1;
    char head_[16] = {};  // '#' and the digits of high_, when it is not 0
};

}  // namespace emu

#endif
