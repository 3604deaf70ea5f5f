#include "emu/devices/host/scsi_host_script.h"
#include "emu/core/setting_number.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace emu {

// ------------------------------------------------------------- patterns ---

namespace {

// One 64-bit mix per eight bytes (splitmix64 finaliser).
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t random_word(uint32_t seed, uint64_t index) { return mix((static_cast<uint64_t>(seed) << 40) ^ index); }

}  // namespace

uint8_t DataPattern::byte_at(uint64_t position) const {
    switch (kind) {
    case Kind::random: return static_cast<uint8_t>(random_word(value, position >> 3) >> ((position & 7) * 8));
    case Kind::inc: return static_cast<uint8_t>(value + position);
    case Kind::fill: return static_cast<uint8_t>(value);
    }
    return 0;
}

void DataPattern::fill(uint64_t position, uint8_t* out, size_t n) const {
    switch (kind) {
    case Kind::fill: std::memset(out, static_cast<uint8_t>(value), n); return;
    case Kind::inc:
        for (size_t k = 0; k < n; ++k) out[k] = static_cast<uint8_t>(value + position + k);
        return;
    case Kind::random: {
        size_t k = 0;
        while (k < n) {
            const uint64_t p = position + k;
            const uint64_t w = random_word(value, p >> 3);
            for (unsigned b = static_cast<unsigned>(p & 7); b < 8 && k < n; ++b, ++k)
                out[k] = static_cast<uint8_t>(w >> (b * 8));
        }
        return;
    }
    }
}

std::string DataPattern::text() const {
    char buf[32];
    switch (kind) {
    case Kind::random: std::snprintf(buf, sizeof buf, "random:%u", static_cast<unsigned>(value)); break;
    case Kind::inc: std::snprintf(buf, sizeof buf, "inc:%u", static_cast<unsigned>(value)); break;
    case Kind::fill: std::snprintf(buf, sizeof buf, "fill:0x%02X", static_cast<unsigned>(value & 0xFF)); break;
    }
    return buf;
}

HostSettings HostSettings::with(const HostCommandSettings& s) const {
    HostSettings r = *this;
    if (s.block_size) r.block_size = *s.block_size;
    if (s.atn) r.atn = *s.atn;
    if (s.disc) r.disc = *s.disc;
    if (s.lun) r.lun = *s.lun;
    if (s.gap) r.gap = *s.gap;
    if (s.selection_timeout) r.selection_timeout = *s.selection_timeout;
    if (s.phase_timeout) r.phase_timeout = *s.phase_timeout;
    if (s.reselect_timeout) r.reselect_timeout = *s.reselect_timeout;
    if (s.command_timeout) r.command_timeout = *s.command_timeout;
    return r;
}

// ------------------------------------------------------------- values -----

namespace {

constexpr uint32_t MAX_BLOCK_SIZE = 65536;
constexpr Nanos MAX_TIME = 3600'000'000'000ull;  // an hour
constexpr size_t MAX_SCRIPT_FILE = 1u << 20;

std::optional<uint64_t> number_in(std::string_view v, uint64_t lo, uint64_t hi) { return setting_number_in(v, lo, hi); }

// A number with a unit: ns, us, ms, s.  At most an hour.
std::optional<Nanos> duration(std::string_view v) { return setting_value(v, time_in(0, MAX_TIME)); }

// "F/N": an SDTR period factor and offset.
bool period_offset(std::string_view v, uint8_t* period, uint8_t* offset) {
    const size_t slash = v.find('/');
    if (slash == std::string_view::npos) return false;
    auto p = number_in(v.substr(0, slash), 1, 255);
    auto o = number_in(v.substr(slash + 1), 0, 255);
    if (!p || !o) return false;
    *period = static_cast<uint8_t>(*p);
    *offset = static_cast<uint8_t>(*o);
    return true;
}

// ------------------------------------------------------------- words ------

struct Word {
    std::string_view text;
    size_t line = 0, column = 0;
    std::string_view key() const {
        const size_t eq = text.find('=');
        return eq == std::string_view::npos ? text : text.substr(0, eq);
    }
    bool has_value() const { return text.find('=') != std::string_view::npos; }
    std::string_view value() const {
        const size_t eq = text.find('=');
        return eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1);
    }
};

// Splits a script into statements of words.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The next statement's words; false at the end of the text.
    bool next(std::vector<Word>* words) {
        words->clear();
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n' || c == ';') {
                advance();
                if (!words->empty()) return true;
                continue;
            }
            if (c == '#') {
                while (pos_ < text_.size() && text_[pos_] != '\n') advance();
                continue;
            }
            if (blank(c)) {
                advance();
                continue;
            }
            Word w;
            w.line = line_;
            w.column = column_;
            const size_t start = pos_;
            while (pos_ < text_.size() && !blank(text_[pos_]) && text_[pos_] != '\n' && text_[pos_] != ';' &&
                   text_[pos_] != '#')
                advance();
            w.text = text_.substr(start, pos_ - start);
            words->push_back(w);
        }
        return !words->empty();
    }

