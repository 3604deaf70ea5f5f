#include "app/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <optional>
#include <getopt.h>
#include <string_view>
#include <vector>

#include "app/exit_status.h"
#include "emu/devices/iscsi/iscsi_settings.h"
#include "emu/devices/disk/scsi_disk_settings.h"
#include "emu/core/setting_number.h"
#include "emu/core/setting_table.h"

namespace app {

namespace {

using Action = ParsedSettings::Action;
using Row = emu::Setting<Settings>;

// An option: a row of the one setting table (its apply empty for the
// options that only print), and what the command line adds to it.
struct OptionEntry {
    Row setting;
    char short_name = 0;  // 0: none
    Action action = Action::Run;
    std::string (*prints)() = nullptr;  // with Action::Help: the text it prints
};

std::string set_part_code(Settings& s, std::string_view value) {
    auto code = emu::setting_number_in(value, 0, 0xFF, emu::NumberForm::hex);
    if (!code) return "is not a byte in hexadecimal";
    s.machine.chip.part_code = static_cast<uint8_t>(*code);
    return "";
}

std::string set_counter_stuck(Settings& s, std::string_view v) {
    const char* const bad = "is not BIT:0 or BIT:1 with BIT from 0 to 15";
    const size_t colon = v.find(':');
    if (colon == std::string_view::npos) return bad;
    auto bit = emu::setting_value(v.substr(0, colon), emu::count_in(0, 15));
    const std::string_view level = v.substr(colon + 1);
    if (!bit || (level != "0" && level != "1")) return bad;
    // The counter models one stuck bit.  A second, different one is refused
    // rather than put in the first one's place: a run would test with one
    // fault where the command line shows two.
    emu::ChipFaults& f = s.machine.chip.faults;
    if (f.counter_stuck_bit >= 0 &&
        (f.counter_stuck_bit != static_cast<int>(*bit) || f.counter_stuck_at != (level == "1")))
        return "follows '" + std::to_string(f.counter_stuck_bit) + ':' + (f.counter_stuck_at ? '1' : '0') +
               "': the transfer counter has one stuck bit; give the option once";
    f.counter_stuck_bit = static_cast<int>(*bit);
    f.counter_stuck_at = level == "1";
    return "";
}

// A file name: not empty.
std::string set_file(std::string* file, std::string_view v) {
    if (v.empty()) return "is not a file name";
    *file = std::string(v);
    return "";
}

std::string set_bus(Settings& s, std::string_view v) {
    bool ok = !v.empty() && v.size() <= 32;
    for (char c : v)
        ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
    if (!ok) return "is not a bus name (1-32 of A-Z a-z 0-9 _ -)";
    s.bus_name = std::string(v);
    return "";
}

// --iscsi=[ID:]URL: a bridge at ID (default 0); the --iscsi-... knobs that
// come before or after apply to every bridge.  A refusal shows the URL
// without its password.
std::string add_iscsi(Settings& s, std::string_view v) {
    auto refused = [v](const char* why) {
        return emu::own_message(emu::refused_setting("iscsi", emu::IscsiClient::redact(std::string(v)), why));
    };
    emu::IscsiConfig c = s.iscsi_defaults;
    c.id = 0;
    std::string_view url = v;
    if (v.size() > 2 && v[0] >= '0' && v[0] <= '9' && v[1] == ':') {
        if (v[0] > '7') return refused("has an ID outside 0-7");
        c.id = static_cast<uint8_t>(v[0] - '0');
        url.remove_prefix(2);
    }
    if (url.substr(0, 8) != "iscsi://" || url.size() <= 8)
        return refused("is not [ID:]iscsi://HOST[:PORT]/TARGET-IQN/LUN");
    for (const emu::IscsiConfig& other : s.iscsi)
        if (other.id == c.id) return emu::own_message("--iscsi: ID " + std::to_string(c.id) + " has a bridge already");
    c.url = std::string(url);
    s.iscsi.push_back(c);
    return "";
}

// The password of a bridge whose URL names a user without one: from the
// file that XR71_ISCSI_PASSWORD_FILE names (its first line; a file that
// its group or others may read is refused), else from XR71_ISCSI_PASSWORD.
// Never from the command line, which every user can read.  "" or the reason.
std::string bridge_password(std::string* password) {
    if (const char* path = std::getenv("XR71_ISCSI_PASSWORD_FILE"); path && *path) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return std::string("XR71_ISCSI_PASSWORD_FILE: ") + path + ": " + std::strerror(errno);
        struct stat st {};
        std::string why;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "not a regular file";
        else if (st.st_mode & (S_IRWXG | S_IRWXO)) why = "others may read it; make it its owner's alone (chmod 600)";
        char buf[1025];
        const ssize_t n = why.empty() ? ::read(fd, buf, sizeof buf - 1) : 0;
        ::close(fd);
        if (why.empty() && n < 0) why = std::strerror(errno);
        if (!why.empty()) return std::string("XR71_ISCSI_PASSWORD_FILE: ") + path + ": " + why;
        std::string text(buf, static_cast<size_t>(n));
        text = text.substr(0, text.find('\n'));
        if (!text.empty() && text.back() == '\r') text.pop_back();
        *password = text;
        return "";
    }
    if (const char* p = std::getenv("XR71_ISCSI_PASSWORD")) *password = p;
    return "";
}

// Whether an iSCSI URL names a user but no password (iscsi://USER@HOST...).
bool user_without_password(std::string_view url) {
    const std::string_view rest = url.substr(std::min<size_t>(8, url.size()));
    const size_t at = rest.rfind('@');
    const size_t slash = rest.find('/');
    if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) return false;
    return rest.substr(0, at).find('%') == std::string_view::npos;
}

