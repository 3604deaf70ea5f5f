// Machine settings from the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/program.h"
#include "app/settings.h"
#include "emu/devices/disk/scsi_disk_settings.h"

namespace {

using app::ParsedSettings;
using Action = ParsedSettings::Action;

// Feeds argument lists to the command-line parser and checks the settings or the message that come
// back. parse() puts the program name in front, as a real argv has it, and the tests look first at
// the action (run, help, version or error) and then at the settings or the text. Two tables drive
// the parameterized tests for accepted and rejected lists, and the single tests cover what a table
// row can't express, such as repeated parses or an untouched argv. The pointers in argv point into
// args, so they hold only until parse() returns.
ParsedSettings parse(std::vector<std::string> args) {
    std::vector<const char*> argv{"xr71"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    return app::parse_settings(static_cast<int>(argv.size()), argv.data());
}

// An argument list and the whole chip setup it must give. Each row states all five results, so an
// option that changes something besides its own setting fails too. The row without arguments fixes
// the defaults: chip present, part code 0x12, no faults.
struct Accepted {
    std::vector<std::string> args;
    bool chip_present;
    uint8_t part_code;
    bool fifo_15;
    // Counter bit from 0 to 15, or -1 when none is stuck; stuck_at is the level it is stuck at and
    // is false in the rows with -1.
    int stuck_bit;
    bool stuck_at;
};

class AcceptedSettings : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedSettings, SetTheMachine) {
    const Accepted& c = GetParam();
    ParsedSettings r = parse(c.args);
    // Stops here on a rejected list, since the settings mean nothing then, and prints the parser's
    // message.
    ASSERT_EQ(r.action, Action::Run) << r.text;
    const emu::MachineConfig& m = r.settings.machine;
    EXPECT_EQ(m.chip_present, c.chip_present);
    EXPECT_EQ(m.chip.part_code, c.part_code);
    EXPECT_EQ(m.chip.faults.fifo_full_reads_15, c.fifo_15);
    EXPECT_EQ(m.chip.faults.counter_stuck_bit, c.stuck_bit);
    EXPECT_EQ(m.chip.faults.counter_stuck_at, c.stuck_at);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedSettings,
    ::testing::Values(
        Accepted{{}, true, 0x12, false, -1, false}, Accepted{{"--part-code=0x11"}, true, 0x11, false, -1, false},
        Accepted{{"--part-code=A2"}, true, 0xA2, false, -1, false},
        Accepted{{"--part-code", "0XfF"}, true, 0xFF, false, -1, false},
        Accepted{{"--part-code=0x0000"}, true, 0x00, false, -1, false},
        Accepted{{"--part-code=0x91", "--part-code=0x12"}, true, 0x12, false, -1, false},  // the last one counts
        Accepted{{"--no-chip"}, false, 0x12, false, -1, false},
        Accepted{{"--fault-fifo-flags-15"}, true, 0x12, true, -1, false},
        Accepted{{"--fault-counter-stuck=0:1"}, true, 0x12, false, 0, true},
        Accepted{{"--fault-counter-stuck=7:1", "--fault-counter-stuck=7:1"}, true, 0x12, false, 7, true},  // the same
        Accepted{{"--fault-counter-stuck=15:0", "--no-chip", "--part-code=0x91"}, false, 0x91, false, 15, false}));

struct Rejected {
    std::vector<std::string> args;
    std::string first_line;  // the message's first line on standard error
};

class RejectedSettings : public ::testing::TestWithParam<Rejected> {};

TEST_P(RejectedSettings, NameTheOptionAndStartNothing) {
    const Rejected& c = GetParam();
    ParsedSettings r = parse(c.args);
    ASSERT_EQ(r.action, Action::Error);
    // Compares everything up to the first newline exactly; without a newline, find() gives npos
    // and substr() takes the whole text.
    EXPECT_EQ(r.text.substr(0, r.text.find('\n')), c.first_line);
    EXPECT_NE(r.text.find("xr71 --help"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectedSettings,
    ::testing::Values(
        Rejected{{"--part-code=0x1G"}, "xr71: --part-code: '0x1G' is not a byte in hexadecimal"},
        Rejected{{"--part-code=0x100"}, "xr71: --part-code: '0x100' is not a byte in hexadecimal"},
        Rejected{{"--part-code=0x"}, "xr71: --part-code: '0x' is not a byte in hexadecimal"},
        Rejected{{"--part-code="}, "xr71: --part-code: '' is not a byte in hexadecimal"},
        Rejected{{"--part-code=-1"}, "xr71: --part-code: '-1' is not a byte in hexadecimal"},
        Rejected{{"--part-code"}, "xr71: --part-code needs a value (--part-code=0xNN)"},
        // One stuck bit: a second one is not taken in the first one's place.
        Rejected{{"--fault-counter-stuck=3:1", "--fault-counter-stuck=5:0"},
                 "xr71: --fault-counter-stuck: '5:0' follows '3:1': the transfer counter has one "
                 "stuck bit; give the option once"},
        Rejected{{"--fault-counter-stuck=3:1", "--fault-counter-stuck=3:0"},
                 "xr71: --fault-counter-stuck: '3:0' follows '3:1': the transfer counter has one "
                 "stuck bit; give the option once"},
        Rejected{{"--fault-counter-stuck=16:1"},
                 "xr71: --fault-counter-stuck: '16:1' is not BIT:0 or BIT:1 with BIT from 0 to 15"},
        Rejected{{"--fault-counter-stuck=3:2"},
                 "xr71: --fault-counter-stuck: '3:2' is not BIT:0 or BIT:1 with BIT from 0 to 15"},
        Rejected{{"--fault-counter-stuck=3"},
                 "xr71: --fault-counter-stuck: '3' is not BIT:0 or BIT:1 with BIT from 0 to 15"},
        Rejected{{"--fault-counter-stuck=:1"},
                 "xr71: --fault-counter-stuck: ':1' is not BIT:0 or BIT:1 with BIT from 0 to 15"},
        Rejected{{"--fault-counter-stuck=3:11"},
                 "xr71: --fault-counter-stuck: '3:11' is not BIT:0 or BIT:1 with BIT from 0 to 15"},
        Rejected{{"--no-chip=yes"}, "xr71: --no-chip takes no value"},
        Rejected{{"--frobnicate"}, "xr71: unknown option '--frobnicate'"},
        Rejected{{"--no-chip", "-q"}, "xr71: unknown option '-q'"},
        Rejected{{"disk.img"}, "xr71: unexpected argument 'disk.img': xr71 takes only options"},
        Rejected{{"--vcd="}, "xr71: --vcd: '' is not a file name"},
        Rejected{{"--trace=run.out", "--vcd=run.out"},
                 "xr71: --vcd: 'run.out' is the --trace file too; give each its own file"},
        Rejected{{"--vcd-limit=64X"}, "xr71: --vcd-limit: '64X' is not a size (bytes, or a number with k, M or G)"},
        Rejected{{"--trace-limit=M"}, "xr71: --trace-limit: 'M' is not a size (bytes, or a number with k, M or G)"},
        Rejected{{"--trace-limit=-1"}, "xr71: --trace-limit: '-1' is not a size (bytes, or a number with k, M or G)"},
        Rejected{{"--vcd-limit=99999999999G"},
                 "xr71: --vcd-limit: '99999999999G' is not a size (bytes, or a number with k, M or G)"},
        // A bad value stops the parse even when --help comes later.
        Rejected{{"--part-code=zz", "--help"}, "xr71: --part-code: 'zz' is not a byte in hexadecimal"}));

TEST(Settings, DiskOptionsReachTheDisk) {
    ParsedSettings r = parse({});
    ASSERT_EQ(r.action, Action::Run);
    EXPECT_TRUE(r.settings.disk.present);
    EXPECT_EQ(r.settings.disk.id, 0);

    r = parse({"--disk-id=3", "--disk-block-size", "1024"});
    ASSERT_EQ(r.action, Action::Run) << r.text;
    EXPECT_EQ(r.settings.disk.id, 3);
    EXPECT_EQ(r.settings.disk.block_size, 1024u);

    r = parse({"--no-disk"});
    ASSERT_EQ(r.action, Action::Run) << r.text;
    EXPECT_FALSE(r.settings.disk.present);
    // Removing the disk must leave the chip in place.
    EXPECT_TRUE(r.settings.machine.chip_present);
}

TEST(Settings, ThePortalListensOnLoopbackUnlessAnAddressIsGiven) {
    struct Case {
        const char* arg;
        const char* address;
        int port;
    };
    const Case cases[] = {
        {"--iscsi-serve=0", "127.0.0.1", 0},
        {"--iscsi-serve=3260", "127.0.0.1", 3260},
        {"--iscsi-serve=0.0.0.0:3261", "0.0.0.0", 3261},
        {"--iscsi-serve=[::1]:65535", "::1", 65535},
    };
    for (const Case& c : cases) {
        ParsedSettings r = parse({c.arg});
        ASSERT_EQ(r.action, Action::Run) << c.arg << r.text;
        EXPECT_TRUE(r.settings.portal.present);
        EXPECT_EQ(r.settings.portal.address, c.address) << c.arg;
        EXPECT_EQ(r.settings.portal.port, c.port) << c.arg;
        EXPECT_EQ(r.settings.portal.id, 6);
    }
    EXPECT_FALSE(parse({}).settings.portal.present);
}

TEST(Settings, IdClashesOfThePortalTheDiskAndTheBridgeAreRefused) {
    const Rejected cases[] = {
        {{"--iscsi-serve=65536"}, "xr71: --iscsi-serve: '65536' is not [ADDRESS:]PORT (a port from 0 to 65535)"},
        {{"--iscsi-serve=[::1]3260"},
         "xr71: --iscsi-serve: '[::1]3260' is not [ADDRESS:]PORT (a port from 0 to 65535)"},
        {{"--iscsi-serve=0", "--iscsi-serve-id=7"},
         "xr71: --iscsi-serve-id: ID 7 is the chip's; give the portal another (--iscsi-serve-id)"},
        {{"--iscsi-serve=0", "--iscsi-serve-id=0"},
         "xr71: --iscsi-serve-id: ID 0 is the disk's; give the portal another (--iscsi-serve-id)"},
        {{"--iscsi-serve=0", "--host=6:7:tur"},
         "xr71: --iscsi-serve-id: ID 6 is the scripted host's; give the portal another (--iscsi-serve-id)"},
        {{"--disk-id=7"},
         "xr71: --disk-id: ID 7 is the chip's own (the bench's My ID, 7): the chip would answer its selections, "
         "never the disk; give the disk another ID"},
        {{"--iscsi=7:iscsi://127.0.0.1/iqn.x/0"},
         "xr71: --iscsi: ID 7 is the chip's own (the bench's My ID, 7): the chip would answer its selections, "
         "never the bridge; give it another ID"},
    };
    for (const Rejected& c : cases) {
        ParsedSettings r = parse(c.args);
        ASSERT_EQ(r.action, Action::Error) << c.args[0];
        EXPECT_EQ(r.text.substr(0, r.text.find('\n')), c.first_line);
    }
    // Without a chip, or on a named bus, ID 7 is free.
    EXPECT_EQ(parse({"--no-chip", "--disk-id=7"}).action, Action::Run);
    EXPECT_EQ(parse({"--iscsi-serve=0", "--no-chip", "--iscsi-serve-id=7"}).action, Action::Run);
}

TEST(Settings, ABridgePasswordComesFromAFileOrTheEnvironmentNeverTheCommandLine) {
    const std::string url = "--iscsi=iscsi://bench@127.0.0.1:3260/iqn.x/0";
    const std::string path = ::testing::TempDir() + "xr71-password-" + std::to_string(getpid());
    ::unsetenv("XR71_ISCSI_PASSWORD_FILE");
    ::setenv("XR71_ISCSI_PASSWORD", "from-the-env", 1);
    ParsedSettings r = parse({url});
    ASSERT_EQ(r.action, Action::Run) << r.text;
    EXPECT_EQ(r.settings.iscsi.at(0).password, "from-the-env");
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("p@ss/word%1\nsecond line\n", f);
        std::fclose(f);
    }
    ::setenv("XR71_ISCSI_PASSWORD_FILE", path.c_str(), 1);
    ::chmod(path.c_str(), 0600);
    r = parse({url});
    ASSERT_EQ(r.action, Action::Run) << r.text;
    EXPECT_EQ(r.settings.iscsi.at(0).password, "p@ss/word%1") << "the file's first line, before the environment";
    ::chmod(path.c_str(), 0644);
    r = parse({url});
    ASSERT_EQ(r.action, Action::Error);
    EXPECT_NE(r.text.find("others may read it"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("p@ss"), std::string::npos) << r.text;
    // A URL with its own password, or without a user, takes none.
    ::chmod(path.c_str(), 0600);
    r = parse({"--iscsi=iscsi://127.0.0.1:3260/iqn.x/0"});
    EXPECT_EQ(r.settings.iscsi.at(0).password, "");
    ::unsetenv("XR71_ISCSI_PASSWORD_FILE");
    ::unsetenv("XR71_ISCSI_PASSWORD");
    std::remove(path.c_str());
    // However the password is written, a shown URL never holds it.
    EXPECT_EQ(emu::IscsiClient::redact("iscsi://bench%p@ss/w@host:3260/iqn.x/0"), "iscsi://bench@host:3260/iqn.x/0");
    EXPECT_EQ(emu::IscsiClient::redact("iscsi://bench%secret@host/iqn.x/0"), "iscsi://bench@host/iqn.x/0");
    EXPECT_EQ(emu::IscsiClient::redact("iscsi://host/iqn.x@y%z/1"), "iscsi://host/iqn.x@y%z/1");
}

TEST(Settings, DiskErrorsNameTheOptionOnce) {
    ParsedSettings r = parse({"--disk-id=9"});
    ASSERT_EQ(r.action, Action::Error);
    // The exact comparison also fails if the option's name is put in front of the message twice.
    EXPECT_EQ(r.text.substr(0, r.text.find('\n')), "xr71: --disk-id: '9' is not a bus ID from 0 to 7");
    r = parse({"--no-disk=1"});
    ASSERT_EQ(r.action, Action::Error);
    EXPECT_EQ(r.text.substr(0, r.text.find('\n')), "xr71: --no-disk takes no value");
}

TEST(Settings, HelpListsEveryOption) {
    for (const char* form : {"--help", "-h"}) {
        ParsedSettings r = parse({"--no-chip", form, "--bogus"});
        ASSERT_EQ(r.action, Action::Help) << form;
        EXPECT_EQ(r.text, app::usage_text());
    }
    std::string usage = app::usage_text();
    for (const char* option : {"--part-code=0xNN", "--no-chip", "--fault-fifo-flags-15",
                               "--fault-counter-stuck=BIT:0|1", "--help", "--version"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    for (const emu::Setting<emu::DiskConfig>& row : emu::disk_setting_table()) {
        const emu::SettingInfo& d = row.info;
        std::string option = std::string("--") + d.name + (d.value ? std::string("=") + d.value : "");
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    size_t start = 0;
    while (start < usage.size()) {
        size_t end = usage.find('\n', start);
        EXPECT_LE(end - start, 79u) << usage.substr(start, end - start);
        start = end + 1;
    }
}

TEST(Settings, HelpScriptShowsTheHostsLanguageWithinEightyColumns) {
    ParsedSettings r = parse({"--help-script"});
    ASSERT_EQ(r.action, Action::Help);
    EXPECT_EQ(r.text, app::script_help_text());
    for (const emu::HostScriptSection& section : emu::host_script_reference().sections)
        for (const emu::HostScriptItem& item : section.items)
            EXPECT_TRUE(r.text.find("\n  " + item.form + " ") != std::string::npos ||
                        r.text.find("\n  " + item.form + "\n") != std::string::npos)
                << item.form;
    EXPECT_NE(app::usage_text().find("--help-script"), std::string::npos);
    size_t start = 0;
    while (start < r.text.size()) {
        size_t end = r.text.find('\n', start);
        EXPECT_LE(end - start, 79u) << r.text.substr(start, end - start);
        EXPECT_NE(r.text[end - 1], ' ') << r.text.substr(start, end - start);
        start = end + 1;
    }
}

TEST(Settings, VersionNamesTheProgramAndItsVersion) {
    for (const char* form : {"--version", "-V"}) {
        ParsedSettings r = parse({form});
        ASSERT_EQ(r.action, Action::Version) << form;
        EXPECT_EQ(r.text, std::string("xr71 ") + XR71_VERSION + "\n");
    }
}

TEST(Settings, WaveformFileBesideTheTrace) {
    ParsedSettings r = parse({"--trace=run.trace", "--vcd=run.vcd"});
    ASSERT_EQ(r.action, Action::Run) << r.text;
    EXPECT_EQ(r.settings.trace_file, "run.trace");
    EXPECT_EQ(r.settings.vcd_file, "run.vcd");
}

// Both files are bounded unless told otherwise; sizes count in KiB, MiB, GiB.
TEST(Settings, FileLimitsTakeSizesAndDefaultToAGibibyte) {
    ParsedSettings d = parse({"--trace=run.trace"});
    ASSERT_EQ(d.action, Action::Run) << d.text;
    EXPECT_EQ(d.settings.trace_limit, 1073741824u);
    EXPECT_EQ(d.settings.vcd_limit, 1073741824u);
    const struct {
        const char* value;
        uint64_t bytes;
    } cases[] = {{"4096", 4096}, {"64M", 64u << 20}, {"500k", 500u << 10}, {"2G", uint64_t{2} << 30}, {"0", 0}};
    for (const auto& c : cases) {
        ParsedSettings r = parse({std::string("--vcd-limit=") + c.value, std::string("--trace-limit=") + c.value});
        ASSERT_EQ(r.action, Action::Run) << r.text;
        EXPECT_EQ(r.settings.vcd_limit, c.bytes) << c.value;
        EXPECT_EQ(r.settings.trace_limit, c.bytes) << c.value;
    }
}

TEST(Settings, ParsingTwiceGivesTheSameResult) {
    // getopt keeps state between calls; each parse starts afresh.
    for (int k = 0; k < 2; ++k) {
        ParsedSettings r = parse({"--part-code=0x91"});
        ASSERT_EQ(r.action, Action::Run);
        // A parse that went on from where the last one stopped would miss the option in the second
        // round and leave the default 0x12.
        EXPECT_EQ(r.settings.machine.chip.part_code, 0x91);
    }
}

TEST(Settings, ArgvIsLeftAsItWas) {
    // The stray argument stands before an option because GNU getopt by default moves such
    // arguments behind the options, which would reorder the caller's array.
    std::vector<const char*> argv{"xr71", "stray", "--no-chip"};
    std::vector<const char*> copy = argv;
    app::parse_settings(static_cast<int>(argv.size()), argv.data());
    // Compares the pointers, not the characters, so a swapped or replaced entry fails.
    EXPECT_EQ(argv, copy);
}

}  // namespace

namespace {

TEST(Settings, IscsiBridgesTakeTheirIdAndTheKnobsInAnyOrder) {
    // One knob comes before the bridges and one after them, and both must reach both bridges.
    ParsedSettings r = parse({"--iscsi-max-offset=4", "--iscsi=iscsi://h/iqn.x/1", "--iscsi=3:iscsi://h:3261/iqn.y/0",
                              "--iscsi-timeout=250"});
    ASSERT_EQ(r.action, Action::Run) << r.text;
    ASSERT_EQ(r.settings.iscsi.size(), 2u);
    // A URL without an ID in front gets ID 0.
    EXPECT_EQ(r.settings.iscsi[0].id, 0);
    EXPECT_EQ(r.settings.iscsi[0].url, "iscsi://h/iqn.x/1");
    EXPECT_EQ(r.settings.iscsi[1].id, 3);
    // Only the 3: in front of the scheme is the ID; the later :3261 stays in the URL as its port.
    EXPECT_EQ(r.settings.iscsi[1].url, "iscsi://h:3261/iqn.y/0");
    for (const emu::IscsiConfig& c : r.settings.iscsi) {
        EXPECT_EQ(c.sdtr.max_offset, 4);
        EXPECT_EQ(c.timeout_ms, 250);
    }
    EXPECT_FALSE(r.settings.disk.present);  // the bridge at ID 0 takes the disk's place
    // A bridge at another ID leaves the disk at ID 0 alone.
    r = parse({"--iscsi=2:iscsi://h/iqn.x/1"});
    EXPECT_TRUE(r.settings.disk.present);
}

TEST(Settings, IscsiErrorsNameTheOptionAndNeverThePassword) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{"--iscsi=8:iscsi://h/iqn.x/1"}, "--iscsi: '8:iscsi://h/iqn.x/1' has an ID outside 0-7"},
        {{"--iscsi=http://user%secret@h/x/1"}, "--iscsi: 'http://user@h/x/1' is not [ID:]iscsi://"},
        {{"--iscsi=iscsi://h/a/1", "--iscsi=0:iscsi://h/b/1"}, "--iscsi: ID 0 has a bridge already"},
        {{"--iscsi=6:iscsi://h/a/1", "--host=6:0:tur"}, "--iscsi: ID 6 is the scripted host's"},
        {{"--iscsi-max-offset=16"}, "--iscsi-max-offset: '16' is not a number from 0 to 15"},
        {{"--iscsi-timeout=0"}, "--iscsi-timeout: '0' is not a time from 1ms to 600s in whole milliseconds"},
        {{"--iscsi-timeout=1500us"}, "--iscsi-timeout: '1500us' is not a time from 1ms to 600s"},
        {{"--iscsi=9:iscsi://user%secret@h/iqn.x/1"}, "--iscsi: '9:iscsi://user@h/iqn.x/1' has an ID outside 0-7"},
    };
    for (const Case& c : cases) {
        ParsedSettings r = parse(c.args);
        EXPECT_EQ(r.action, Action::Error);
        EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("secret"), std::string::npos) << r.text;
    }
}

}  // namespace

namespace {

// Numbers read alike on every option: decimal or 0x, sizes with k, M, G and
// times with ns, us, ms, s; a bare time keeps the unit its option had.
TEST(Settings, NumbersTakeTheirUnitsOnEveryOption) {
    struct Case {
        const char* arg;
        std::function<bool(const app::Settings&)> means;  // nullptr: refused
        const char* says = "";                            // the refusal's first line
    };
    const std::vector<Case> cases = {
        {"--disk-reselect-delay=1ms", [](const app::Settings& s) { return s.disk.reselect_delay == 1'000'000; }},
        {"--disk-reselect-delay=500", [](const app::Settings& s) { return s.disk.reselect_delay == 500'000; }},
        {"--disk-reselect-delay=0x3e8", [](const app::Settings& s) { return s.disk.reselect_delay == 1'000'000; }},
        {"--disk-reselect-delay=60s", [](const app::Settings& s) { return s.disk.reselect_delay == 60'000'000'000; }},
        {"--disk-reselect-delay=199us", nullptr,
         "xr71: --disk-reselect-delay: '199us' is not a time from 200us to 60s (ns, us, ms or s; a bare number "
         "counts microseconds)"},
        {"--disk-reselect-delay=61s", nullptr, "xr71: --disk-reselect-delay: '61s' is not a time from 200us"},
        {"--disk-reselect-delay=1h", nullptr, "xr71: --disk-reselect-delay: '1h' is not a time"},
        {"--iscsi-timeout=5s", [](const app::Settings& s) { return s.iscsi_defaults.timeout_ms == 5000; }},
        {"--iscsi-timeout=250", [](const app::Settings& s) { return s.iscsi_defaults.timeout_ms == 250; }},
        {"--iscsi-timeout=2000us", [](const app::Settings& s) { return s.iscsi_defaults.timeout_ms == 2; }},
        {"--iscsi-timeout=600s", [](const app::Settings& s) { return s.iscsi_defaults.timeout_ms == 600'000; }},
        {"--iscsi-timeout=1500us", nullptr, "xr71: --iscsi-timeout: '1500us' is not a time from 1ms to 600s"},
        {"--iscsi-timeout=601s", nullptr, "xr71: --iscsi-timeout: '601s' is not a time from 1ms to 600s"},
        {"--iscsi-max-offset=0x5", [](const app::Settings& s) { return s.iscsi_defaults.sdtr.max_offset == 5; }},
        {"--iscsi-min-period=0x0c",
         [](const app::Settings& s) { return s.iscsi_defaults.sdtr.min_period_factor == 12; }},
        {"--iscsi-serve-id=0x3", [](const app::Settings& s) { return s.portal.id == 3; }},
        {"--iscsi-serve=0x0cbc", [](const app::Settings& s) { return s.portal.port == 3260; }},
        {"--disk-id=0x5", [](const app::Settings& s) { return s.disk.id == 5; }},
        {"--fault-counter-stuck=0xF:1",
         [](const app::Settings& s) { return s.machine.chip.faults.counter_stuck_bit == 15; }},
        {"--host-gap=2ms", [](const app::Settings& s) { return s.host.defaults.gap == 2'000'000; }},
        {"--host-gap=0x10us", [](const app::Settings& s) { return s.host.defaults.gap == 16'000; }},
        {"--host-gap=5", nullptr, "xr71: --host-gap: '5' is not a time (a number with ns, us, ms or s, at most 3600s)"},
        {"--host-command-timeout=3601s", nullptr, "xr71: --host-command-timeout: '3601s' is not a time"},
        {"--host-block-size=4k", [](const app::Settings& s) { return s.host.defaults.block_size == 4096; }},
        {"--disk-block-size=64k", [](const app::Settings& s) { return s.disk.block_size == 65536; }},
        {"--disk-block-size=65k", nullptr, "xr71: --disk-block-size: '65k' is not a block size from 1 to 65536 (64k)"},
        {"--disk-block-size=1ms", nullptr, "xr71: --disk-block-size: '1ms' is not a block size"},
        {"--disk-capacity=12k", nullptr, "xr71: --disk-capacity: '12k' is not a number of blocks"},
        {"--trace-limit=0x10k", [](const app::Settings& s) { return s.trace_limit == 16384; }},
        {"--trace-limit=1s", nullptr, "xr71: --trace-limit: '1s' is not a size"},
        // Too large to count, before or after its unit; a 0x with no digits.
        {"--disk-reselect-delay=18446744073709551616", nullptr,
         "xr71: --disk-reselect-delay: '18446744073709551616' is"},
        {"--trace-limit=18014398509481984k", nullptr, "xr71: --trace-limit: '18014398509481984k' is not a size"},
        {"--host-gap=0xms", nullptr, "xr71: --host-gap: '0xms' is not a time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        ParsedSettings r = parse({c.arg});
        if (c.means) {
            ASSERT_EQ(r.action, Action::Run) << r.text;
            EXPECT_TRUE(c.means(r.settings));
        } else {
            ASSERT_EQ(r.action, Action::Error);
            EXPECT_EQ(r.text.rfind(c.says, 0), 0u) << r.text;
        }
    }
}

// Every option that takes a value, the disk's and the host's among them,
// refuses an empty one in one form: "--NAME: '' why".
TEST(Settings, EveryBadValueIsRefusedInOneForm) {
    // The options as --help lists them, one a line: "      --disk-id=N   ...".
    const std::string usage = app::usage_text();
    size_t options = 0;
    for (size_t start = 0; start < usage.size();) {
        const size_t end = usage.find('\n', start);
        const std::string line = usage.substr(start, end - start);
        start = end + 1;
        const size_t dashes = line.find("--");
        const size_t eq = line.find('=');
        if (line.rfind("  ", 0) != 0 || dashes > 6 || eq == std::string::npos || line.find(' ', dashes) < eq) continue;
        const std::string name = line.substr(dashes, eq - dashes);
        SCOPED_TRACE(name);
        ParsedSettings r = parse({name + "="});
        ASSERT_EQ(r.action, Action::Error);
        EXPECT_EQ(r.text.rfind("xr71: " + name + ": '' ", 0), 0u) << r.text;
        ++options;
    }
    EXPECT_GT(options, 40u);
    // A value that is wrong in another way reads the same.
    for (const char* arg : {"--host-id=9", "--disk-id=9", "--iscsi-max-offset=16", "--host=7:7:tur",
                            "--iscsi-serve-id=8", "--host-lun=x", "--disk-hang=forever"}) {
        const std::string a = arg;
        const size_t eq = a.find('=');
        ParsedSettings r = parse({a});
        ASSERT_EQ(r.action, Action::Error) << arg;
        EXPECT_EQ(r.text.rfind("xr71: " + a.substr(0, eq) + ": '" + a.substr(eq + 1) + "' ", 0), 0u) << r.text;
        EXPECT_NE(r.text.find("xr71 --help"), std::string::npos);
    }
}

}  // namespace