private:
    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
    void advance() {
        if (text_[pos_] == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        ++pos_;
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t line_ = 1, column_ = 1;
};

// ------------------------------------------------------------- the language
//
// Four tables make the language: the statements, the options of a command,
// the settings of `set` and the patterns of data=.  The parser finds every
// word in them, and host_script_reference() prints them.

using OpMask = uint32_t;
constexpr OpMask bit(HostOp op) { return OpMask{1} << static_cast<unsigned>(op); }
constexpr OpMask READS = bit(HostOp::read6) | bit(HostOp::read10);
constexpr OpMask WRITES = bit(HostOp::write6) | bit(HostOp::write10);
constexpr OpMask COMMANDS = bit(HostOp::test_unit_ready) | bit(HostOp::inquiry) | bit(HostOp::request_sense) | READS |
                            WRITES | bit(HostOp::sdtr);

bool is_read(HostOp op) { return (bit(op) & READS) != 0; }
bool is_write(HostOp op) { return (bit(op) & WRITES) != 0; }
bool is_six(HostOp op) { return op == HostOp::read6 || op == HostOp::write6; }

// What is wrong with a word, and a hint (nullptr: none); `what` nullptr: nothing.
struct Problem {
    const char* what = nullptr;
    const char* hint = nullptr;
};

struct Statement {
    const char* name;
    HostOp op;         // (not for set)
    const char* args;  // the words after the name, as the reference shows them
    const char* help;
    bool length = false;  // takes an allocation length as a bare number
};

constexpr Statement STATEMENTS[] = {
    {"tur", HostOp::test_unit_ready, "", "TEST UNIT READY"},
    {"inquiry", HostOp::inquiry, "[LEN]", "INQUIRY with allocation length LEN (default 36; also len=LEN)", true},
    {"sense", HostOp::request_sense, "[LEN] [key=K] [asc=A] [ascq=Q]",
     "REQUEST SENSE with allocation length LEN (default 18; also len=LEN); the sense key, code and qualifier "
     "expected, where given",
     true},
    {"read6", HostOp::read6, "[lba=N] [blocks=N] [data=PATTERN]",
     "READ(6): 1-256 blocks (default 1) at LBA 0-0x1FFFFF (default 0), compared with PATTERN"},
    {"read10", HostOp::read10, "[lba=N] [blocks=N] [data=PATTERN]",
     "READ(10): 0-65535 blocks at LBA 0-0xFFFFFFFF, compared with PATTERN"},
    {"write6", HostOp::write6, "[lba=N] [blocks=N] [data=PATTERN]",
     "WRITE(6): 1-256 blocks at LBA 0-0x1FFFFF of PATTERN (default random:K, K the statement's number in the "
     "script)"},
    {"write10", HostOp::write10, "[lba=N] [blocks=N] [data=PATTERN]",
     "WRITE(10): 0-65535 blocks at LBA 0-0xFFFFFFFF of PATTERN"},
    {"sdtr", HostOp::sdtr, "[period=F] [offset=N] [answer=...]",
     "select with ATN, IDENTIFY and an SDTR message asking for period factor F (default 50) and offset N "
     "(default 8), take the answer, then a TEST UNIT READY when the target asks for a command (a disconnect "
     "after the answer ends it too)"},
    {"wait", HostOp::wait, "TIME", "pause the script for TIME"},
    {"set", HostOp::wait, "KEY=VALUE|SWITCH ...",
     "change settings for the statements that follow (the settings of set, below)"},
};

// A statement being read: the command and the words the checks at its end name.
struct Reading {
    HostCommand c;
    const Word* noatn = nullptr;
    const Word* disc = nullptr;
    const Word* answer = nullptr;
};

struct CommandOption {
    const char* key;
    const char* value;  // the form of the value; nullptr: a switch, given without =
    OpMask ops;         // the statements that take it
    bool common;        // listed as an option of every command
    const char* help;
    Problem (*apply)(Reading& r, const Word& w);
};

struct ExpectWord {
    const char* word;
    HostExpect expect;
};
constexpr ExpectWord EXPECTS[] = {{"good", HostExpect::good},
                                  {"check", HostExpect::check},
                                  {"busy", HostExpect::busy},
                                  {"any", HostExpect::any},
                                  {"timeout", HostExpect::timeout}};

struct AnswerWord {
    const char* word;
    SdtrExpect answer;
};
constexpr AnswerWord ANSWERS[] = {{"reject", SdtrExpect::reject},
                                  {"async", SdtrExpect::async},
                                  {"any", SdtrExpect::any}};

struct Pattern {
    const char* name;
    const char* form;
    const char* help;
    DataPattern::Kind kind;
    bool needs_arg;  // inc's START may be left out (0)
    uint64_t max;    // of the argument
};
constexpr Pattern PATTERNS[] = {
    {"random", "random:SEED", "pseudo-random bytes from SEED (0-0xFFFFFFFF)", DataPattern::Kind::random, true,
     UINT32_MAX},
    {"inc", "inc[:START]", "START, START+1, ... (mod 256), START 0 unless given", DataPattern::Kind::inc, false, 255},
    {"fill", "fill:BYTE", "every byte BYTE", DataPattern::Kind::fill, true, 255},
};

struct ReadCheckWord {
    const char* word;
    ReadCheck check;
    const char* help;
};
constexpr ReadCheckWord READ_CHECKS[] = {
    {"last", ReadCheck::last,
     "(reads, the default) what the last write of the same length sent; no compare when there was none"},
    {"any", ReadCheck::none, "(reads) no compare"},
};

bool pattern(std::string_view v, DataPattern* out) {
    const size_t colon = v.find(':');
    const std::string_view kind = v.substr(0, colon);
    for (const Pattern& p : PATTERNS) {
        if (kind != p.name) continue;
        uint64_t arg = 0;
        if (colon == std::string_view::npos) {
            if (p.needs_arg) return false;
        } else {
            auto n = number_in(v.substr(colon + 1), 0, p.max);
            if (!n) return false;
            arg = *n;
        }
        *out = {p.kind, static_cast<uint32_t>(arg)};
        return true;
    }
    return false;
}

Problem number_option(const Word& w, uint64_t lo, uint64_t hi, Problem bad, uint64_t* out) {
    auto n = number_in(w.value(), lo, hi);
    if (!n) return bad;
    *out = *n;
    return {};
}

const CommandOption COMMAND_OPTIONS[] = {
    {"atn", nullptr, COMMANDS, true, "select with ATN and send IDENTIFY (the default)",
     [](Reading& r, const Word&) -> Problem {
         r.c.settings.atn = true;
         return {};
     }},
    {"noatn", nullptr, COMMANDS, true, "select without ATN, and so without IDENTIFY",
     [](Reading& r, const Word& w) -> Problem {
         r.c.settings.atn = false;
         r.noatn = &w;
         return {};
     }},
    {"disc", nullptr, COMMANDS, true, "grant the disconnect privilege in IDENTIFY",
     [](Reading& r, const Word& w) -> Problem {
         r.c.settings.disc = true;
         r.disc = &w;
         return {};
     }},
    {"nodisc", nullptr, COMMANDS, true, "do not grant it (the default)",
     [](Reading& r, const Word&) -> Problem {
         r.c.settings.disc = false;
         return {};
     }},
    {"lun", "N", COMMANDS, true, "the logical unit in IDENTIFY, 0-7",
     [](Reading& r, const Word& w) -> Problem {
         uint64_t n;
         if (Problem p = number_option(w, 0, 7, {"bad logical unit", "0 to 7"}, &n); p.what) return p;
         r.c.settings.lun = static_cast<uint8_t>(n);
         return {};
     }},
    {"delay", "TIME", COMMANDS, true, "wait TIME before the command instead of the gap",
     [](Reading& r, const Word& w) -> Problem {
         auto t = duration(w.value());
         if (!t) return {"bad delay", "a time such as 500us, 10ms or 1s"};
         r.c.delay = *t;
         return {};
     }},
    {"expect", "good|check|busy|any|timeout|STATUS", COMMANDS, true,
     "the outcome expected: a status (STATUS a number), any status, or a selection time-out (default good)",
     [](Reading& r, const Word& w) -> Problem {
         const std::string_view v = w.value();
         for (const ExpectWord& e : EXPECTS)
             if (v == e.word) {
                 r.c.expect = e.expect;
                 return {};
             }
         auto n = number_in(v, 0, 255);
         if (!n) return {"bad expectation", "good, check, busy, any, timeout or a status byte"};
         r.c.expect = HostExpect::status;
         r.c.expect_status = static_cast<uint8_t>(*n);
         return {};
     }},
    {"bytes", "N", COMMANDS, true,
     "the number of data bytes the target must move (without it a read or write must move all of its blocks, "
     "an INQUIRY or REQUEST SENSE at most its allocation length)",
     [](Reading& r, const Word& w) -> Problem {
         uint64_t n;
         if (Problem p = number_option(w, 0, UINT32_MAX * uint64_t{MAX_BLOCK_SIZE}, {"bad byte count"}, &n); p.what)
             return p;
         r.c.bytes = n;
         return {};
     }},
    {"sdtr", "F/N", COMMANDS & ~bit(HostOp::sdtr), true,
     "negotiate period factor F (1-255, x 4 ns) and offset N in this connection",
     [](Reading& r, const Word& w) -> Problem {
         if (!period_offset(w.value(), &r.c.period_factor, &r.c.offset))
             return {"bad SDTR request", "F/N: period factor 1-255, offset 0-255, e.g. sdtr=50/8"};
         r.c.sdtr = true;
         return {};
     }},
    {"answer", "F/N|reject|async|any", COMMANDS, true,
     "the SDTR answer expected (with sdtr or sdtr=): these values, a MESSAGE REJECT, offset 0, or any (the "
     "default)",
     [](Reading& r, const Word& w) -> Problem {
         r.answer = &w;
         for (const AnswerWord& a : ANSWERS)
             if (w.value() == a.word) {
                 r.c.answer = a.answer;
                 return {};
             }
         if (!period_offset(w.value(), &r.c.answer_period, &r.c.answer_offset))
             return {"bad SDTR answer", "F/N, reject, async or any"};
         r.c.answer = SdtrExpect::values;
         return {};
     }},
    {"period", "F", bit(HostOp::sdtr), false, "the period factor asked for, 1-255 in 4 ns (default 50)",
     [](Reading& r, const Word& w) -> Problem {
         uint64_t n;
         if (Problem p = number_option(w, 1, 255, {"bad period factor", "1 to 255, in 4 ns"}, &n); p.what) return p;
         r.c.period_factor = static_cast<uint8_t>(n);
         return {};
     }},
    {"offset", "N", bit(HostOp::sdtr), false, "the offset asked for, 0-255 (default 8)",
     [](Reading& r, const Word& w) -> Problem {
         uint64_t n;
         if (Problem p = number_option(w, 0, 255, {"bad offset", "0 to 255"}, &n); p.what) return p;
         r.c.offset = static_cast<uint8_t>(n);
         return {};
     }},
    {"lba", "N", READS | WRITES, false, "the first logical block (default 0)",
     [](Reading& r, const Word& w) -> Problem {
         const bool six = is_six(r.c.op);
         uint64_t n;
         if (Problem p = number_option(w, 0, six ? 0x1FFFFF : 0xFFFFFFFF,
                                       {"bad logical block address", six ? "0 to 0x1FFFFF" : "0 to 0xFFFFFFFF"}, &n);
             p.what)
             return p;
         r.c.lba = static_cast<uint32_t>(n);
         return {};
     }},
    {"blocks", "N", READS | WRITES, false, "the number of blocks (default 1)",
     [](Reading& r, const Word& w) -> Problem {
         const bool six = is_six(r.c.op);
         uint64_t n;
         if (Problem p = number_option(w, six ? 1 : 0, six ? 256 : 65535,
                                       {"bad block count", six ? "1 to 256" : "0 to 65535"}, &n);
             p.what)
             return p;
         r.c.blocks = static_cast<uint32_t>(n);
         return {};
     }},
    {"data", "PATTERN", READS | WRITES, false, "what a write sends, or what a read must return (the patterns, below)",
     [](Reading& r, const Word& w) -> Problem {
         const bool read = is_read(r.c.op);
         if (read)
             for (const ReadCheckWord& k : READ_CHECKS)
                 if (w.value() == k.word) {
                     r.c.read_check = k.check;
                     return {};
                 }
         if (!pattern(w.value(), &r.c.data))
             return {"bad data", read ? "last, any, random:SEED, inc[:START] or fill:BYTE"
                                      : "random:SEED, inc[:START] or fill:BYTE"};
         r.c.read_check = ReadCheck::pattern;
         return {};
     }},
    {"len", "LEN", bit(HostOp::inquiry) | bit(HostOp::request_sense), false, "the allocation length, 0-255",
     [](Reading& r, const Word& w) -> Problem {
         uint64_t n;
         if (Problem p = number_option(w, 0, 255, {"bad allocation length", "0 to 255"}, &n); p.what) return p;
         r.c.allocation = static_cast<uint8_t>(n);
         return {};
     }},
    {"key", "K", bit(HostOp::request_sense), false, "the sense key expected, 0-15",
     [](Reading& r, const Word& w) -> Problem {
         uint64_t n;
         if (Problem p = number_option(w, 0, 15, {"bad sense key", "0 to 15"}, &n); p.what) return p;
         r.c.sense_key = static_cast<uint8_t>(n);
         return {};
     }},
    {"asc", "A", bit(HostOp::request_sense), false, "the additional sense code expected, 0-255",
     [](Reading& r, const Word& w) -> Problem {
         uint64_t n;
         if (Problem p = number_option(w, 0, 255, {"bad sense code", "0 to 255"}, &n); p.what) return p;
         r.c.sense_asc = static_cast<uint8_t>(n);
         return {};
     }},
    {"ascq", "Q", bit(HostOp::request_sense), false, "the additional sense code qualifier expected, 0-255",
     [](Reading& r, const Word& w) -> Problem {
         uint64_t n;
         if (Problem p = number_option(w, 0, 255, {"bad sense code", "0 to 255"}, &n); p.what) return p;
         r.c.sense_ascq = static_cast<uint8_t>(n);
         return {};
     }},
};

Problem time_setting(std::optional<Nanos>* slot, std::string_view v) {
    auto t = duration(v);
    if (!t) return {"bad time", "a number with ns, us, ms or s, at most 3600s"};
    *slot = *t;
    return {};
}

struct SetKey {
    const char* key;
    const char* value;  // nullptr: a switch
    const char* help;
    Problem (*apply)(HostCommandSettings& s, std::string_view v);
};

const SetKey SET_KEYS[] = {
    {"block-size", "BYTES", "bytes per block of reads and writes, 1-65536 (default 512, or --host-block-size)",
     [](HostCommandSettings& s, std::string_view v) -> Problem {
         auto n = number_in(v, 1, MAX_BLOCK_SIZE);
         if (!n) return {"bad block size", "1 to 65536"};
         s.block_size = static_cast<uint32_t>(*n);
         return {};
     }},
    {"gap", "TIME", "the pause between two commands (as --host-gap)",
     [](HostCommandSettings& s, std::string_view v) { return time_setting(&s.gap, v); }},
    {"selection-timeout", "TIME", "the wait for BSY after selecting (as --host-selection-timeout)",
     [](HostCommandSettings& s, std::string_view v) { return time_setting(&s.selection_timeout, v); }},
    {"phase-timeout", "TIME", "the wait, connected, for the next REQ or bus free (as --host-phase-timeout)",
     [](HostCommandSettings& s, std::string_view v) { return time_setting(&s.phase_timeout, v); }},
    {"reselect-timeout", "TIME", "the wait for a reselection after DISCONNECT (as --host-reselect-timeout)",
     [](HostCommandSettings& s, std::string_view v) { return time_setting(&s.reselect_timeout, v); }},
    {"command-timeout", "TIME", "the longest one command may take (as --host-command-timeout)",
     [](HostCommandSettings& s, std::string_view v) { return time_setting(&s.command_timeout, v); }},
    {"lun", "N", "the logical unit in IDENTIFY, 0-7",
     [](HostCommandSettings& s, std::string_view v) -> Problem {
         auto n = number_in(v, 0, 7);
         if (!n) return {"bad logical unit", "0 to 7"};
         s.lun = static_cast<uint8_t>(*n);
         return {};
     }},
    {"atn", nullptr, "select with ATN and IDENTIFY",
     [](HostCommandSettings& s, std::string_view) -> Problem {
         s.atn = true;
         return {};
     }},
    {"noatn", nullptr, "select without them",
     [](HostCommandSettings& s, std::string_view) -> Problem {
         s.atn = false;
         return {};
     }},
    {"disc", nullptr, "grant the disconnect privilege",
     [](HostCommandSettings& s, std::string_view) -> Problem {
         s.disc = true;
         return {};
     }},
    {"nodisc", nullptr, "do not grant it",
     [](HostCommandSettings& s, std::string_view) -> Problem {
         s.disc = false;
         return {};
     }},
};

// Hints made from the tables, so that they name every word there is.
std::string joined(const std::vector<std::string>& words, const char* last) {
    std::string out;
    for (size_t k = 0; k < words.size(); ++k) {
        if (k > 0) out += k + 1 == words.size() && last ? last : ", ";
        out += words[k];
    }
    return out;
}

std::string key_word(const char* key, const char* value) { return std::string(key) + (value ? "=" : ""); }

// "one of tur, inquiry, ..., wait, set": every statement's name.
const char* statement_hint() {
    static const std::string hint = [] {
        std::vector<std::string> names;
        for (const Statement& st : STATEMENTS) names.push_back(st.name);
        return "one of " + joined(names, nullptr);
    }();
    return hint.c_str();
}

// The words a statement takes: its own options, then "or a common option";
// for one without options of its own, the common options themselves.
const char* option_hint(const Statement& st) {
    static std::string hints[std::size(STATEMENTS)];
    std::string& hint = hints[&st - STATEMENTS];
    if (hint.empty()) {
        std::vector<std::string> own, common;
        if (st.length) own.push_back("an allocation length");
        for (const CommandOption& o : COMMAND_OPTIONS) {
            if (!(o.ops & bit(st.op))) continue;
            (o.common ? common : own).push_back(key_word(o.key, o.value));
        }
        if (own.empty()) hint = joined(common, nullptr);
        else {
            own.push_back("or a common option");
            hint = joined(own, nullptr);
        }
    }
    return hint.c_str();
}

const char* set_hint() {
    static const std::string hint = [] {
        std::vector<std::string> keys;
        for (const SetKey& k : SET_KEYS)
            if (k.value) keys.push_back(key_word(k.key, k.value));
        for (const SetKey& k : SET_KEYS)
            if (!k.value) keys.push_back(k.key);
        return joined(keys, nullptr);
    }();
    return hint.c_str();
}

class Parser {
public:
    Parser(std::string_view source, std::string* error) : source_(source), error_(error) {}

    bool statement(const std::vector<Word>& words, size_t number, std::vector<HostCommand>* out) {
        const Word& head = words[0];
        if (head.text == "set") return set(words);
        const Statement* st = nullptr;
        for (const Statement& s : STATEMENTS)
            if (head.text == s.name) st = &s;
        if (!st) return fail(head, {"unknown statement", statement_hint()});
        Reading r;
        HostCommand& c = r.c;
        c.op = st->op;
        c.line = head.line;
        c.column = head.column;
        c.settings = settings_;
        for (const Word& w : words) {
            if (!c.text.empty()) c.text += ' ';
            c.text += w.text;
        }
        if (c.op == HostOp::wait) return wait(words, c, out);
        if (c.op == HostOp::inquiry) c.allocation = 36;
        if (c.op == HostOp::request_sense) c.allocation = 18;
        if (is_write(c.op)) c.data = {DataPattern::Kind::random, static_cast<uint32_t>(number)};
        if (c.op == HostOp::sdtr) c.sdtr = true;

        bool length_done = false;
        for (size_t k = 1; k < words.size(); ++k) {
            const Word& w = words[k];
            const CommandOption* option = nullptr;
            for (const CommandOption& o : COMMAND_OPTIONS)
                if ((o.ops & bit(c.op)) && w.key() == o.key && w.has_value() == (o.value != nullptr)) option = &o;
            if (option) {
                if (!fine(w, option->apply(r, w))) return false;
                continue;
            }
            if (!w.has_value() && st->length && !length_done) {
                auto n = number_in(w.text, 0, 255);
                if (!n) return fail(w, {"bad allocation length", "0 to 255"});
                c.allocation = static_cast<uint8_t>(*n);
                length_done = true;
                continue;
            }
            return fail(w, {w.has_value() ? "unknown option" : "unknown word", option_hint(*st)});
        }
        if (c.sdtr && r.noatn) return fail(*r.noatn, {"SDTR needs a selection with ATN, not"});
        if (r.disc && c.settings.atn == false)
            return fail(*r.disc, {"the disconnect privilege travels in IDENTIFY, which noatn leaves out:"});
        if (r.answer && !c.sdtr) return fail(*r.answer, {"an SDTR answer needs sdtr=F/N:"});
        out->push_back(std::move(c));
        return true;
    }

private:
    bool fail(const Word& w, Problem p) {
        if (error_) {
            *error_ = std::string(source_) + ":" + std::to_string(w.line) + ":" + std::to_string(w.column) + ": " +
                      p.what + " '" + shown_value(w.text) + "'";
            if (p.hint) *error_ += std::string(" (") + p.hint + ")";
        }
        return false;
    }
    bool fine(const Word& w, Problem p) { return !p.what || fail(w, p); }

    bool wait(const std::vector<Word>& words, HostCommand& c, std::vector<HostCommand>* out) {
        if (words.size() != 2)
            return fail(words.size() < 2 ? words[0] : words[2],
                        {words.size() < 2 ? "a time must follow" : "one time only after wait, not", "e.g. wait 10ms"});
        auto t = duration(words[1].text);
        if (!t) return fail(words[1], {"bad time", "a number with ns, us, ms or s, at most 3600s"});
        c.wait = *t;
        out->push_back(std::move(c));
        return true;
    }

    bool set(const std::vector<Word>& words) {
        if (words.size() < 2) return fail(words[0], {"a setting must follow", "e.g. set block-size=1024"});
        HostCommandSettings s = settings_;
        for (size_t k = 1; k < words.size(); ++k) {
            const Word& w = words[k];
            const SetKey* key = nullptr;
            for (const SetKey& sk : SET_KEYS)
                if (w.key() == sk.key && w.has_value() == (sk.value != nullptr)) key = &sk;
            if (!key) return fail(w, {"unknown setting", set_hint()});
            if (!fine(w, key->apply(s, w.value()))) return false;
        }
        settings_ = s;
        return true;
    }

    std::string_view source_;
    std::string* error_;
    HostCommandSettings settings_;
};

}  // namespace

