#include "platform/console.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace platform {

namespace {

// Before any backend is installed: output is dropped and there is no input.
class NullConsole final : public ConsoleBackend {
public:
    void write(std::string_view) override {}
    void clear_screen() override {}
    int read_key(bool) override { throw EndOfInput(); }
    bool key_waiting() override { return false; }
    std::string read_line() override { throw EndOfInput(); }
};

NullConsole null_console;

}  // namespace

namespace detail {
ConsoleBackend* g_console = &null_console;
uint64_t g_quiet_polls = 0;
}  // namespace detail

namespace {

// An alias, so that the code here and the inline kbhit see the same pointer.
ConsoleBackend*& g_console = detail::g_console;

bool all_space(const std::string& s) {
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

// Reads lines until one holds something other than white space, as scanf's
// numeric conversions skip white space across lines.
std::string read_number_input() {
    std::string text = g_console->read_line();
    bool blank = all_space(text);
    text += '\n';
    while (blank) {
        const std::string line = g_console->read_line();
        blank = all_space(line);  // the lines before it were all blank
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace

[[noreturn]] void terminate(int status) { throw ProgramExit{status}; }

ConsoleBackend* install_console(ConsoleBackend* backend) {
    ConsoleBackend* previous = g_console;
    // The promise ends with the console that made it; what kbhit answered of
    // it stays to be taken.
    previous->answered_ += previous->promised_ - detail::g_quiet_polls;
    previous->promised_ = 0;
    detail::g_quiet_polls = 0;
    g_console = backend ? backend : &null_console;
    return previous;
}

ConsoleBackend::~ConsoleBackend() {
    // A console replaced earlier must not disturb the one now installed.
    if (g_console != this || this == &null_console) return;
    g_console = &null_console;
    detail::g_quiet_polls = 0;
}

void ConsoleBackend::promise_no_key(uint64_t polls) {
    if (g_console != this) return;
    // Polls the old promise has answered are kept before the new one overwrites it: of 10 promised
    // with 6 left, 4 are added.
    answered_ += promised_ - detail::g_quiet_polls;
    promised_ = polls;
    detail::g_quiet_polls = polls;
}

uint64_t ConsoleBackend::take_quiet_polls() {
    uint64_t n = answered_;
    answered_ = 0;
    // The global count belongs to the installed console; a replaced one already has its answered
    // polls in answered_.
    if (g_console == this) {
        n += promised_ - detail::g_quiet_polls;
        detail::g_quiet_polls = 0;
    }
    promised_ = 0;
    return n;
}

ConsoleBackend* installed_console() { return g_console; }

int cprintf(const char* format, ...) {
    // A text with no conversion in it is printed as it is (most of the
    // bench's menus and its backspaces).
    const size_t length = std::strlen(format);
    if (!std::memchr(format, '%', length)) {
        g_console->write(std::string_view(format, length));
        return static_cast<int>(length);
    }
    char small[512];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return n;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        g_console->write(std::string_view(small, static_cast<size_t>(n)));
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, copy);
        g_console->write(std::string_view(big.data(), static_cast<size_t>(n)));
    }
    va_end(copy);
    return n;
}

void clrscr() { g_console->clear_screen(); }
int getch() { return g_console->read_key(false); }
int getche() { return g_console->read_key(true); }
int to_lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

int parse_number(std::string_view line, int base, uint16_t* value, int8_t* term) {
    size_t p = 0;
    while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) ++p;
    bool negative = false;
    if (p < line.size() && (line[p] == '+' || line[p] == '-')) {
        negative = line[p] == '-';
        ++p;
    }
    auto digit = [base](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The prefix is skipped only when a hex digit follows: "0x1F" gives 31, while "0xg" gives 0
    // with 'x' as the terminator.
    if (base == 16 && p + 2 < line.size() + 1 && p + 1 < line.size() && line[p] == '0' &&
        (line[p + 1] == 'x' || line[p + 1] == 'X') && p + 2 < line.size() && digit(line[p + 2]) >= 0)
        p += 2;
    size_t first = p;
    uint32_t v = 0;
    bool too_big = false;
    while (p < line.size() && digit(line[p]) >= 0) {
        v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit(line[p]));
        if (v > 0xFFFF) {
            too_big = true;
            // Restarting at 0 keeps v from overflowing on a long run of digits; too_big remembers
            // that the number did not fit.
            v = 0;
        }
        ++p;
    }
    if (p == first) return 0;  // not a number: nothing stored
    // 16 bits hold 0 to 65535, or -32768 to -1 as the two's complement.
    if (too_big || (negative && v > 0x8000)) return NUMBER_DOES_NOT_FIT;
    // -5 becomes 0xFFFFFFFB, whose low 16 bits are 0xFFFB.
    if (negative) v = 0u - v;
    *value = static_cast<uint16_t>(v);
    if (!term) return 1;
    if (p >= line.size()) return 1;
    *term = static_cast<int8_t>(line[p]);
    return 2;
}

int scan_hex(uint16_t* value, int8_t* term) { return parse_number(read_number_input(), 16, value, term); }
int scan_dec(uint16_t* value, int8_t* term) { return parse_number(read_number_input(), 10, value, term); }

int scan_hex(int16_t* value, int8_t* term) {
    // Starts from the caller's value, because v is written back even when nothing was parsed.
    uint16_t v = static_cast<uint16_t>(*value);
    int n = scan_hex(&v, term);
    *value = static_cast<int16_t>(v);
    return n;
}

int scan_dec(int16_t* value, int8_t* term) {
    uint16_t v = static_cast<uint16_t>(*value);
    int n = scan_dec(&v, term);
    *value = static_cast<int16_t>(v);
    return n;
}

}  // namespace platform
