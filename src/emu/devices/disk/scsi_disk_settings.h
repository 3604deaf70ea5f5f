// scsi_disk_settings.h - the disk's machine settings, as long options.
//
// Every setting is one row of disk_setting_table(): the option's name
// (without the leading "--"), the form of its value (nullptr: it takes
// none) and a line of help.  apply_disk_setting() applies one of them to a
// DiskConfig; the program's option table hands each --disk-... option to it.
#ifndef EMU_SCSI_DISK_SETTINGS_H
#define EMU_SCSI_DISK_SETTINGS_H

#include <string>
#include <string_view>
#include <vector>

#include "emu/devices/disk/scsi_disk.h"

namespace emu {

struct DiskSettingInfo {
    const char* name;   // e.g. "disk-id"
    const char* value;  // e.g. "N", or nullptr for a switch without a value
    const char* help;
    // The words a value may start with, for the shell's completion, when the
    // form above does not list them itself ("a|b|c" does); space-separated.
    const char* words = nullptr;
};

const std::vector<DiskSettingInfo>& disk_setting_table();

// Applies `--name=value` (name with or without the leading "--"; value empty
// for a switch).  On a bad name or value: false, `config` unchanged, and
// *error (when given) says why, naming the option.
bool apply_disk_setting(DiskConfig& config, std::string_view name, std::string_view value, std::string* error);

}  // namespace emu

#endif