bool parse_host_script(std::string_view text, std::string_view source, std::vector<HostCommand>* out,
                       std::string* error) {
    std::vector<HostCommand> commands;
    Parser parser(source, error);
    Lexer lexer(text);
    std::vector<Word> words;
    while (lexer.next(&words)) {
        if (!parser.statement(words, commands.size() + 1, &commands)) return false;
    }
    if (out) *out = std::move(commands);
    return true;
}

const HostScriptReference& host_script_reference() {
    static const HostScriptReference ref = [] {
        HostScriptReference r;
        r.intro =
            "The scripted host (--host=ID:TARGET:COMMANDS, or --host-script=FILE) runs a script: statements "
            "separated by ';' or line ends, '#' starting a comment to the end of the line. A statement is a "
            "name and words, each a value or KEY=VALUE. Numbers are decimal or 0x hexadecimal; TIME is a "
            "number with ns, us, ms or s, at most 3600s. Each statement's verdict goes into the trace, and a "
            "summary to standard error at exit.";
        HostScriptSection statements{"Statements", {}};
        for (const Statement& st : STATEMENTS)
            statements.items.push_back({std::string(st.name) + (*st.args ? " " : "") + st.args, st.help});
        HostScriptSection common{"Options of every command (not wait or set)", {}};
        HostScriptSection own{"Options of some statements", {}};
        for (const CommandOption& o : COMMAND_OPTIONS) {
            const std::string form = std::string(o.key) + (o.value ? std::string("=") + o.value : "");
            if (o.common) {
                common.items.push_back({form, o.help});
                continue;
            }
            std::vector<std::string> names;
            for (const Statement& st : STATEMENTS)
                if (std::string_view(st.name) != "set" && (o.ops & bit(st.op))) names.push_back(st.name);
            own.items.push_back({form, "(" + joined(names, nullptr) + ") " + o.help});
        }
        HostScriptSection set{"Settings of set", {}};
        for (const SetKey& k : SET_KEYS)
            set.items.push_back({std::string(k.key) + (k.value ? std::string("=") + k.value : ""), k.help});
        HostScriptSection patterns{"Patterns of data=", {}};
        for (const Pattern& p : PATTERNS) patterns.items.push_back({p.form, p.help});
        for (const ReadCheckWord& k : READ_CHECKS) patterns.items.push_back({k.word, k.help});
        r.sections = {statements, common, own, set, patterns};
        r.examples = {
            "xr71 --host=6:7:'tur; write6 blocks=3; read6 blocks=3; sdtr period=50'",
            "xr71 --host=6:0:'set disc; write10 lba=9 blocks=8; read10 lba=9 blocks=8'",
            "xr71 --host-script=host.txt --host-target=0 --trace=run.txt",
        };
        return r;
    }();
    return ref;
}
// ------------------------------------------------------------- settings ---

