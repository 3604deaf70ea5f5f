#include "emu/devices/scsi_host_script.h"
#include "emu/devices/setting_number.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace emu {

// ------------------------------------------------------------- patterns ---

namespace {

// One 64-bit mix per eight bytes (splitmix64 finaliser).
uint64_t mix(uint64_t x) {
    // The added constant keeps an input of 0 from giving 0: the shifts and multiplications below
    // map zero to zero.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The seed sits from bit 40 up and the index below it, so the two do not overlap until the index
// reaches 2^40, which at eight bytes a word is 8 TiB into the stream.
uint64_t random_word(uint32_t seed, uint64_t index) { return mix((static_cast<uint64_t>(seed) << 40) ^ index); }

}  // namespace

// A byte depends on kind, value and position alone, so a stream can be checked from an arbitrary
// offset without replaying it. For random, the upper bits of the position pick a 64-bit word and
// the low three pick the byte, lowest first: position 10 is byte 2 of word 1, a shift by 16.
uint8_t DataPattern::byte_at(uint64_t position) const {
    switch (kind) {
    case Kind::random: return static_cast<uint8_t>(random_word(value, position >> 3) >> ((position & 7) * 8));
    // The cast wraps the count at 256: value 250 at position 10 gives 260, stored as 4.
    case Kind::inc: return static_cast<uint8_t>(value + position);
    case Kind::fill: return static_cast<uint8_t>(value);
    }
    // Reached when kind holds none of the three enumerators; the switch has no default.
    return 0;
}

// Must yield the same bytes as byte_at for positions position to position + n - 1, however a
// transfer is cut into pieces. It exists beside byte_at so that random data costs one mix per word
// instead of one per byte.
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
            // Starts inside the word when p is not a multiple of 8 and stops early when n runs
            // out. With position 6 and n 4, the first pass takes bytes 6 and 7 of word 0, the
            // second bytes 0 and 1 of word 1.
            for (unsigned b = static_cast<unsigned>(p & 7); b < 8 && k < n; ++b, ++k)
                out[k] = static_cast<uint8_t>(w >> (b * 8));
        }
        return;
    }
    }
}

// Writes the pattern in the syntax that pattern() reads, so the text can go back into a script as
// a data= value.
std::string DataPattern::text() const {
    // The longest result, "random:4294967295", takes 17 characters and the terminator.
    char buf[32];
    switch (kind) {
    case Kind::random: std::snprintf(buf, sizeof buf, "random:%u", static_cast<unsigned>(value)); break;
    case Kind::inc: std::snprintf(buf, sizeof buf, "inc:%u", static_cast<unsigned>(value)); break;
    case Kind::fill: std::snprintf(buf, sizeof buf, "fill:0x%02X", static_cast<unsigned>(value & 0xFF)); break;
    }
    return buf;
}

// Lays the values present in s over a copy of these settings. The tests ask whether an optional
// holds a value, not what the value is, so an explicit lun=0 or noatn does replace a default of 3
// or true.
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

// Bounds the block size in both "set block-size=" and --host-block-size, and enters the upper
// limit of bytes=. The messages spell the number out, so they must change with it.
constexpr uint32_t MAX_BLOCK_SIZE = 65536;
constexpr Nanos MAX_TIME = 3600'000'000'000ull;  // an hour
// One MiB, the figure that read_file's message names.
constexpr size_t MAX_SCRIPT_FILE = 1u << 20;

// An empty result means the text was refused; callers answer with a message that names their own
// range.
std::optional<uint64_t> number_in(std::string_view v, uint64_t lo, uint64_t hi) { return setting_number_in(v, lo, hi); }

// A decimal number with a unit: ns, us, ms, s.  At most an hour.
std::optional<Nanos> duration(std::string_view v) {
    // Plain decimal digits are accepted here, with no sign, fraction or 0x: in "1.5s" the unit
    // would be ".5s", which matches nothing. A bare "10" fails as well, since its unit is empty.
    size_t digits = 0;
    while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
    // Thirteen digits are enough for an hour in nanoseconds, 3600000000000, and keep the sum below
    // from overflowing 64 bits. Leading zeros count towards the limit.
    if (digits == 0 || digits > 13) return std::nullopt;
    uint64_t n = 0;
    for (size_t k = 0; k < digits; ++k) n = n * 10 + static_cast<uint64_t>(v[k] - '0');
    const std::string_view unit = v.substr(digits);
    uint64_t scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us") scale = 1'000;
    else if (unit == "ms") scale = 1'000'000;
    else if (unit == "s") scale = 1'000'000'000;
    else return std::nullopt;
    // Dividing the limit avoids a product that could overflow before it is compared. For "3601s"
    // the quotient is 3600, so 3601 is refused, while "3600s" passes.
    if (n > MAX_TIME / scale) return std::nullopt;
    return n * scale;
}

