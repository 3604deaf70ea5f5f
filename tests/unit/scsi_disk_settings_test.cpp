// The disk's machine settings: every option reaches its field, bad values
// are refused with a message naming the option, and nothing changes then.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "emu/devices/disk/scsi_disk_settings.h"

namespace emu {
namespace {

// One accepted setting: the option, its text value and a check on the resulting configuration.
// Options that take no value have an empty string here.
struct Good {
    const char* name;
    const char* value;
    std::function<bool(const DiskConfig&)> holds;
};

TEST(DiskSettings, EveryOptionSetsItsField) {
    const std::vector<Good> cases = {
        {"no-disk", "", [](const DiskConfig& c) { return !c.present; }},
        {"disk-id", "6", [](const DiskConfig& c) { return c.id == 6; }},
        {"disk-block-size", "4096", [](const DiskConfig& c) { return c.block_size == 4096; }},
        {"disk-block-size", "65536", [](const DiskConfig& c) { return c.block_size == 65536; }},
        {"disk-capacity", "4294967296", [](const DiskConfig& c) { return c.capacity == 0x100000000ull; }},
        {"disk-capacity", "0x1000", [](const DiskConfig& c) { return c.capacity == 0x1000; }},
        {"disk-image", "/tmp/a b.img", [](const DiskConfig& c) { return c.image_path == "/tmp/a b.img"; }},
        {"disk-sdtr-min-period", "50", [](const DiskConfig& c) { return c.sdtr.min_period_factor == 50; }},
        {"disk-sdtr-max-offset", "0", [](const DiskConfig& c) { return c.sdtr.max_offset == 0; }},
        {"disk-sdtr-reject", "all", [](const DiskConfig& c) { return c.faults.sdtr_reject_all; }},
        {"disk-sdtr-reject", "50",
         [](const DiskConfig& c) { return !c.faults.sdtr_reject_all && c.faults.sdtr_reject_below == 50; }},
        {"disk-sdtr-answer-offset", "17", [](const DiskConfig& c) { return c.faults.sdtr_answer_offset == 17; }},
        {"disk-sdtr-answer-period", "24", [](const DiskConfig& c) { return c.faults.sdtr_answer_period == 24; }},
        {"disk-disconnect", "never", [](const DiskConfig& c) { return c.disconnect == DisconnectPolicy::never; }},
        {"disk-disconnect", "always", [](const DiskConfig& c) { return c.disconnect == DisconnectPolicy::always; }},
        {"disk-disconnect", "honor", [](const DiskConfig& c) { return c.disconnect == DisconnectPolicy::honour; }},
        {"disk-reselect-delay", "2000000", [](const DiskConfig& c) { return c.reselect_delay == 2'000'000'000; }},
        {"disk-unit-attention", "", [](const DiskConfig& c) { return c.faults.unit_attention; }},
        {"disk-check-condition", "08:3/11/00",
         [](const DiskConfig& c) {
             return c.faults.forced_checks.size() == 1 && c.faults.forced_checks[0].opcode == 0x08 &&
                    c.faults.forced_checks[0].key == 3 && c.faults.forced_checks[0].asc == 0x11 &&
                    c.faults.forced_checks[0].ascq == 0;
         }},
        {"disk-check-condition", "0x2a:B/47/0",
         [](const DiskConfig& c) {
             return c.faults.forced_checks.size() == 1 && c.faults.forced_checks[0].opcode == 0x2A &&
                    c.faults.forced_checks[0].key == 0xB && c.faults.forced_checks[0].asc == 0x47;
         }},
        {"disk-sense-length", "4", [](const DiskConfig& c) { return c.faults.sense_length == 4; }},
        {"disk-parity-error", "data:100",
         [](const DiskConfig& c) {
             return c.faults.parity_phase == ParityPhase::data_in && c.faults.parity_index == 100;
         }},
        {"disk-parity-error", "message:0",
         [](const DiskConfig& c) {
             return c.faults.parity_phase == ParityPhase::message_in && c.faults.parity_index == 0;
         }},
        {"disk-skip-data", "", [](const DiskConfig& c) { return c.faults.skip_data; }},
        {"disk-message-before-data", "03", [](const DiskConfig& c) { return c.faults.message_before_data == 3; }},
        {"disk-message-before-data", "0x00", [](const DiskConfig& c) { return c.faults.message_before_data == 0; }},
        {"disk-extra-status-byte", "", [](const DiskConfig& c) { return c.faults.extra_status_byte; }},
        {"disk-no-command-after-sdtr", "", [](const DiskConfig& c) { return c.faults.no_command_after_sdtr; }},
        {"disk-command-after-identify", "", [](const DiskConfig& c) { return c.faults.command_after_identify; }},
        {"disk-message-before-status", "03", [](const DiskConfig& c) { return c.faults.message_before_status == 3; }},
        {"disk-sdtr-no-answer", "command",
         [](const DiskConfig& c) { return c.faults.sdtr_no_answer == SdtrNoAnswer::command; }},
        {"disk-sdtr-no-answer", "reject-early",
         [](const DiskConfig& c) { return c.faults.sdtr_no_answer == SdtrNoAnswer::reject_early; }},
        {"disk-sdtr-no-answer", "again",
         [](const DiskConfig& c) { return c.faults.sdtr_no_answer == SdtrNoAnswer::again; }},
        {"disk-corrupt-read", "1535:ff",
         [](const DiskConfig& c) {
             return c.faults.corrupt_read && c.faults.corrupt_offset == 1535 && c.faults.corrupt_xor == 0xFF;
         }},
        {"disk-hang", "reselect", [](const DiskConfig& c) { return c.faults.hang == DiskHang::reselect; }},
        {"--disk-hang", "data", [](const DiskConfig& c) { return c.faults.hang == DiskHang::data; }},
    };
    for (const Good& g : cases) {
        SCOPED_TRACE(std::string(g.name) + "=" + g.value);
        DiskConfig c;
        std::string err;
        EXPECT_TRUE(apply_disk_setting(c, g.name, g.value, &err)) << err;
        EXPECT_TRUE(g.holds(c));
    }
}

TEST(DiskSettings, BadValuesAreRefusedNamingTheOptionAndChangeNothing) {
    struct Bad {
        const char* name;
        const char* value;
        const char* says;
    };
    const std::vector<Bad> cases = {
        {"disk-id", "8", "--disk-id: '8' is not a bus ID from 0 to 7"},
        {"disk-id", "-1", "--disk-id: '-1'"},
        {"disk-id", "", "--disk-id: ''"},
        {"disk-block-size", "0", "--disk-block-size: '0'"},
        {"disk-block-size", "65537", "--disk-block-size: '65537'"},
        {"disk-capacity", "4294967297", "--disk-capacity: '4294967297'"},
        {"disk-capacity", "99999999999999999999999", "--disk-capacity: "},
        {"disk-capacity", "12k", "--disk-capacity: '12k'"},
        {"disk-image", "", "--disk-image: ''"},
        {"disk-sdtr-min-period", "256", "--disk-sdtr-min-period: '256'"},
        {"disk-sdtr-reject", "some", "--disk-sdtr-reject: 'some'"},
        {"disk-disconnect", "sometimes", "--disk-disconnect: 'sometimes' is not honour, always or never"},
        {"disk-reselect-delay", "199", "--disk-reselect-delay: '199'"},
        {"disk-check-condition", "08:3/11", "--disk-check-condition: '08:3/11'"},
        {"disk-check-condition", "08:10/11/00", "--disk-check-condition: '08:10/11/00'"},
        {"disk-sense-length", "0", "--disk-sense-length: '0'"},
        {"disk-parity-error", "command:1", "--disk-parity-error: 'command:1'"},
        {"disk-parity-error", "data:", "--disk-parity-error: 'data:'"},
        {"disk-message-before-data", "100", "--disk-message-before-data: '100'"},
        {"disk-message-before-status", "1FF", "--disk-message-before-status: '1FF'"},
        {"disk-sdtr-no-answer", "reject", "--disk-sdtr-no-answer: 'reject' is not command, reject-early or again"},
        {"disk-command-after-identify", "y", "--disk-command-after-identify takes no value"},
        {"disk-corrupt-read", "10:00", "--disk-corrupt-read: '10:00'"},
        {"disk-hang", "forever", "--disk-hang: 'forever'"},
        {"no-disk", "yes", "--no-disk takes no value"},
        {"disk-colour", "red", "--disk-colour: not a disk setting"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(std::string(b.name) + "=" + b.value);
        DiskConfig c;
        c.id = 3;
        std::string err;
        EXPECT_FALSE(apply_disk_setting(c, b.name, b.value, &err));
        EXPECT_EQ(err.rfind(b.says, 0), 0u) << err;
        EXPECT_EQ(c.id, 3);
        EXPECT_TRUE(c.present);
        EXPECT_TRUE(c.image_path.empty());
    }
}

TEST(DiskSettings, CheckConditionsAddUpPerOpcodeToEight) {
    DiskConfig c;
    std::string err;
    ASSERT_TRUE(apply_disk_setting(c, "disk-check-condition", "08:3/11/00", &err));
    // A second entry for the same opcode takes the place of the first, so the list stays at one
    // and now holds key 4.
    ASSERT_TRUE(apply_disk_setting(c, "disk-check-condition", "08:4/44/00", &err));  // replaces
    ASSERT_EQ(c.faults.forced_checks.size(), 1u);
    EXPECT_EQ(c.faults.forced_checks[0].key, 4);
    // Opcodes 1 to 7 join 08 to make eight entries. Single digits read the same in hex and
    // decimal, so to_string() is enough.
    for (int op = 1; op < 8; ++op)
        ASSERT_TRUE(apply_disk_setting(c, "disk-check-condition", std::to_string(op) + ":5/20/00", &err));
    // A ninth opcode is refused and the eight entries stay as they were.
    EXPECT_FALSE(apply_disk_setting(c, "disk-check-condition", "0a:5/20/00", &err));
    EXPECT_EQ(c.faults.forced_checks.size(), 8u);
}

TEST(DiskSettings, TableNamesAreUniqueAndEveryOneIsAccepted) {
    std::set<std::string> names;
    for (const Setting<DiskConfig>& row : disk_setting_table()) {
        const SettingInfo& s = row.info;
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(names.insert(s.name).second);
        EXPECT_TRUE(std::string(s.name).rfind("disk-", 0) == 0 || std::string(s.name) == "no-disk");
        EXPECT_GT(std::string(s.help).size(), 10u);
        std::string err;
        DiskConfig c;
        apply_disk_setting(c, s.name, s.value ? "x" : "", &err);
        EXPECT_EQ(err.find("not a disk setting"), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace emu