namespace {

using Row = Setting<HostConfig>;

std::string read_file(const std::string& path, std::string* text) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::string("cannot open '") + path + "': " + std::strerror(errno);
    text->clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (text->size() + n > MAX_SCRIPT_FILE) {
            std::fclose(f);
            return "'" + path + "' is larger than 1 MiB";
        }
        text->append(buf, n);
    }
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return "cannot read '" + path + "'";
    return "";
}

// A time of the host's: it says its unit.
constexpr NumberRule HOST_TIME = time_in(0, MAX_TIME);
constexpr const char* NOT_A_TIME = "is not a time (a number with ns, us, ms or s, at most 3600s)";

std::string apply_script(HostConfig& c, std::string_view v) {
    const size_t a = v.find(':');
    const size_t b = a == std::string_view::npos ? a : v.find(':', a + 1);
    if (b == std::string_view::npos) return "is not ID:TARGET:COMMANDS";
    auto id = number_in(v.substr(0, a), 0, 7);
    auto target = number_in(v.substr(a + 1, b - a - 1), 0, 7);
    if (!id) return "does not start with a bus ID from 0 to 7";
    if (!target) return "has no target bus ID from 0 to 7 after the host's";
    if (*id == *target) return "gives the host and its target the same bus ID";
    std::vector<HostCommand> commands;
    std::string why;
    if (!parse_host_script(v.substr(b + 1), "--host", &commands, &why)) return own_message(why);
    c.present = true;
    c.id = static_cast<uint8_t>(*id);
    c.target = static_cast<uint8_t>(*target);
    c.commands = std::move(commands);
    return "";
}