// "F/N": an SDTR period factor and offset.
bool period_offset(std::string_view v, uint8_t* period, uint8_t* offset) {
    const size_t slash = v.find('/');
    if (slash == std::string_view::npos) return false;
    // Both halves are checked before either output is written, so a refused text leaves the
    // caller's values alone. "50/8" gives factor 50, which is 200 ns in SDTR's 4 ns units, and
    // offset 8. An offset of 0 is allowed because it stands for asynchronous transfer.
    auto p = number_in(v.substr(0, slash), 1, 255);
    auto o = number_in(v.substr(slash + 1), 0, 255);
    if (!p || !o) return false;
    *period = static_cast<uint8_t>(*p);
    *offset = static_cast<uint8_t>(*o);
    return true;
}

// Reads random:SEED, inc[:START] or fill:BYTE, and writes *out on success alone. The statement
// parser relies on this: a command's default data survives unless a valid pattern replaces it.
bool pattern(std::string_view v, DataPattern* out) {
    const size_t colon = v.find(':');
    // Without a colon the length is npos, and substr then returns the whole word, so a bare "inc"
    // still matches.
    const std::string_view kind = v.substr(0, colon);
    const std::string_view arg = colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
    const bool has_arg = colon != std::string_view::npos;
    if (kind == "random") {
        if (!has_arg) return false;
        auto s = number_in(arg, 0, UINT32_MAX);
        if (!s) return false;
        *out = {DataPattern::Kind::random, static_cast<uint32_t>(*s)};
        return true;
    }
    if (kind == "inc") {
        // inc is the one kind that may stand without an argument; it then counts from 0.
        uint64_t start = 0;
        if (has_arg) {
            auto s = number_in(arg, 0, 255);
            if (!s) return false;
            start = *s;
        }
        *out = {DataPattern::Kind::inc, static_cast<uint32_t>(start)};
        return true;
    }
    if (kind == "fill") {
        if (!has_arg) return false;
        auto b = number_in(arg, 0, 255);
        if (!b) return false;
        *out = {DataPattern::Kind::fill, static_cast<uint32_t>(*b)};
        return true;
    }
    return false;
}

// ------------------------------------------------------------- words ------

struct Word {
    // A view into the script, not a copy, so the script's text must outlive the words.
    std::string_view text;
    // Counted from 1 and pointing at the word's first character, for use in error messages.
    size_t line = 0, column = 0;
    // The split is at the first '=', so a value may itself contain '='. A word without one is its
    // own key.
    std::string_view key() const {
        const size_t eq = text.find('=');
        return eq == std::string_view::npos ? text : text.substr(0, eq);
    }
    // Tells "lun=" from "lun": value() is empty for both, but the first is an option with an empty
    // value and the second a bare word.
    bool has_value() const { return text.find('=') != std::string_view::npos; }
    std::string_view value() const {
        const size_t eq = text.find('=');
        return eq == std::string_view::npos ? std::string_view{} : text.substr(eq + 1);
    }
};

// Splits a script into statements of words.
class Lexer {
public:
    // Keeps a view, and the words handed out point into the same text.
    explicit Lexer(std::string_view text) : text_(text) {}

    // The next statement's words; false at the end of the text.
    bool next(std::vector<Word>* words) {
        // Cleared here so that the caller can pass the same vector again and keep its storage.
        words->clear();
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n' || c == ';') {
                advance();
                // Blank lines, comment lines and ";;" collect no words and are passed over, so a
                // statement handed out has at least one word. Parser::statement depends on that
                // when it takes words[0].
                if (!words->empty()) return true;
                continue;
            }
            // The comment stops in front of the line end, which then closes the statement as
            // usual. A ';' inside a comment is skipped with the rest.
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
            // '#' ends a word even without a blank before it: "tur#x" is the word "tur" and a
            // comment.
            while (pos_ < text_.size() && !blank(text_[pos_]) && text_[pos_] != '\n' && text_[pos_] != ';' &&
                   text_[pos_] != '#')
                advance();
            w.text = text_.substr(start, pos_ - start);
            words->push_back(w);
        }
        // The last statement needs no ';' or line end after it.
        return !words->empty();
    }