// A file bound: up to a PiB, more than any disk.
constexpr emu::NumberRule FILE_SIZE = emu::size_in(0, uint64_t{1} << 50);
constexpr const char* NOT_A_SIZE = "is not a size (bytes, or a number with k, M or G)";

// A row of a device's table (the disk's, the host's, the portal's), applied
// to its part of the settings.
Row disk_row(const emu::Setting<emu::DiskConfig>& row) {
    return emu::part_setting<Settings, emu::DiskConfig>(row, [](Settings& s) -> emu::DiskConfig& { return s.disk; });
}
Row host_row(const emu::Setting<emu::HostConfig>& row) {
    return emu::part_setting<Settings, emu::HostConfig>(row, [](Settings& s) -> emu::HostConfig& { return s.host; });
}
Row portal_row(const emu::Setting<emu::PortalConfig>& row) {
    return emu::part_setting<Settings, emu::PortalConfig>(row,
                                                          [](Settings& s) -> emu::PortalConfig& { return s.portal; });
}
// A bridge's knob: kept for the bridges still to come and set on those
// already given.
Row every_bridge_row(const emu::Setting<emu::IscsiConfig>& row) {
    return {row.info, [apply = row.apply](Settings& s, std::string_view v) {
                std::string why = apply(s.iscsi_defaults, v);
                if (!why.empty()) return why;
                for (emu::IscsiConfig& c : s.iscsi) apply(c, v);  // taken once, taken by each
                return why;
            }};
}

// One entry per option.  A new setting is a new entry and its procedure.
const std::vector<OptionEntry>& option_table() {
    using emu::number_setting;
    using emu::switch_setting;
    static const std::vector<OptionEntry> table = [] {
        std::vector<OptionEntry> t = {
            {Row{{"part-code", "0xNN",
                  "the chip's part code, a byte in hexadecimal (default 0x12); 0x11, 0x91 and 0xA2 are 40 MHz "
                  "parts"},
                 set_part_code}},
            {switch_setting<Settings>({"no-chip", nullptr, "leave the chip's socket empty: its ports read 0xFF"},
                                      [](Settings& s) { s.machine.chip_present = false; })},
            {switch_setting<Settings>({"fault-fifo-flags-15", nullptr,
                                       "fault: the FIFO flags report 15 when the FIFO holds 16 bytes"},
                                      [](Settings& s) { s.machine.chip.faults.fifo_full_reads_15 = true; })},
            {Row{{"fault-counter-stuck", "BIT:0|1", "fault: transfer counter bit BIT (0-15) always reads 0 or 1"},
                 set_counter_stuck}},
            {Row{{"bus", "NAME",
                  "put this machine's chip, and the devices this process emulates, on the named SCSI bus in "
                  "shared memory, where other xr71 processes with the same NAME sit too (no disk unless --disk "
                  "is given)"},
                 set_bus}},
            {switch_setting<Settings>({"disk", nullptr, "put the emulated disk on a named bus too (--bus)"},
                                      [](Settings& s) {
                                          s.disk_asked = true;
                                          s.disk.present = true;
                                      })},
        };
        for (const emu::Setting<emu::DiskConfig>& d : emu::disk_setting_table()) t.push_back({disk_row(d)});
        for (const emu::Setting<emu::HostConfig>& h : emu::host_setting_table()) t.push_back({host_row(h)});
        t.push_back({Row{{"iscsi", "[ID:]URL",
                          "put at SCSI ID (default 0, instead of the disk there) a target whose commands the "
                          "iSCSI LUN at URL (iscsi://HOST[:PORT]/TARGET-IQN/LUN) carries out; it must answer at "
                          "start"},
                         add_iscsi}});
        for (const emu::Setting<emu::IscsiConfig>& b : emu::iscsi_bridge_setting_table())
            t.push_back({every_bridge_row(b)});
        for (const emu::Setting<emu::PortalConfig>& p : emu::iscsi_portal_setting_table()) t.push_back({portal_row(p)});
        const std::vector<OptionEntry> rest = {
            {Row{{"trace", "FILE",
                  "write what a protocol analyzer on the SCSI cable shows to FILE: virtual time, phases and every "
                  "byte decoded; on a named bus (--bus) the exchanges of this copy's chip and devices, not those "
                  "between other copies"},
                 [](Settings& s, std::string_view v) { return set_file(&s.trace_file, v); }}},
            {Row{{"vcd", "FILE",
                  "write the SCSI cable's signals to FILE as a value change dump (1 ns, virtual time) for a logic "
                  "analyzer's viewer: BSY SEL ATN RST CD IO MSG REQ ACK DB0-DB7 DBP, 1 = asserted"},
                 [](Settings& s, std::string_view v) { return set_file(&s.vcd_file, v); }}},
            {number_setting<Settings>({"trace-limit", "SIZE",
                                       "stop writing the trace when it reaches SIZE bytes (k, M, G: KiB, MiB, "
                                       "GiB; 0: no limit; default 1G): it keeps the run's start, ends on a whole "
                                       "line, and one line on standard error says so"},
                                      FILE_SIZE, NOT_A_SIZE, [](Settings& s, uint64_t n) { s.trace_limit = n; })},
            {number_setting<Settings>({"vcd-limit", "SIZE",
                                       "stop writing the waveform when it reaches SIZE bytes (as --trace-limit; "
                                       "default 1G)"},
                                      FILE_SIZE, NOT_A_SIZE, [](Settings& s, uint64_t n) { s.vcd_limit = n; })},
            {Row{{"help", nullptr, "show this help and exit"}, nullptr}, 'h', Action::Help, usage_text},
            {Row{{"help-script", nullptr,
                  "show the language of the scripted host's commands (--host, --host-script) and exit"},
                 nullptr},
             0, Action::Help, script_help_text},
            {Row{{"version", nullptr, "show the version and exit"}, nullptr}, 'V', Action::Version},
        };
        t.insert(t.end(), rest.begin(), rest.end());
        return t;
    }();
    return table;
}

