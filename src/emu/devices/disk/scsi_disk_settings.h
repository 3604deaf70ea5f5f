// scsi_disk_settings.h - the disk's machine settings, as long options.
//
// Every setting is one row of disk_setting_table() (setting_table.h); the
// program's option table takes each --disk-... row from it.
#ifndef EMU_SCSI_DISK_SETTINGS_H
#define EMU_SCSI_DISK_SETTINGS_H

#include <string>
#include <string_view>

#include "emu/core/setting_table.h"
#include "emu/devices/disk/scsi_disk.h"

namespace emu {

const SettingTable<DiskConfig>& disk_setting_table();

// Applies `--name=value` (name with or without the leading "--"; value empty
// for a switch).  On a bad name or value: false, `config` unchanged, and
// *error (when given) says why, naming the option.
bool apply_disk_setting(DiskConfig& config, std::string_view name, std::string_view value, std::string* error);

}  // namespace emu

#endif