private:
    // Counting '\r' as blank lets files with CRLF line ends parse like the others.
    static bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
    // Every step through the text goes through here, which keeps line and column in line with the
    // position. A column is one byte, also for a tab.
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

// The words of a message: printable, and not endless.
std::string shown(std::string_view w) {
    // Cuts the input at 40 bytes and writes bytes outside printable ASCII as \xNN, so that text
    // from a script cannot put control characters into an error message.
    std::string out;
    for (char c : w.substr(0, 40)) {
        // Where char is signed, a byte such as 0xE9 would be negative, and %02X would print it
        // sign-extended.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    if (w.size() > 40) out += "...";
    return out;
}

// Ties a script word to its operation.
struct Statement {
    const char* name;
    HostOp op;
};

// "set" is absent because it changes the parser's settings and yields no command. The order here
// is also the order in which statement_hint lists the names.
constexpr Statement STATEMENTS[] = {
    {"tur", HostOp::test_unit_ready}, {"inquiry", HostOp::inquiry}, {"sense", HostOp::request_sense},
    {"read6", HostOp::read6},         {"read10", HostOp::read10},   {"write6", HostOp::write6},
    {"write10", HostOp::write10},     {"sdtr", HostOp::sdtr},       {"wait", HostOp::wait},
};

// "one of tur, inquiry, ..., wait, set": every statement's name.
const char* statement_hint() {
    // Built once, on first use, and kept until the program ends, so the returned pointer stays
    // valid.
    static const std::string hint = [] {
        std::string h = "one of ";
        for (const Statement& st : STATEMENTS) h += std::string(st.name) + ", ";
        return h + "set";
    }();
    return hint.c_str();
}

bool is_read(HostOp op) { return op == HostOp::read6 || op == HostOp::read10; }
bool is_write(HostOp op) { return op == HostOp::write6 || op == HostOp::write10; }
// The six-byte forms carry a 21-bit block address and an 8-bit count, which gives them narrower
// ranges than the ten-byte forms.
bool is_six(HostOp op) { return op == HostOp::read6 || op == HostOp::write6; }

// Turns one statement at a time into a command. One instance must serve a whole script, since the
// values of "set" build up in it.
class Parser {
public:
    Parser(std::string_view source, std::string* error) : source_(source), error_(error) {}

    // words must not be empty. number is the place this command would take in the list, counted
    // from 1. A command is appended to out once all its words have passed, so a failure adds
    // nothing.
    bool statement(const std::vector<Word>& words, size_t number, std::vector<HostCommand>* out) {
        const Word& head = words[0];
        if (head.text == "set") return set(words);
        const Statement* st = nullptr;
        for (const Statement& s : STATEMENTS)
            if (head.text == s.name) st = &s;
        if (!st) return fail(head, "unknown statement", statement_hint());
        HostCommand c;
        c.op = st->op;
        c.line = head.line;
        c.column = head.column;
        // A snapshot: a later "set" does not reach back to this command, and the options below
        // override it for this command alone.
        c.settings = settings_;
        // Rebuilds the statement with single blanks between words and without comments, as a copy
        // that does not depend on the script's text.
        for (const Word& w : words) {
            if (!c.text.empty()) c.text += ' ';
            c.text += w.text;
        }
        // Leaves before the option loop, so wait accepts none of the common options.
        if (c.op == HostOp::wait) return wait(words, c, out);
        // These are the usual lengths: 36 bytes of standard INQUIRY data and 18 of fixed-format
        // sense data. A length in the statement replaces them.
        if (c.op == HostOp::inquiry) c.allocation = 36;
        if (c.op == HostOp::request_sense) c.allocation = 18;
        // Seeding with the command's number gives writes different data without naming a pattern.
        // In "tur; write6; write6" the seeds are 2 and 3; a "set" in between would not count.
        if (is_write(c.op)) c.data = {DataPattern::Kind::random, static_cast<uint32_t>(number)};
        // Lets the checks after the loop treat this statement and another command with sdtr=F/N
        // alike.
        if (c.op == HostOp::sdtr) c.sdtr = true;

        // Options may come in either order, so conflicts between them are judged after the loop.
        // These pointers keep the word to blame, for its line and column.
        const Word* atn_word = nullptr;
        const Word* disc_word = nullptr;
        const Word* answer_word = nullptr;
        bool positional_done = false;
        for (size_t k = 1; k < words.size(); ++k) {
            const Word& w = words[k];
            const std::string_view key = w.key(), v = w.value();
            if (!w.has_value()) {
                if (key == "atn" || key == "noatn") {
                    c.settings.atn = key == "atn";
                    if (key == "noatn") atn_word = &w;
                    continue;
                }
                if (key == "disc" || key == "nodisc") {
                    c.settings.disc = key == "disc";
                    if (key == "disc") disc_word = &w;
                    continue;
                }
                // One bare number is taken as the allocation length. In "inquiry 36 40" the second
                // number falls through to "unknown word". The test comes after the atn and disc
                // words, which would otherwise be read as bad lengths.
                if ((c.op == HostOp::inquiry || c.op == HostOp::request_sense) && !positional_done) {
                    auto n = number_in(key, 0, 255);
                    if (!n) return fail(w, "bad allocation length", "0 to 255");
                    c.allocation = static_cast<uint8_t>(*n);
                    positional_done = true;
                    continue;
                }
                return fail(w, "unknown word", option_hint(c.op));
            }
            if (key == "lun") {
                auto n = number_in(v, 0, 7);
                if (!n) return fail(w, "bad logical unit", "0 to 7");
                c.settings.lun = static_cast<uint8_t>(*n);
            } else if (key == "delay") {
                auto t = duration(v);
                if (!t) return fail(w, "bad delay", "a time such as 500us, 10ms or 1s");
                c.delay = *t;
            } else if (key == "expect") {
                if (!expect(v, &c))
                    return fail(w, "bad expectation", "good, check, busy, any, timeout or a status byte");
            } else if (key == "bytes") {
                // The product of the largest 32-bit count and the largest block size, computed in
                // 64 bits, where it fits.
                auto n = number_in(v, 0, UINT32_MAX * uint64_t{MAX_BLOCK_SIZE});
                if (!n) return fail(w, "bad byte count", nullptr);
                c.bytes = *n;
            } else if (key == "sdtr" && c.op != HostOp::sdtr) {
                if (!period_offset(v, &c.period_factor, &c.offset))
                    return fail(w, "bad SDTR request", "F/N: period factor 1-255, offset 0-255, e.g. sdtr=50/8");
                c.sdtr = true;
            } else if (key == "answer") {
                // The three names are tried first, and what is left must be F/N. Naming an answer
                // is tied to a request by the last check after the loop.
                if (v == "any") c.answer = SdtrExpect::any;
                else if (v == "reject") c.answer = SdtrExpect::reject;
                else if (v == "async") c.answer = SdtrExpect::async;
                else if (period_offset(v, &c.answer_period, &c.answer_offset)) c.answer = SdtrExpect::values;
                else return fail(w, "bad SDTR answer", "F/N, reject, async or any");
                answer_word = &w;
            } else if (c.op == HostOp::sdtr && (key == "period" || key == "offset")) {
                // Either key may be left out, and the command then keeps the initial value of that
                // field.
                auto n = key == "period" ? number_in(v, 1, 255) : number_in(v, 0, 255);
                if (!n)
                    return fail(w, key == "period" ? "bad period factor" : "bad offset",
                                key == "period" ? "1 to 255, in 4 ns" : "0 to 255");
                (key == "period" ? c.period_factor : c.offset) = static_cast<uint8_t>(*n);
            } else if ((is_read(c.op) || is_write(c.op)) && key == "lba") {
                // 0x1FFFFF is the largest 21-bit address; the ten-byte commands have 32 bits.
                const uint64_t hi = is_six(c.op) ? 0x1FFFFF : 0xFFFFFFFF;
                auto n = number_in(v, 0, hi);
                if (!n) return fail(w, "bad logical block address", is_six(c.op) ? "0 to 0x1FFFFF" : "0 to 0xFFFFFFFF");
                c.lba = static_cast<uint32_t>(*n);
            } else if ((is_read(c.op) || is_write(c.op)) && key == "blocks") {
                // A six-byte command encodes 256 blocks as a count byte of 0, so 256 is allowed
                // and 0 is not. In the ten-byte commands a count of 0 is legal and transfers
                // nothing.
                auto n = is_six(c.op) ? number_in(v, 1, 256) : number_in(v, 0, 65535);
                if (!n) return fail(w, "bad block count", is_six(c.op) ? "1 to 256" : "0 to 65535");
                c.blocks = static_cast<uint32_t>(*n);
            } else if ((is_read(c.op) || is_write(c.op)) && key == "data") {
                // "last" and "any" say how to check data read, so they are open to reads alone. On
                // a write they reach pattern(), which refuses them.
                if (is_read(c.op) && v == "last") {
                    c.read_check = ReadCheck::last;
                } else if (is_read(c.op) && v == "any") {
                    c.read_check = ReadCheck::none;
                } else if (pattern(v, &c.data)) {
                    c.read_check = ReadCheck::pattern;
                } else {
                    return fail(w, "bad data",
                                is_read(c.op) ? "last, any, random:SEED, inc[:START] or fill:BYTE"
                                              : "random:SEED, inc[:START] or fill:BYTE");
                }
            } else if ((c.op == HostOp::inquiry || c.op == HostOp::request_sense) && key == "len") {
                auto n = number_in(v, 0, 255);
                if (!n) return fail(w, "bad allocation length", "0 to 255");
                c.allocation = static_cast<uint8_t>(*n);
            } else if (c.op == HostOp::request_sense && (key == "key" || key == "asc" || key == "ascq")) {
                // A sense key is four bits wide; the two codes are a byte each.
                auto n = key == "key" ? number_in(v, 0, 15) : number_in(v, 0, 255);
                if (!n)
                    return fail(w, key == "key" ? "bad sense key" : "bad sense code",
                                key == "key" ? "0 to 15" : "0 to 255");
                (key == "key" ? c.sense_key : key == "asc" ? c.sense_asc : c.sense_ascq) = static_cast<uint8_t>(*n);
            } else {
                // Known keys on the wrong statement end here too, such as lba= on tur, and the
                // hint lists what this statement takes.
                return fail(w, "unknown option", option_hint(c.op));
            }
        }
        if (c.sdtr && atn_word) return fail(*atn_word, "SDTR needs a selection with ATN, not", nullptr);
        // An empty optional does not equal false, so this needs an explicit noatn, from this
        // command or an earlier "set". "set noatn; tur disc" is refused, while "tur disc" on its
        // own passes.
        if (disc_word && c.settings.atn == false)
            return fail(*disc_word, "the disconnect privilege travels in IDENTIFY, which noatn leaves out:", nullptr);
        if (answer_word && !c.sdtr) return fail(*answer_word, "an SDTR answer needs sdtr=F/N:", nullptr);
        out->push_back(std::move(c));
        return true;
    }

private:
    // Returns false so that callers can report and leave in one statement. The text what runs
    // straight into the quoted word, which is why some messages end in "not" or a colon. For "tur
    // lun=9" given through --host the result is "--host:1:5: bad logical unit 'lun=9' (0 to 7)".
    // Both hint and error_ may be null.
    bool fail(const Word& w, const char* what, const char* hint) {
        if (error_) {
            *error_ = std::string(source_) + ":" + std::to_string(w.line) + ":" + std::to_string(w.column) + ": " +
                      what + " '" + shown(w.text) + "'";
            if (hint) *error_ += std::string(" (") + hint + ")";
        }
        return false;
    }

    static const char* option_hint(HostOp op) {
        switch (op) {
        case HostOp::read6:
        case HostOp::read10:
        case HostOp::write6:
        case HostOp::write10: return "lba=, blocks=, data=, or a common option";
        case HostOp::inquiry: return "an allocation length, len=, or a common option";
        case HostOp::request_sense: return "an allocation length, len=, key=, asc=, ascq=, or a common option";
        case HostOp::sdtr: return "period=, offset=, answer=, or a common option";
        default: return "atn, noatn, disc, nodisc, lun=, delay=, expect=, bytes=, sdtr=, answer=";
        }
    }

    // Names are tried before numbers, and a number selects a comparison with that exact status
    // byte: expect=2 becomes status with 2, not check. On failure c is unchanged.
    static bool expect(std::string_view v, HostCommand* c) {
        if (v == "good") c->expect = HostExpect::good;
        else if (v == "check") c->expect = HostExpect::check;
        else if (v == "busy") c->expect = HostExpect::busy;
        else if (v == "any") c->expect = HostExpect::any;
        else if (v == "timeout") c->expect = HostExpect::timeout;
        else if (auto n = number_in(v, 0, 255)) {
            c->expect = HostExpect::status;
            c->expect_status = static_cast<uint8_t>(*n);
        } else return false;
        return true;
    }

    bool wait(const std::vector<Word>& words, HostCommand& c, std::vector<HostCommand>* out) {
        // Blames the statement's own word when the time is missing, and the first surplus word
        // when there are too many: in "wait 10ms 5ms" that is "5ms".
        if (words.size() != 2)
            return fail(words.size() < 2 ? words[0] : words[2],
                        words.size() < 2 ? "a time must follow" : "one time only after wait, not", "e.g. wait 10ms");
        auto t = duration(words[1].text);
        if (!t) return fail(words[1], "bad time", "a number with ns, us, ms or s, at most 3600s");
        c.wait = *t;
        out->push_back(std::move(c));
        return true;
    }

    bool set(const std::vector<Word>& words) {
        if (words.size() < 2) return fail(words[0], "a setting must follow", "e.g. set block-size=1024");
        // Starts from the values already in force, so several "set" statements add up and a
        // repeated key takes the later value. Changes stay in the copy until every word has
        // passed.
        HostCommandSettings s = settings_;
        for (size_t k = 1; k < words.size(); ++k) {
            const Word& w = words[k];
            const std::string_view key = w.key(), v = w.value();
            if (!w.has_value()) {
                if (key == "atn" || key == "noatn") s.atn = key == "atn";
                else if (key == "disc" || key == "nodisc") s.disc = key == "disc";
                else return fail(w, "unknown setting", set_hint());
                continue;
            }
            if (key == "block-size") {
                // Block size has no option on a single command; a script changes it here for the
                // commands that follow.
                auto n = number_in(v, 1, MAX_BLOCK_SIZE);
                if (!n) return fail(w, "bad block size", "1 to 65536");
                s.block_size = static_cast<uint32_t>(*n);
            } else if (key == "lun") {
                auto n = number_in(v, 0, 7);
                if (!n) return fail(w, "bad logical unit", "0 to 7");
                s.lun = static_cast<uint8_t>(*n);
            } else {
                // Picks the member to write, so the five times share one parse and one error
                // message. A null slot means the key matched none of them.
                std::optional<Nanos>* slot = nullptr;
                if (key == "gap") slot = &s.gap;
                else if (key == "selection-timeout") slot = &s.selection_timeout;
                else if (key == "phase-timeout") slot = &s.phase_timeout;
                else if (key == "reselect-timeout") slot = &s.reselect_timeout;
                else if (key == "command-timeout") slot = &s.command_timeout;
                if (!slot) return fail(w, "unknown setting", set_hint());
                auto t = duration(v);
                if (!t) return fail(w, "bad time", "a number with ns, us, ms or s, at most 3600s");
                *slot = *t;
            }
        }
        settings_ = s;
        return true;
    }

    static const char* set_hint() {
        return "block-size=, gap=, selection-timeout=, phase-timeout=, reselect-timeout=, command-timeout=, lun=, "
               "atn, noatn, disc, nodisc";
    }

    // A view, so the name must outlive the parser.
    std::string_view source_;
    std::string* error_;
    // Starts with nothing set. Fields no "set" has touched stay empty in the commands, and
    // HostSettings::with leaves the defaults in place for them.
    HostCommandSettings settings_;
};

}  // namespace

