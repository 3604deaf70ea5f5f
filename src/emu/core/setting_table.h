// setting_table.h - a table of long options that set up one part of the
// machine (the disk, the scripted host, the program's own).
//
// Each row is an option's name (without the leading "--"), the form of its
// value (nullptr: a switch that takes none), a line of help, and how it is
// applied.  The help, the README, the manual page and the shell's
// completion are made from the rows; apply_setting() applies one, and every
// refusal reads the same: "--NAME: 'VALUE' is not ...".
#ifndef EMU_SETTING_TABLE_H
#define EMU_SETTING_TABLE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu/core/setting_number.h"

namespace emu {

struct SettingInfo {
    const char* name;   // e.g. "disk-id"
    const char* value;  // e.g. "N", or nullptr for a switch without a value
    const char* help;
    // The words a value may start with, for the shell's completion, when the
    // form above does not list them itself ("a|b|c" does); space-separated.
    const char* words = nullptr;
};

// A value as a message shows it: control characters as \xHH, and no more
// than 40 characters of it.
inline std::string shown_value(std::string_view v) {
    std::string out;
    for (char c : v.substr(0, 40)) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    if (v.size() > 40) out += "...";
    return out;
}

// The one form of a refused value: "--NAME: 'VALUE' WHY".
inline std::string refused_setting(std::string_view name, std::string_view value, std::string_view why) {
    return "--" + std::string(name) + ": '" + shown_value(value) + "' " + std::string(why);
}

// What an apply gives back when the refusal is a message of its own (a
// script's line and column, a file that cannot be read), not a reason to
// put after the value.
inline std::string own_message(std::string text) { return '\n' + std::move(text); }

template <typename Config>
struct Setting {
    SettingInfo info;
    // Applies a value: "" when taken, else why not ("is not a bus ID from 0
    // to 7"), or an own_message().
    std::function<std::string(Config&, std::string_view)> apply;
};

template <typename Config>
using SettingTable = std::vector<Setting<Config>>;

// A switch: takes no value.
template <typename Config>
Setting<Config> switch_setting(SettingInfo info, void (*set)(Config&)) {
    return {info, [set](Config& c, std::string_view) {
                set(c);
                return std::string();
            }};
}

// A number that `rule` reads (a count, a size or a time) and `why` refuses.
template <typename Config>
Setting<Config> number_setting(SettingInfo info, NumberRule rule, const char* why, void (*set)(Config&, uint64_t)) {
    return {info, [rule, why, set](Config& c, std::string_view v) {
                auto n = setting_value(v, rule);
                if (!n) return std::string(why);
                set(c, *n);
                return std::string();
            }};
}

// A row of a part's table, applied to that part of a larger whole.
template <typename Whole, typename Part>
Setting<Whole> part_setting(const Setting<Part>& row, Part& (*part)(Whole&)) {
    return {row.info, [apply = row.apply, part](Whole& w, std::string_view v) { return apply(part(w), v); }};
}

// Applies `row` with `value` (empty for a switch).  On a refusal: false,
// `config` unchanged, and *error (when given) says why, naming the option.
template <typename Config>
bool apply_setting(const Setting<Config>& row, Config& config, std::string_view value, std::string* error) {
    const std::string option = std::string("--") + row.info.name;
    if (!row.info.value && !value.empty()) {
        if (error) *error = option + " takes no value";
        return false;
    }
    Config changed = config;
    const std::string why = row.apply(changed, value);
    if (!why.empty()) {
        if (error) *error = why[0] == '\n' ? why.substr(1) : refused_setting(row.info.name, value, why);
        return false;
    }
    config = std::move(changed);
    return true;
}

// Applies `--name=value` from `table` (name with or without the leading
// "--"); `what` names the table's part in the message for a name it does
// not hold ("--disk-colour: not a disk setting").
template <typename Config>
bool apply_setting(const SettingTable<Config>& table, const char* what, Config& config, std::string_view name,
                   std::string_view value, std::string* error) {
    if (name.substr(0, 2) == "--") name.remove_prefix(2);
    for (const Setting<Config>& row : table)
        if (name == row.info.name) return apply_setting(row, config, value, error);
    if (error) *error = "--" + shown_value(name) + ": not a " + what + " setting";
    return false;
}

}  // namespace emu

#endif
