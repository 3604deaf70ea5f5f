#include "emu/devices/iscsi/iscsi_settings.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "emu/core/setting_number.h"

namespace emu {

namespace {

constexpr uint64_t MS = 1'000'000;  // in nanoseconds

// --iscsi-serve=[ADDR:]PORT: the portal's address (127.0.0.1 unless given)
// and port (0: a free one).  An IPv6 address goes in brackets.
std::string set_serve(PortalConfig& p, std::string_view v) {
    const char* const bad = "is not [ADDRESS:]PORT (a port from 0 to 65535)";
    std::string_view address = "127.0.0.1", port = v;
    if (!v.empty() && v[0] == '[') {
        const size_t close = v.find(']');
        if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') return bad;
        address = v.substr(1, close - 1);
        port = v.substr(close + 2);
    } else if (const size_t colon = v.rfind(':'); colon != std::string_view::npos) {
        address = v.substr(0, colon);
        port = v.substr(colon + 1);
    }
    auto n = setting_value(port, count_in(0, 65535));
    if (!n || address.empty()) return bad;
    p.present = true;
    p.address = std::string(address);
    p.port = static_cast<int>(*n);
    return "";
}

}  // namespace

const SettingTable<IscsiConfig>& iscsi_bridge_setting_table() {
    static const SettingTable<IscsiConfig> table = {
        number_setting<IscsiConfig>(
            {"iscsi-timeout", "TIME",
             "how long an iSCSI bridge waits for its LUN before it takes the connection as lost, 1ms-600s in "
             "whole milliseconds, in ns, us, ms or s; a bare number counts milliseconds (default 5s)"},
            time_in(1 * MS, 600'000 * MS, MS, MS),
            "is not a time from 1ms to 600s in whole milliseconds (ns, us, ms or s; a bare number counts "
            "milliseconds)",
            [](IscsiConfig& c, uint64_t ns) { c.timeout_ms = static_cast<int>(ns / MS); }),
        number_setting<IscsiConfig>(
            {"iscsi-min-period", "FACTOR",
             "the shortest synchronous period an iSCSI bridge agrees to, as an SDTR period factor (x 4 ns), "
             "12-255 (default 25)"},
            count_in(12, 255), "is not a number from 12 to 255",
            [](IscsiConfig& c, uint64_t n) { c.sdtr.min_period_factor = static_cast<uint8_t>(n); }),
        number_setting<IscsiConfig>(
            {"iscsi-max-offset", "N",
             "the largest synchronous offset an iSCSI bridge agrees to, 0-15 (0: asynchronous only; default 15)"},
            count_in(0, 15), "is not a number from 0 to 15",
            [](IscsiConfig& c, uint64_t n) { c.sdtr.max_offset = static_cast<uint8_t>(n); }),
    };
    return table;
}

const SettingTable<PortalConfig>& iscsi_portal_setting_table() {
    static const SettingTable<PortalConfig> table = {
        Setting<PortalConfig>{
            {"iscsi-serve", "[ADDR:]PORT",
             "serve the targets on the bus to iSCSI initiators: listen on ADDR (default 127.0.0.1) at PORT "
             "(0-65535; 0: a free one, named on standard error); each SCSI ID is the target "
             "iqn.2027-01.org.xr71:BUS.idN (BUS: the --bus name, or local), LUN k its IDENTIFY k"},
            set_serve},
        number_setting<PortalConfig>({"iscsi-serve-id", "N",
                                      "the SCSI ID of the portal's host adapter on the bus, 0-7 (default 6); it "
                                      "must not be the chip's (7), the disk's, a bridge's or the scripted host's"},
                                     count_in(0, 7), "is not a SCSI ID from 0 to 7",
                                     [](PortalConfig& p, uint64_t n) { p.id = static_cast<uint8_t>(n); }),
        Setting<PortalConfig>{{"iscsi-serve-chap", "FILE",
                               "ask initiators of the portal for one-way CHAP with the user and secret in FILE "
                               "(\"USER SECRET\"; a file that only its owner may read)"},
                              [](PortalConfig& p, std::string_view v) -> std::string {
                                  if (v.empty()) return "is not a file name";
                                  p.chap_file = std::string(v);
                                  return "";
                              }},
    };
    return table;
}

}  // namespace emu