// Above any character code, so a long-only option cannot be mistaken for a short name or for
// getopt's ':' and '?'. The entry at index 2 gets 258.
constexpr int LONG_ONLY_BASE = 256;  // getopt values of the options without a short name

// Escaping happens here, around whatever the user typed, because run() prints the text as it
// stands.
ParsedSettings error(const std::string& text) {
    ParsedSettings r;
    r.action = Action::Error;
    r.text = "xr71: " + escape_controls(text) + "\nTry 'xr71 --help' for the options.\n";
    return r;
}

// The long options that `arg` ("--name" or "--name=value") abbreviates, when
// it is no option's full name.
std::vector<std::string> abbreviated(const std::vector<OptionEntry>& table, std::string_view arg) {
    std::vector<std::string> names;
    if (arg.substr(0, 2) != "--") return names;
    std::string_view name = arg.substr(2);
    name = name.substr(0, name.find('='));
    if (name.empty()) return names;
    for (const OptionEntry& e : table) {
        if (name == e.setting.info.name) return {};
        if (std::string_view(e.setting.info.name).substr(0, name.size()) == name) names.push_back(e.setting.info.name);
    }
    return names;
}

// Breaks `text` into lines of at most `width` columns, the lines after the
// first indented to `indent`.
std::string wrap(std::string_view text, size_t indent, size_t width) {
    std::string out;
    // Counting starts at `indent` because the caller has already filled the first line up to
    // there.
    size_t col = indent;
    while (!text.empty()) {
        size_t space = text.find(' ');
        std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        // The 1 is the space before the word. With width 79 and col 70, a word of 8 ends at 79 and
        // stays, one of 9 moves to the next line. A word too long for any line is put on one
        // whole, since at col == indent no break is made.
        if (col > indent && col + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            col = indent;
        } else if (col > indent) {
            out += ' ';
            ++col;
        }
        out += word;
        col += word.size();
    }
    return out;
}

// The texts around the option list, shared by --help and the manual page.
const char* const SUMMARY = "the SPXR71 AT board test bench, on an emulated PC/AT";
const char* const INTRO =
    "The SPXR71 AT board test bench, on an emulated PC/AT.  The options set up\n"
    "the machine; the bench's own parameters are set in its setup menu.\n";
const char* const NUMBERS =
    "A number is decimal, or hexadecimal with 0x (0xNN and NN are hexadecimal\n"
    "already).  BYTES and SIZE may end in k, M or G (KiB, MiB, GiB), TIME in ns,\n"
    "us, ms or s; a bare TIME counts what its option says.\n";
const char* const KEYS =
    "Keys come from the terminal.  When standard input is not a terminal, it is\n"
    "read as it comes as a script of keys: \"@x\" presses x during a wait,\n"
    "\"@{N}x\" after N polls, \"@@\" is a plain @, a number ends with a newline.\n";