// Stops at the first error and then leaves *out alone. With a null out the script is just checked.
// A script without statements succeeds and yields an empty list.
bool parse_host_script(std::string_view text, std::string_view source, std::vector<HostCommand>* out,
                       std::string* error) {
    std::vector<HostCommand> commands;
    Parser parser(source, error);
    Lexer lexer(text);
    std::vector<Word> words;
    while (lexer.next(&words)) {
        // The size grows with commands and not with "set", so the number passed in is the
        // command's place in the list.
        if (!parser.statement(words, commands.size() + 1, &commands)) return false;
    }
    if (out) *out = std::move(commands);
    return true;
}

// Written by hand, apart from the parser: a new statement, option or default has to be entered
// here as well as in the hint functions above.
const std::vector<std::string>& host_script_help() {
    static const std::vector<std::string> lines = {
        "statements, separated by ';' or line ends ('#' starts a comment):",
        "  tur | inquiry [LEN] | sense [LEN] [key=K] [asc=A] [ascq=Q]",
        "  read6|read10|write6|write10 [lba=N] [blocks=N] [data=PATTERN]",
        "  sdtr [period=F] [offset=N] [answer=F/N|reject|async|any]   (default 50/8)",
        "  wait TIME | set block-size=BYTES gap=TIME lun=N atn|noatn disc|nodisc",
        "      selection-timeout=TIME phase-timeout=TIME reselect-timeout=TIME command-timeout=TIME",
        "options of every command: atn|noatn disc|nodisc lun=N delay=TIME bytes=N sdtr=F/N",
        "  expect=good|check|busy|any|timeout|STATUS (default good)",
        "PATTERN: random:SEED | inc[:START] | fill:BYTE; reads also last (default) | any",
        "TIME: a number with ns, us, ms or s; numbers are decimal or 0x hexadecimal",
    };
    return lines;
}

