// settings.h - the emulated machine's settings, from the command line.
//
// The bench itself reads no command line; these options set up the machine
// it runs on, as a PC's setup would.  Each option is one entry of the table
// in settings.cpp: its name, the form of its value, a line of help and the
// procedure that applies it.
#ifndef APP_SETTINGS_H
#define APP_SETTINGS_H

#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "emu/machine.h"
#include "emu/devices/disk/scsi_disk.h"
#include "emu/devices/host/scsi_host_script.h"
#include "emu/devices/iscsi/iscsi_bridge.h"
#include "emu/devices/iscsi/iscsi_portal.h"

namespace app {

struct Settings {
    emu::MachineConfig machine;
    emu::DiskConfig disk;                 // the disk on the bus (ID 0 unless set otherwise)
    emu::HostConfig host;                 // the scripted host initiator, when present
    std::vector<emu::IscsiConfig> iscsi;  // the iSCSI bridges, one per --iscsi
    emu::IscsiConfig iscsi_defaults;      // the --iscsi-... knobs, for bridges still to come
    emu::PortalConfig portal;             // the iSCSI portal, when present (--iscsi-serve)
    std::string trace_file;               // the bus trace goes here; empty: no trace
    std::string vcd_file;                 // the cable's signals as a value change dump; empty: none
    // The most bytes each file grows to (0: no bound); then it stops, as a
    // capture buffer does.
    static constexpr uint64_t DEFAULT_FILE_LIMIT = uint64_t{1} << 30;
    uint64_t trace_limit = DEFAULT_FILE_LIMIT;
    uint64_t vcd_limit = DEFAULT_FILE_LIMIT;
    std::string bus_name;     // a named bus in shared memory; empty: a bus of this machine's own
    bool disk_asked = false;  // --disk: the disk also on a named bus
};

// The SCSI ID the bench gives the chip (its own ID as initiator and target).
constexpr int PORTAL_CHIP_ID = 7;

struct ParsedSettings {
    enum class Action {
        Run,      // start the machine with `settings`
        Help,     // print `text` (the usage) on standard output, exit 0
        Version,  // print `text` on standard output, exit 0
        Error,    // print `text` on standard error, exit with the bad-setting status
    };
    Action action = Action::Run;
    Settings settings;
    std::string text;
};

// Parses the options of `xr71 [options]`; argv[0] is the program.  argv is
// not changed.
ParsedSettings parse_settings(int argc, const char* const* argv);

// A message that repeats what the user typed shows its control characters
// as \xHH, as the console's echo does.
using platform::escape_controls;

// The usage text that --help prints.
std::string usage_text();
// The scripted host's language, as --help-script prints it: made from the
// tables its parser reads (emu::host_script_reference()).
std::string script_help_text();
// The manual page (roff, man(7)) and the bash completion script, made from
// the same option table as the usage text.
std::string manual_page();
std::string bash_completion();

}  // namespace app

#endif