std::string apply_script_file(HostConfig& c, std::string_view v) {
    if (v.empty() || v.find('\0') != std::string_view::npos) return "is not a file name";
    const std::string path(v);
    std::string text;
    std::string why = read_file(path, &text);
    if (!why.empty()) return own_message("--host-script: " + why);
    std::vector<HostCommand> commands;
    if (!parse_host_script(text, path, &commands, &why)) return own_message(why);
    c.present = true;
    c.commands = std::move(commands);
    return "";
}

const SettingTable<HostConfig>& rows() {
    static const SettingTable<HostConfig> table = {
        Row{{"host", "ID:TARGET:COMMANDS",
             "a scripted initiator at bus ID ID that selects TARGET and runs COMMANDS, e.g. "
             "--host=6:7:'tur; write6 blocks=3; read6 blocks=3' (xr71 --help-script shows the language)"},
            apply_script},
        Row{{"host-script", "FILE", "the host's commands from FILE (IDs from --host-id and --host-target)"},
            apply_script_file},
        number_setting<HostConfig>({"host-id", "N", "the host's bus ID, 0-7 (default 6)"}, count_in(0, 7),
                                   "is not a bus ID from 0 to 7",
                                   [](HostConfig& c, uint64_t n) { c.id = static_cast<uint8_t>(n); }),
        number_setting<HostConfig>({"host-target", "N", "the bus ID the host selects, 0-7 (default 7)"}, count_in(0, 7),
                                   "is not a bus ID from 0 to 7",
                                   [](HostConfig& c, uint64_t n) { c.target = static_cast<uint8_t>(n); }),
        number_setting<HostConfig>(
            {"host-start-delay", "TIME",
             "virtual time before the host's first command, in ns, us, ms or s, up to 3600s (default 10ms)"},
            HOST_TIME, NOT_A_TIME, [](HostConfig& c, uint64_t n) { c.start_delay = n; }),
        number_setting<HostConfig>({"host-gap", "TIME",
                                    "virtual time between two commands, in ns, us, ms or s (default 1ms)"},
                                   HOST_TIME, NOT_A_TIME, [](HostConfig& c, uint64_t n) { c.defaults.gap = n; }),
        number_setting<HostConfig>(
            {"host-block-size", "BYTES",
             "bytes per block of the host's reads and writes, 1-65536 or with k: 1k-64k (default 512)"},
            size_in(1, MAX_BLOCK_SIZE), "is not a block size from 1 to 65536 (64k)",
            [](HostConfig& c, uint64_t n) { c.defaults.block_size = static_cast<uint32_t>(n); }),
        switch_setting<HostConfig>({"host-noatn", nullptr, "select without ATN and IDENTIFY unless a command says atn"},
                                   [](HostConfig& c) { c.defaults.atn = false; }),
        switch_setting<HostConfig>({"host-disc", nullptr,
                                    "grant the disconnect privilege unless a command says nodisc"},
                                   [](HostConfig& c) { c.defaults.disc = true; }),
        number_setting<HostConfig>({"host-lun", "N", "the logical unit in the host's IDENTIFY, 0-7 (default 0)"},
                                   count_in(0, 7), "is not a logical unit from 0 to 7",
                                   [](HostConfig& c, uint64_t n) { c.defaults.lun = static_cast<uint8_t>(n); }),
        number_setting<HostConfig>(
            {"host-selection-timeout", "TIME",
             "how long the host waits for BSY after selecting, in ns, us, ms or s (default 250ms)"},
            HOST_TIME, NOT_A_TIME, [](HostConfig& c, uint64_t n) { c.defaults.selection_timeout = n; }),
        number_setting<HostConfig>(
            {"host-phase-timeout", "TIME",
             "how long the host, connected, waits for the target's next REQ or bus free, and how long it waits "
             "for the bus to be free before it arbitrates, in ns, us, ms or s (default 1s)"},
            HOST_TIME, NOT_A_TIME, [](HostConfig& c, uint64_t n) { c.defaults.phase_timeout = n; }),
        number_setting<HostConfig>(
            {"host-reselect-timeout", "TIME",
             "how long the host waits for a reselection after DISCONNECT, in ns, us, ms or s (default 1s)"},
            HOST_TIME, NOT_A_TIME, [](HostConfig& c, uint64_t n) { c.defaults.reselect_timeout = n; }),
        number_setting<HostConfig>(
            {"host-command-timeout", "TIME",
             "the longest one command may take, however it goes, in ns, us, ms or s (default 10s)"},
            HOST_TIME, NOT_A_TIME, [](HostConfig& c, uint64_t n) { c.defaults.command_timeout = n; }),
    };
    return table;
}

}  // namespace

const SettingTable<HostConfig>& host_setting_table() { return rows(); }

bool apply_host_setting(HostConfig& config, std::string_view name, std::string_view value, std::string* error) {
    return apply_setting(rows(), "host", config, name, value, error);
}

}  // namespace emu
