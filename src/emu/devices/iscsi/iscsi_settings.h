// iscsi_settings.h - the iSCSI bridge's and the portal's machine settings,
// as long options (setting_table.h).
//
// The bridge's rows set one bridge's knobs; the program applies them to
// every bridge of its command line, given before or after.  Which bridges
// there are (--iscsi=[ID:]URL) is the program's.
#ifndef EMU_ISCSI_SETTINGS_H
#define EMU_ISCSI_SETTINGS_H

#include "emu/devices/iscsi/iscsi_bridge.h"
#include "emu/devices/iscsi/iscsi_portal.h"
#include "emu/core/setting_table.h"

namespace emu {

const SettingTable<IscsiConfig>& iscsi_bridge_setting_table();
const SettingTable<PortalConfig>& iscsi_portal_setting_table();

}  // namespace emu

#endif
