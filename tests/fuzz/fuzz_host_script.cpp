// Fuzz target: the scripted host's language.  Any text either parses into
// commands whose numbers are in their ranges, or is refused with one message
// that names the place ("fuzz:LINE:COLUMN: ...") and leaves the list as it
// was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emu/devices/host/scsi_host_script.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<emu::HostCommand> commands(1);
    commands[0].text = "before";
    std::string error;
    if (!emu::parse_host_script(text, "fuzz", &commands, &error)) {
        check(commands.size() == 1 && commands[0].text == "before");
        check(error.compare(0, 5, "fuzz:") == 0);
        check(error.find('\n') == std::string::npos);
        return 0;
    }
    check(error.empty());
    for (const emu::HostCommand& c : commands) {
        check(c.line >= 1 && c.column >= 1);
        check(c.text.size() <= text.size());
        const bool six = c.op == emu::HostOp::read6 || c.op == emu::HostOp::write6;
        const bool ten = c.op == emu::HostOp::read10 || c.op == emu::HostOp::write10;
        if (six) check(c.blocks >= 1 && c.blocks <= 256 && c.lba <= 0x1FFFFF);
        if (ten) check(c.blocks <= 65535);
    }
    // The same text through the option that takes it.
    emu::HostConfig config;
    std::string why;
    check(emu::apply_host_setting(config, "host", text, &why) || !why.empty());
    return 0;
}