// ------------------------------------------------------------- settings ---

namespace {

using Apply = std::string (*)(HostConfig&, std::string_view);

// Joins the description shown to users with the function that applies the value. That function
// returns an empty string on success and otherwise the reason for refusal.
struct Row {
    HostSettingInfo info;
    Apply apply;
};

// Returns an empty string on success, else a message. On failure *text may hold part of the file.
std::string read_file(const std::string& path, std::string* text) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::string("cannot open '") + path + "': " + std::strerror(errno);
    text->clear();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Tested before appending, so the text never exceeds the limit; a file of exactly 1 MiB is
        // still accepted. Counting while reading needs no file size in advance.
        if (text->size() + n > MAX_SCRIPT_FILE) {
            std::fclose(f);
            return "'" + path + "' is larger than 1 MiB";
        }
        text->append(buf, n);
    }
    // fread returns 0 at the end of the file and on an error alike. The flag tells them apart and
    // has to be read before fclose ends the stream.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return "cannot read '" + path + "'";
    return "";
}

// The message has no subject because apply_host_setting puts "--name=value " in front of it.
std::string apply_time(Nanos* slot, std::string_view v) {
    auto t = duration(v);
    if (!t) return "is not a time (a number with ns, us, ms or s, at most 3600s)";
    *slot = *t;
    return "";
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {{"host", "ID:TARGET:COMMANDS",
          "a scripted initiator at bus ID ID that selects TARGET and runs COMMANDS, e.g. "
          "--host=6:7:'tur; write6 blocks=3; read6 blocks=3' (see the script lines below)"},
         [](HostConfig& c, std::string_view v) -> std::string {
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
             if (!parse_host_script(v.substr(b + 1), "--host", &commands, &why)) return "\n" + why;
             c.present = true;
             c.id = static_cast<uint8_t>(*id);
             c.target = static_cast<uint8_t>(*target);
             c.commands = std::move(commands);
             return "";
         }},
        {{"host-script", "FILE", "the host's commands from FILE (IDs from --host-id and --host-target)"},
         [](HostConfig& c, std::string_view v) -> std::string {
             if (v.empty() || v.find('\0') != std::string_view::npos) return "is not a file name";
             const std::string path(v);
             std::string text;
             std::string why = read_file(path, &text);
             if (!why.empty()) return "\n--host-script: " + why;
             std::vector<HostCommand> commands;
             if (!parse_host_script(text, path, &commands, &why)) return "\n" + why;
             c.present = true;
             c.commands = std::move(commands);
             return "";
         }},
        {{"host-id", "N",
          "the host's bus ID, 0-7 (default 6)"},
         [](HostConfig& c, std::string_view v) -> std::string {
             auto n = number_in(v, 0, 7);
             if (!n) return "is not a bus ID from 0 to 7";
             c.id = static_cast<uint8_t>(*n);
             return "";
         }},
        {{"host-target", "N", "the bus ID the host selects, 0-7 (default 7)"},
         [](HostConfig& c, std::string_view v) -> std::string {
             auto n = number_in(v, 0, 7);
             if (!n) return "is not a bus ID from 0 to 7";
             c.target = static_cast<uint8_t>(*n);
             return "";
         }},
        {{"host-start-delay", "TIME", "virtual time before the host's first command (default 10ms)"},
         [](HostConfig& c, std::string_view v) { return apply_time(&c.start_delay, v); }},
        {{"host-gap", "TIME", "virtual time between two commands (default 1ms)"},
         [](HostConfig& c, std::string_view v) { return apply_time(&c.defaults.gap, v); }},
        {{"host-block-size", "BYTES", "bytes per block of the host's reads and writes, 1-65536 (default 512)"},
         [](HostConfig& c, std::string_view v) -> std::string {
             auto n = number_in(v, 1, MAX_BLOCK_SIZE);
             if (!n) return "is not a block size from 1 to 65536";
             c.defaults.block_size = static_cast<uint32_t>(*n);
             return "";
         }},
        {{"host-noatn", nullptr, "select without ATN and IDENTIFY unless a command says atn"},
         [](HostConfig& c, std::string_view) -> std::string {
             c.defaults.atn = false;
             return "";
         }},
        {{"host-disc", nullptr, "grant the disconnect privilege unless a command says nodisc"},
         [](HostConfig& c, std::string_view) -> std::string {
             c.defaults.disc = true;
             return "";
         }},
        {{"host-lun", "N", "the logical unit in the host's IDENTIFY, 0-7 (default 0)"},
         [](HostConfig& c, std::string_view v) -> std::string {
             auto n = number_in(v, 0, 7);
             if (!n) return "is not a logical unit from 0 to 7";
             c.defaults.lun = static_cast<uint8_t>(*n);
             return "";
         }},
        {{"host-selection-timeout", "TIME", "how long the host waits for BSY after selecting (default 250ms)"},
         [](HostConfig& c, std::string_view v) { return apply_time(&c.defaults.selection_timeout, v); }},
        {{"host-phase-timeout", "TIME",
          "how long the host, connected, waits for the target's next REQ or bus free, and how long it waits "
          "for the bus to be free before it arbitrates (default 1s)"},
         [](HostConfig& c, std::string_view v) { return apply_time(&c.defaults.phase_timeout, v); }},
        {{"host-reselect-timeout", "TIME", "how long the host waits for a reselection after DISCONNECT (default 1s)"},
         [](HostConfig& c, std::string_view v) { return apply_time(&c.defaults.reselect_timeout, v); }},
        {{"host-command-timeout", "TIME", "the longest one command may take, however it goes (default 10s)"},
         [](HostConfig& c, std::string_view v) { return apply_time(&c.defaults.command_timeout, v); }},
    };
    return table;
}

}  // namespace