// "Exit status: 0 after q, 1 when ..., 128+N when ended by signal N."
std::string exit_status_text() {
    std::string text = "Exit status:";
    for (const ExitStatusInfo& e : EXIT_STATUSES)
        text += std::string(" ") + e.status + " " + e.brief + (&e == std::end(EXIT_STATUSES) - 1 ? "." : ",");
    return text;
}

// An option as --help shows it: "-h, --help", "--trace=FILE".
std::string option_form(const OptionEntry& e) {
    std::string s = e.short_name ? std::string("-") + e.short_name + ", " : std::string();
    s += std::string("--") + e.setting.info.name;
    if (e.setting.info.value) s += std::string("=") + e.setting.info.value;
    return s;
}

// Text for a manual page: one line, roff's special characters escaped.
std::string roff(std::string_view text) {
    // A run of spaces and newlines is remembered in `space` and written as one blank before the
    // next character, so blanks at either end vanish: " a\n b-c " becomes "a b\-c".
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // A line that starts with a dot or an apostrophe is a request to roff; the zero-width \& in
    // front makes it text. Checking the first character is enough because the result is a single
    // line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// The words a value of `e` may be completed with ("" for none).
std::string value_words(const OptionEntry& e) {
    if (e.setting.info.words) return e.setting.info.words;
    if (!e.setting.info.value) return "";
    // "honour|always|never": each alternative that is a lower-case word.
    std::string out;
    std::string_view form = e.setting.info.value;
    while (!form.empty()) {
        const size_t bar = form.find('|');
        const std::string_view alt = form.substr(0, bar);
        bool word = !alt.empty();
        for (char c : alt) word = word && c >= 'a' && c <= 'z';
        if (word) {
            if (!out.empty()) out += ' ';
            out += alt;
        }
        form = bar == std::string_view::npos ? std::string_view() : form.substr(bar + 1);
    }
    return out;
}

}  // namespace

std::string usage_text() {
    std::string out = std::string("Usage: xr71 [options]\n") + INTRO + "\nOptions:\n";
    const size_t column = 32;
    for (const OptionEntry& e : option_table()) {
        std::string left = e.short_name ? "  " : "      ";
        left += option_form(e);
        left += left.size() + 1 < column ? std::string(column - left.size(), ' ')
                                         : std::string("\n") + std::string(column, ' ');
        out += left + wrap(e.setting.info.help, column, 79) + "\n";
    }
    out += std::string("\n") + NUMBERS + "\n" + KEYS + "\n" + wrap(exit_status_text(), 0, 79) + "\n";
    return out;
}

std::string script_help_text() {
    const emu::HostScriptReference& ref = emu::host_script_reference();
    std::string out = wrap(ref.intro, 0, 79) + "\n";
    const size_t column = 28;
    for (const emu::HostScriptSection& section : ref.sections) {
        out += "\n" + section.title + ":\n";
        for (const emu::HostScriptItem& item : section.items) {
            std::string left = "  " + item.form;
            left += left.size() + 1 < column ? std::string(column - left.size(), ' ')
                                             : std::string("\n") + std::string(column, ' ');
            out += left + wrap(item.help, column, 79) + "\n";
        }
    }
    out += "\nExamples:\n";
    for (const std::string& e : ref.examples) out += "  " + e + "\n";
    return out;
}

