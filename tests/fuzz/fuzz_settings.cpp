// Fuzz target: the option parser.  The input is a command line, its words
// split at NUL bytes.  Whatever it holds, the parser answers with a run, the
// help, the version or one error line; a message never carries a control
// character of the user's (it is escaped), and the settings of a run stay in
// their ranges.  (--host-script reads a file: it is left out.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// An option that getopt_long would take for --host-script (any unambiguous
// abbreviation of it).
bool names_a_file_to_read(std::string_view word) {
    if (word.substr(0, 2) != "--") return false;
    std::string_view name = word.substr(2);
    name = name.substr(0, name.find('='));
    return name.size() >= 6 && std::string_view("host-script").substr(0, name.size()) == name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"xr71"};
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && words.size() < 64) {
        const size_t nul = rest.find('\0');
        std::string word(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        if (names_a_file_to_read(word)) continue;
        words.push_back(std::move(word));
    }
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);

    const app::ParsedSettings parsed = app::parse_settings(static_cast<int>(words.size()), argv.data());
    using Action = app::ParsedSettings::Action;
    switch (parsed.action) {
    case Action::Error: {
        check(!parsed.text.empty() && parsed.text.back() == '\n');
        check(parsed.text.compare(0, 6, "xr71: ") == 0);
        for (unsigned char c : parsed.text) check(c >= 0x20 || c == '\n' || c == '\t');
        check(parsed.text.find('\x7f') == std::string::npos);
        break;
    }
    case Action::Help:
    case Action::Version: check(!parsed.text.empty()); break;
    case Action::Run: {
        const app::Settings& s = parsed.settings;
        check(s.disk.id <= 7);
        check(s.disk.block_size >= 1 && s.disk.block_size <= 65536);
        check(s.disk.capacity <= (uint64_t{1} << 32));  // 0: the default, or the image's size
        check(s.host.id <= 7 && s.host.target <= 7);
        for (const emu::IscsiConfig& c : s.iscsi) check(c.id <= 7 && c.timeout_ms >= 1);
        check(s.trace_file.find('\0') == std::string::npos);
        break;
    }
    }
    return 0;
}