// Offers the descriptions without the handlers, in the order of rows(). The copy is made once, and
// the reference stays valid until the program ends.
const std::vector<HostSettingInfo>& host_setting_table() {
    static const std::vector<HostSettingInfo> table = [] {
        std::vector<HostSettingInfo> t;
        for (const Row& r : rows()) t.push_back(r.info);
        return t;
    }();
    return table;
}

// Applies one option, its name given with or without the leading "--". error may be null. On
// false, config is unchanged.
bool apply_host_setting(HostConfig& config, std::string_view name, std::string_view value, std::string* error) {
    if (name.substr(0, 2) == "--") name.remove_prefix(2);
    for (const Row& r : rows()) {
        if (name != r.info.name) continue;
        if (!r.info.value && !value.empty()) {
            if (error) *error = "--" + std::string(name) + " takes no value";
            return false;
        }
        // An empty value counts as a missing one, so "--host-id=" gets this message and its
        // handler does not run.
        if (r.info.value && value.empty()) {
            if (error) *error = "--" + std::string(name) + " needs a value: " + r.info.value;
            return false;
        }
        // The handler works on a copy, which replaces config after it reports success; a handler
        // that failed halfway could not leave config partly changed.
        HostConfig next = config;
        const std::string why = r.apply(next, value);
        if (!why.empty()) {
            if (error) {
                // A message of its own (a script's line and column), or why the value is wrong.
                if (why[0] == '\n') *error = why.substr(1);
                else *error = "--" + std::string(name) + "=" + shown(value) + " " + why;
            }
            return false;
        }
        config = std::move(next);
        return true;
    }
    if (error) *error = "unknown host setting --" + shown(name);
    return false;
}

}  // namespace emu