namespace {

// Text with `code` in backquotes, for a manual page: the code in bold.
std::string roff_code(std::string_view text) {
    std::string out;
    bool code = false;
    size_t start = 0;
    for (size_t k = 0; k <= text.size(); ++k) {
        if (k < text.size() && text[k] != '`') continue;
        std::string part = roff(text.substr(start, k - start));
        if (code) part = "\\fB" + part + "\\fR";
        // roff() drops the spaces at either end; put back the ones between words.
        if (start > 0 && text[start] == ' ') part = " " + part;
        if (k > start && k < text.size() && text[k - 1] == ' ') part += " ";
        out += part;
        code = !code;
        start = k + 1;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Lines kept as they are (.nf), each escaped.
std::string roff_lines(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        out += roff(text.substr(0, nl)) + "\n";
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return out;
}

// A tagged paragraph: the tag in bold, then the text.
std::string tagged(std::string_view tag, std::string_view text) {
    return ".TP\n\\fB" + roff(tag) + "\\fR\n" + roff_code(text) + "\n";
}

struct Key {
    const char* key;
    const char* what;
};

// The bench's menus, as it prints them.
constexpr Key MAIN_MENU[] = {
    {"a", "QTV test"},
    {"b", "display the buffer (space: next page, q: back)"},
    {"c", "DMA a CDB into the FIFO"},
    {"d", "fill the buffer counting down"},
    {"e", "execute a SCSI command (its bytes are asked for)"},
    {"f", "FIFO test"},
    {"g", "loop sync test (a key stops it)"},
    {"i", "fill the buffer counting up"},
    {"j", "fill the buffer with 00 FF alternating (the menu calls it 0C 0D)"},
    {"l", "loop on read or write (a key stops it)"},
    {"r", "read the SPXR71 registers"},
    {"R", "reset the SCSI bus and start afresh"},
    {"s", "the setup menu (every test parameter, below)"},
    {"t", "target mode: the chip answers selections (a key ends it)"},
    {"x", "transfer counter test"},
    {"4", "automatic test"},
    {"q", "quit"},
};

constexpr Key SETUP_MENU[] = {
    {"a", "select with ATN"},
    {"b", "block size (bytes per block)"},
    {"B", "block count (blocks to transfer)"},
    {"c", "check parity"},
    {"D", "DMA transfers during the data phase"},
    {"f", "fast SCSI"},
    {"F", "fast clock"},
    {"i", "the IDENTIFY message byte"},
    {"m", "My ID: the chip's own SCSI ID"},
    {"o", "synchronous offset"},
    {"p", "synchronous transfer period"},
    {"z", "clock conversion factor"},
    {"r", "timeout register value"},
    {"t", "Target ID: the ID the bench selects"},
    {"v", "detailed messages to the screen"},
    {"1", "REQ/ACK assert/deassert nibble"},
    {"q", "back to the main menu"},
};

constexpr Key KEY_SCRIPT[] = {
    {"x",
     "an ordinary character is a key that the next read takes; it never counts as a key waiting during "
     "the bench's busy waits, so a script runs through them"},
    {"@x",
     "presses x during a wait: the next poll for a key sees it (to end target mode or a loop test, or to "
     "abort a step)"},
    {"@{N}x", "presses x only after N polls found nothing, to let a loop run a while first"},
    {"@@", "a plain @"},
    {"DIGITS newline",
     "a number: its digits, then a newline (CR LF or CR alone is one newline, as a terminal "
     "gives Enter)"},
};

struct Example {
    const char* what;
    const char* lines;  // one command a line
};

constexpr Example EXAMPLES[] = {
    {"A disk whose blocks are kept in a file (made full size when new, locked while the run lasts), and the "
     "bus trace:",
     "xr71 --disk-image=disk.img --disk-capacity=20480 --trace=run.txt"},
    {"Two copies on one cable: copy A in target mode (setup: m 0, t 7; then t), copy B the initiator with the "
     "defaults (its automatic test runs against A):",
     "xr71 --bus=lab     # A: s m0 t7 q, then t\nxr71 --bus=lab     # B: 4"},
    {"A real SCSI target through an iSCSI LUN at ID 0 in place of the disk, and this bus served to iSCSI "
     "initiators on a free port of 127.0.0.1:",
     "xr71 --iscsi=iscsi://127.0.0.1:3260/iqn.2026-12.org.example:disk/1\n"
     "xr71 --iscsi-serve=0\niscsi-ls iscsi://127.0.0.1:PORT"},
    {"A waveform of a write and a read, opened in a viewer:",
     "xr71 --vcd=w.vcd     # then i 10, e 0a, e 08, q\ngtkwave w.vcd"},
    {"A scripted initiator that drives the bench in target mode, with no second copy:",
     "printf 't@{4000000}xq' | xr71 --host=6:7:'tur; write6 blocks=3; read6 blocks=3'"},
};

}  // namespace

std::string manual_page() {
    std::string out;
    out += std::string(".TH XR71 1 \"\" \"xr71 ") + XR71_VERSION + "\" \"User Commands\"\n";
    out += ".SH NAME\nxr71 \\- " + roff(SUMMARY) + "\n";
    out += ".SH SYNOPSIS\n.B xr71\n.RI [ options ]\n";
    out += ".SH DESCRIPTION\n" + roff(INTRO) + "\n.PP\n" + roff(KEYS) + "\n";
    out += ".SH OPTIONS\n";
    for (const OptionEntry& e : option_table()) {
        out += ".TP\n";
        if (e.short_name) out += std::string("\\fB\\-") + e.short_name + "\\fR, ";
        out += "\\fB\\-\\-";
        out += roff(e.setting.info.name);
        out += "\\fR";
        if (e.setting.info.value) {
            out += "=\\fI";
            out += roff(e.setting.info.value);
            out += "\\fR";
        }
        out += '\n';
        out += roff(e.setting.info.help);
        out += '\n';
    }
    out += ".PP\n" +
           roff(
               "An option's value may follow as the next word, too (--trace FILE), and a long option may be "
               "abbreviated to a prefix that no other option shares.") +
           "\n";
    out += ".PP\n" + roff(NUMBERS) + "\n";

    out += ".SH \"MENU KEYS\"\n";
    out += roff("Every choice is one key, read at once without Enter; keys are case-sensitive.  The main menu:") + "\n";
    for (const Key& k : MAIN_MENU) out += tagged(k.key, k.what);
    out += ".PP\n" +
           roff(
               "The setup menu (s) changes the bench's parameters for the run; each starts at its "
               "default:") +
           "\n";
    for (const Key& k : SETUP_MENU) out += tagged(k.key, k.what);
    out += ".PP\n" +
           roff(
               "Numbers are typed in hexadecimal or decimal as each prompt says and end with Enter; Backspace "
               "corrects them.  A key pressed while the bench waits for the chip aborts that step and shows "
               "the registers.  Ctrl-C ends the program at any time and puts the terminal back as it was; "
               "Ctrl-Z stops it, and after fg the prompt and what was typed at it show again.") +
           "\n";

    out += ".SH \"SCRIPTED INPUT\"\n";
    out += roff(
               "When standard input is not a terminal, it is read as it comes as a script of keys, and the "
               "bench's output goes to standard output (a clear screen is a form feed):") +
           "\n";
    for (const Key& k : KEY_SCRIPT) out += tagged(k.key, k.what);
    out += ".PP\n" +
           roff(
               "At the end of the script the program ends with status 3 and \"xr71: end of input\" on standard "
               "error; a pipe that stays open with nothing in it is a person who has not typed yet.  For "
               "example, printf 'i10\\nbqq' | xr71 fills the buffer from 0x10, shows its first page, leaves it "
               "and quits.") +
           "\n";

    const emu::HostScriptReference& ref = emu::host_script_reference();
    out += ".SH \"HOST SCRIPTS\"\n" + roff(ref.intro) + "\n";
    for (const emu::HostScriptSection& section : ref.sections) {
        out += ".SS \"" + roff(section.title) + "\"\n";
        for (const emu::HostScriptItem& item : section.items) out += tagged(item.form, item.help);
    }
    out += ".SS Examples\n";
    for (const std::string& e : ref.examples) out += ".PP\n.nf\n" + roff(e) + "\n.fi\n";

    out += ".SH ENVIRONMENT\n";
    out += ".TP\n\\fBXR71_ISCSI_PASSWORD_FILE\\fR\n";
    out += roff(
        "a file whose first line is the password of an iSCSI bridge whose URL names a user without one "
        "(iscsi://USER@HOST/...); a file that its group or others may read is refused");
    out += "\n.TP\n\\fBXR71_ISCSI_PASSWORD\\fR\n";
    out += roff(
        "that password, when no file is named.  A password on the command line can be read by every "
        "user in the process list");
    out += '\n';

    out += ".SH \"EXIT STATUS\"\n";
    for (const ExitStatusInfo& e : EXIT_STATUSES) out += tagged(e.status, e.when);

    out += ".SH FILES\n";
    out += tagged("/dev/shm/xr71-bus-NAME",
                  "the SCSI bus that --bus=NAME names, in shared memory (mode 0600: only your user can open it), "
                  "while any copy is on it; the last copy to leave removes it");
    out += tagged("--disk-image FILE",
                  "the disk's blocks; made full size when new, and locked for the run: a second copy on the "
                  "same image exits with status 2");
    out += tagged("--trace FILE, --vcd FILE",
                  "emptied only after every check has passed, refused when either names the image or both one "
                  "file, and bounded by --trace-limit and --vcd-limit (1 GiB each by default)");

    out += ".SH EXAMPLES\n";
    for (const Example& e : EXAMPLES)
        out += ".PP\n" + roff(e.what) + "\n.PP\n.RS\n.nf\n" + roff_lines(e.lines) + ".fi\n.RE\n";

    out += ".SH \"SEE ALSO\"\n";
    out +=
        ".BR gtkwave (1),\n.BR pulseview (1),\n.BR sigrok\\-cli (1),\n.BR iscsi\\-ls (1),\n"
        ".BR iscsi\\-inq (1),\n.BR tgtd (8);\n" +
        roff("README.md and docs/shared-bus.md in the source tree.") + "\n";
    return out;
}

std::string bash_completion() {
    std::string options, cases, files, valued;
    for (const OptionEntry& e : option_table()) {
        if (e.short_name) options += std::string(" -") + e.short_name;
        options += std::string(" --") + e.setting.info.name + (e.setting.info.value ? "=" : "");
        if (!e.setting.info.value) continue;
        valued += std::string(" --") + e.setting.info.name;
        if (std::string_view(e.setting.info.value) == "FILE") {
            files += std::string(files.empty() ? "" : "|") + "--" + e.setting.info.name;
            continue;
        }
        const std::string words = value_words(e);
        if (!words.empty())
            cases += std::string("        --") + e.setting.info.name + ") words_of=\"" + words + "\" ;;\n";
    }
    std::string out =
        "# bash completion for xr71, made from its option table (the one --help prints)\n"
        "_xr71() {\n"
        "    # The words up to the cursor as the shell will pass them: quotes and\n"
        "    # backslashes taken away, so a file name may hold spaces.\n"
        "    local line=${COMP_LINE:0:COMP_POINT} c quote= escaped= word= started=\n"
        "    local -a words=()\n"
        "    local -i i\n"
        "    for ((i = 0; i < ${#line}; i++)); do\n"
        "        c=${line:i:1}\n"
        "        if [[ -n $escaped ]]; then word+=$c; escaped=\n"
        "        elif [[ $quote == \"'\" ]]; then if [[ $c == \"'\" ]]; then quote=; else word+=$c; fi\n"
        "        elif [[ $c == '\\' ]]; then escaped=1 started=1\n"
        "        elif [[ -n $quote ]]; then if [[ $c == '\"' ]]; then quote=; else word+=$c; fi\n"
        "        elif [[ $c == \"'\" || $c == '\"' ]]; then quote=$c started=1\n"
        "        elif [[ $c == [[:space:]] ]]; then\n"
        "            [[ -n $started ]] && words+=(\"$word\")\n"
        "            word= started=\n"
        "        else word+=$c started=1\n"
        "        fi\n"
        "    done\n"
        "    local prev=\n"
        "    ((${#words[@]} > 1)) && prev=${words[${#words[@]}-1]}\n"
        "    local option= value= prefix= words_of=\n"
        "    COMPREPLY=()\n"
        "    if [[ $word == --*=* ]]; then\n"
        "        option=${word%%=*} value=${word#*=}\n"
        "        # With = among the word breaks, only the value is replaced.\n"
        "        [[ $COMP_WORDBREAKS == *=* ]] || prefix=\"$option=\"\n"
        "    elif [[ $word != -* && \" " +
        valued.substr(1) +
        " \" == *\" $prev \"* ]]; then\n"
        "        # The value as the next word: --trace FILE.\n"
        "        option=$prev value=$word\n"
        "    else\n"
        "        mapfile -t COMPREPLY < <(compgen -W \"" +
        options.substr(1) +
        "\" -- \"$word\")\n"
        "        # An option that takes a value waits for it.\n"
        "        if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]]; then\n"
        "            compopt -o nospace 2>/dev/null\n"
        "        fi\n"
        "        return 0\n"
        "    fi\n"
        "    case $option in\n";
    if (!files.empty())
        out += "    " + files +
               ")\n"
               "        # One file name a line, spaces and all; the shell quotes what it puts in.\n"
               "        compopt -o filenames 2>/dev/null\n"
               "        mapfile -t COMPREPLY < <(compgen -f -- \"$value\")\n"
               "        COMPREPLY=(\"${COMPREPLY[@]/#/$prefix}\")\n"
               "        return 0 ;;\n";
    std::string indented;
    for (size_t k = 0; k < cases.size();) {
        const size_t end = cases.find('\n', k);
        indented += cases.substr(k + 4, end - k - 4) + "\n";
        k = end + 1;
    }
    out += indented;
    out +=
        "    *) return 0 ;;\n"
        "    esac\n"
        "    mapfile -t COMPREPLY < <(compgen -P \"$prefix\" -W \"$words_of\" -- \"$value\")\n"
        "    # A word that goes on (data:) waits for more.\n"
        "    if [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *: ]]; then\n"
        "        compopt -o nospace 2>/dev/null\n"
        "    fi\n"
        "    return 0\n"
        "}\n"
        "complete -F _xr71 xr71\n";
    return out;
}

ParsedSettings parse_settings(int argc, const char* const* argv) {
    const std::vector<OptionEntry>& table = option_table();
    std::vector<option> longs;
    std::string shorts = ":";  // ':' first: a missing value is reported, not printed
    for (size_t k = 0; k < table.size(); ++k) {
        const OptionEntry& e = table[k];
        int val = e.short_name ? e.short_name : LONG_ONLY_BASE + static_cast<int>(k);
        longs.push_back({e.setting.info.name, e.setting.info.value ? required_argument : no_argument, nullptr, val});
        if (e.short_name) {
            shorts += e.short_name;
            if (e.setting.info.value) shorts += ':';
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    auto entry_of = [&](int val) -> const OptionEntry* {
        for (size_t k = 0; k < table.size(); ++k)
            if ((table[k].short_name && table[k].short_name == val) ||
                (!table[k].short_name && val == LONG_ONLY_BASE + static_cast<int>(k)))
                return &table[k];
        return nullptr;
    };

    // getopt_long reorders the pointer array it is given, never the strings.
    std::vector<char*> args;
    for (int k = 0; k < argc; ++k) args.push_back(const_cast<char*>(argv[k]));
    args.push_back(nullptr);

    ParsedSettings result;
    opterr = 0;
    optind = 0;  // start afresh (glibc)
    for (;;) {
        int longindex = -1;
        int c = getopt_long(argc, args.data(), shorts.c_str(), longs.data(), &longindex);
        if (c == -1) break;
        const char* arg = optind > 0 && optind <= argc ? args[optind - 1] : "";
        if (c == ':') {
            const OptionEntry* e = entry_of(optopt);
            if (e)
                return error(std::string("--") + e->setting.info.name + " needs a value (--" + e->setting.info.name +
                             "=" + e->setting.info.value + ")");
            return error(std::string("option '") + arg + "' needs a value");
        }
        if (c == '?') {
            const OptionEntry* e = optopt ? entry_of(optopt) : nullptr;
            if (e) return error(std::string("--") + e->setting.info.name + " takes no value");
            if (optopt && optopt < LONG_ONLY_BASE)
                return error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
            const std::vector<std::string> names = abbreviated(table, arg);
            if (names.size() > 1) {
                std::string_view given = std::string_view(arg).substr(0, std::string_view(arg).find('='));
                std::string text = "option '" + std::string(given) + "' is ambiguous: it abbreviates";
                for (size_t k = 0; k < names.size(); ++k)
                    text += (k == 0 ? " --" : k + 1 == names.size() ? " and --" : ", --") + names[k];
                return error(text);
            }
            return error(std::string("unknown option '") + arg + "'");
        }
        const OptionEntry* e = entry_of(c);
        if (!e) return error(std::string("unknown option '") + arg + "'");
        if (e->action == Action::Help) {
            result.action = Action::Help;
            result.text = e->prints();
            return result;
        }
        if (e->action == Action::Version) {
            result.action = Action::Version;
            result.text = std::string("xr71 ") + XR71_VERSION + "\n";
            return result;
        }
        std::string why;
        if (!emu::apply_setting(e->setting, result.settings, optarg ? optarg : "", &why)) return error(why);
    }
    if (optind < argc) return error(std::string("unexpected argument '") + args[optind] + "': xr71 takes only options");
    if (!result.settings.bus_name.empty() && !result.settings.disk_asked) result.settings.disk.present = false;
    Settings& ms = result.settings;
    for (const emu::IscsiConfig& c : ms.iscsi) {
        if (ms.disk.present && !ms.disk_asked && c.id == ms.disk.id)
            ms.disk.present = false;  // the bridge takes its place
        if (ms.disk.present && c.id == ms.disk.id)
            return error("--iscsi: ID " + std::to_string(c.id) + " is the disk's; give the disk another (--disk-id)");
        if (ms.host.present && c.id == ms.host.id)
            return error("--iscsi: ID " + std::to_string(c.id) + " is the scripted host's");
    }
    if (ms.portal.present) {
        const int id = ms.portal.id;
        auto clash = [&](const std::string& whose) {
            return error("--iscsi-serve-id: ID " + std::to_string(id) + " is " + whose +
                         "; give the portal another (--iscsi-serve-id)");
        };
        if (ms.machine.chip_present && id == PORTAL_CHIP_ID) return clash("the chip's");
        if (ms.disk.present && id == ms.disk.id) return clash("the disk's");
        if (ms.host.present && id == ms.host.id) return clash("the scripted host's");
        for (const emu::IscsiConfig& c : ms.iscsi)
            if (id == c.id) return clash("an iSCSI bridge's");
    }
    // The chip answers as its own ID: a device there would never be reached.
    if (ms.machine.chip_present && ms.bus_name.empty()) {
        const std::string own = std::to_string(PORTAL_CHIP_ID);
        const std::string why =
            " is the chip's own (the bench's My ID, " + own + "): the chip would answer its selections, never the ";
        if (ms.disk.present && ms.disk.id == PORTAL_CHIP_ID)
            return error("--disk-id: ID " + own + why + "disk; give the disk another ID");
        for (const emu::IscsiConfig& c : ms.iscsi)
            if (c.id == PORTAL_CHIP_ID) return error("--iscsi: ID " + own + why + "bridge; give it another ID");
    }
    for (emu::IscsiConfig& c : ms.iscsi) {
        if (!user_without_password(c.url)) continue;
        const std::string why = bridge_password(&c.password);
        if (!why.empty()) return error("--iscsi: " + why);
    }
    const Settings& s = result.settings;
    // (Other names of one file are found as the files are opened; /dev/null
    // may take both.)
    if (!s.vcd_file.empty() && s.vcd_file == s.trace_file && s.vcd_file != "/dev/null")
        return error("--vcd: '" + s.vcd_file + "' is the --trace file too; give each its own file");
    if (s.host.present && s.disk.present && s.host.id == s.disk.id)
        return error("--host-id: ID " + std::to_string(s.host.id) +
                     " is the disk's; give the host or the disk (--disk-id) another ID, or use --no-disk");
    return result;
}

}  // namespace app
