// The host's command list and settings: what a script means, what it
// refuses and how it says so, and the --host... options.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "emu/devices/host/scsi_host_script.h"

namespace emu {
namespace {

// EXPECT_TRUE does not stop the function, so a refused script is reported with its error text and
// the caller still gets a list, which may be empty. ASSERT_TRUE could not stand here, because it
// returns without a value and this function returns a vector.
std::vector<HostCommand> parse(const std::string& text) {
    std::vector<HostCommand> out;
    std::string error;
    EXPECT_TRUE(parse_host_script(text, "t", &out, &error)) << error;
    return out;
}

// Returns the message of a script that must be refused. The list starts with one default command,
// so a parser that cleared it, or added the good statements ahead of the bad one, would change its
// size. The source name "--host" is what the expected messages begin with.
std::string error_of(const std::string& text) {
    std::vector<HostCommand> out = {HostCommand{}};
    std::string error;
    EXPECT_FALSE(parse_host_script(text, "--host", &out, &error)) << text;
    EXPECT_EQ(out.size(), 1u) << "the list is left as it was";
    return error;
}

TEST(HostScript, StatementsMeanWhatTheySay) {
    struct Case {
        const char* script;
        // Each check is a void lambda, so a failed ASSERT in it leaves that lambda alone and the
        // loop below goes on with the next script.
        std::function<void(const std::vector<HostCommand>&)> check;
    };
    const std::vector<Case> cases = {
        {"tur; inquiry; sense",
         [](const auto& c) {
             // The size is asserted before the elements are indexed, so a short list ends this
             // check instead of being read past its end.
             ASSERT_EQ(c.size(), 3u);
             EXPECT_EQ(c[0].op, HostOp::test_unit_ready);
             // Neither statement gives a length here: INQUIRY falls back to 36 bytes and REQUEST
             // SENSE to 18.
             EXPECT_EQ(c[1].allocation, 36);
             EXPECT_EQ(c[2].allocation, 18);
             EXPECT_EQ(c[0].expect, HostExpect::good);
         }},
        {"sense 8 key=5 asc=0x20 ascq=0; inquiry len=0x24",
         [](const auto& c) {
             // A bare number after the statement is the allocation length, the same as len=.
             // Decimal and 0x forms are both taken, so len=0x24 below gives 36.
             EXPECT_EQ(c[0].allocation, 8);
             EXPECT_EQ(c[0].sense_key, 5);
             EXPECT_EQ(c[0].sense_asc, 0x20);
             EXPECT_EQ(c[0].sense_ascq, 0);
             EXPECT_EQ(c[1].allocation, 36);
         }},
        {"read6 lba=0x1FFFFF blocks=256; read10 lba=0xFFFFFFFF blocks=0; write10 blocks=65535",
         [](const auto& c) {
             EXPECT_EQ(c[0].op, HostOp::read6);
             // 0x1FFFFF is the largest address that fits the 21 bits of a 6-byte CDB, and 256 its
             // largest block count. The count stays 256 in the parsed command, although the CDB
             // has one byte for it and writes 256 as 0.
             EXPECT_EQ(c[0].lba, 0x1FFFFFu);
             EXPECT_EQ(c[0].blocks, 256u);
             EXPECT_EQ(c[1].lba, 0xFFFFFFFFu);
             // Zero blocks is a legal count for the 10-byte commands, while read6 refuses it. The
             // write10 that follows gives no lba= and so starts at block 0.
             EXPECT_EQ(c[1].blocks, 0u);
             EXPECT_EQ(c[2].lba, 0u);
             EXPECT_EQ(c[2].blocks, 65535u);
         }},
        // A write's data defaults to random:<its number>; a read's to the last write.
        {"tur; write6; read6; write6 data=inc:16; read6 data=fill:0xA5; read6 data=any",
         [](const auto& c) {
             // The number counts commands from 1 and includes those without data: tur is 1, so
             // this write, at index 1, gets seed 2.
             EXPECT_EQ(c[1].data, (DataPattern{DataPattern::Kind::random, 2}));
             EXPECT_EQ(c[2].read_check, ReadCheck::last);
             EXPECT_EQ(c[3].data, (DataPattern{DataPattern::Kind::inc, 16}));
             // Naming a pattern on a read switches the check from the last write's data to that
             // pattern, and data then holds what to compare with. The last case, data=any, turns
             // the comparison off.
             EXPECT_EQ(c[4].read_check, ReadCheck::pattern);
             EXPECT_EQ(c[4].data, (DataPattern{DataPattern::Kind::fill, 0xA5}));
             EXPECT_EQ(c[5].read_check, ReadCheck::none);
         }},
        {"sdtr; sdtr period=25 offset=15 answer=25/8 disc; read6 sdtr=50/0 answer=async",
         [](const auto& c) {
             EXPECT_EQ(c[0].op, HostOp::sdtr);
             EXPECT_TRUE(c[0].sdtr);
             // A bare sdtr asks for 50/8. The period factor counts in units of 4 ns, so 50 stands
             // for 200 ns.
             EXPECT_EQ(c[0].period_factor, 50);
             EXPECT_EQ(c[0].offset, 8);
             EXPECT_EQ(c[1].period_factor, 25);
             EXPECT_EQ(c[1].offset, 15);
             // The expected answer is kept apart from the request: this one asks for 25/15 and
             // expects the target to come back with the smaller offset, 25/8.
             EXPECT_EQ(c[1].answer, SdtrExpect::values);
             EXPECT_EQ(c[1].answer_period, 25);
             EXPECT_EQ(c[1].answer_offset, 8);
             EXPECT_EQ(c[1].settings.disc, true);
             // sdtr= on an ordinary command sets the same flag as the sdtr statement, so the read
             // carries the negotiation with it. An offset of 0 asks for asynchronous transfer,
             // which answer=async matches.
             EXPECT_TRUE(c[2].sdtr);
             EXPECT_EQ(c[2].offset, 0);
             EXPECT_EQ(c[2].answer, SdtrExpect::async);
         }},
        {"tur expect=check; tur expect=0x18; tur expect=timeout; tur bytes=0 delay=250us lun=3 noatn",
         [](const auto& c) {
             EXPECT_EQ(c[0].expect, HostExpect::check);
             // A numeric expectation sets the kind to status and keeps the byte beside it, unlike
             // the named ones, which have kinds of their own.
             EXPECT_EQ(c[1].expect, HostExpect::status);
             EXPECT_EQ(c[1].expect_status, 0x18);
             EXPECT_EQ(c[2].expect, HostExpect::timeout);
             EXPECT_EQ(c[3].bytes, 0u);
             // Times are held in nanoseconds: 250us is 250 * 1000 = 250,000.
             EXPECT_EQ(c[3].delay, 250'000u);
             EXPECT_EQ(c[3].settings.lun, 3);
             EXPECT_EQ(c[3].settings.atn, false);
         }},
        // Separators, comments, blanks; the text is kept with blanks collapsed.
        {"# a comment line\n\ttur   ;; ;\n  read6\tlba=3   # the rest is a comment; tur\r\nwait 2s",
         [](const auto& c) {
             // tur, read6 and wait remain. The empty statements between semicolons add nothing,
             // and the second tur belongs to the comment, which a semicolon does not end but the
             // newline does.
             ASSERT_EQ(c.size(), 3u);
             EXPECT_EQ(c[1].text, "read6 lba=3");
             EXPECT_EQ(c[1].line, 3u);
             EXPECT_EQ(c[1].column, 3u);
             EXPECT_EQ(c[2].op, HostOp::wait);
             EXPECT_EQ(c[2].wait, 2'000'000'000u);
         }},
        // set holds for what follows, until the next set; a statement's own option wins.
        {"tur; set block-size=1024 disc gap=0ms phase-timeout=5ms; read6; set nodisc; read6 disc; tur",
         [](const auto& c) {
             // A set is no command itself: of the six statements, two are sets and four reach the
             // list.
             ASSERT_EQ(c.size(), 4u);
             // The tur stands before the first set, so its block size stays unset and is left to
             // the defaults of the configuration.
             EXPECT_FALSE(c[0].settings.block_size);
             EXPECT_EQ(c[1].settings.block_size, 1024u);
             EXPECT_EQ(c[1].settings.disc, true);
             EXPECT_EQ(c[1].settings.gap, 0u);
             EXPECT_EQ(c[1].settings.phase_timeout, 5'000'000u);
             // The read's own disc beats the nodisc in force, for this command alone; the tur
             // after it is back to nodisc.
             EXPECT_EQ(c[2].settings.disc, true);
             EXPECT_EQ(c[3].settings.disc, false);
             // The second set changes what it names and no more, so the block size of the first
             // set still holds here.
             EXPECT_EQ(c[3].settings.block_size, 1024u);
         }},
        {"", [](const auto& c) { EXPECT_TRUE(c.empty()); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.script);
        k.check(parse(k.script));
    }
}

TEST(HostScript, BadScriptsAreRefusedWithTheirPlaceAndWord) {
    // Each pair is a script and its whole message, which opens with source:line:column. The column
    // is where the offending word starts: in "tur; read6 blocks=300" the word blocks begins at 12.
    // Where a word is lacking, as in a lone wait, the statement itself is pointed at. A control
    // byte in a quoted word is shown as \x01, and a word of 60 characters is cut to 40 and "...".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tru",
         "--host:1:1: unknown statement 'tru' (one of tur, inquiry, sense, read6, read10, write6, write10, "
         "sdtr, wait, set)"},
        {"tur; read6 blocks=300", "--host:1:12: bad block count 'blocks=300' (1 to 256)"},
        {"read6 blocks=0", "--host:1:7: bad block count 'blocks=0' (1 to 256)"},
        {"read10 blocks=65536", "--host:1:8: bad block count 'blocks=65536' (0 to 65535)"},
        {"write6 lba=0x200000", "--host:1:8: bad logical block address 'lba=0x200000' (0 to 0x1FFFFF)"},
        {"read10 lba=0x100000000", "--host:1:8: bad logical block address 'lba=0x100000000' (0 to 0xFFFFFFFF)"},
        {"read6 lba=-1", "--host:1:7: bad logical block address 'lba=-1' (0 to 0x1FFFFF)"},
        {"tur\n  inquiry 36 bogus",
         "--host:2:14: unknown word 'bogus' (an allocation length, len=, or a common option)"},
        {"sense 256", "--host:1:7: bad allocation length '256' (0 to 255)"},
        {"sense key=16", "--host:1:7: bad sense key 'key=16' (0 to 15)"},
        {"tur key=5",
         "--host:1:5: unknown option 'key=5' (atn, noatn, disc, nodisc, lun=, delay=, expect=, bytes=, "
         "sdtr=, answer=)"},
        {"wait", "--host:1:1: a time must follow 'wait' (e.g. wait 10ms)"},
        {"wait 10", "--host:1:6: bad time '10' (a number with ns, us, ms or s, at most 3600s)"},
        {"wait 3601s", "--host:1:6: bad time '3601s' (a number with ns, us, ms or s, at most 3600s)"},
        {"wait 1ms 2ms", "--host:1:10: one time only after wait, not '2ms' (e.g. wait 10ms)"},
        {"tur delay=soon", "--host:1:5: bad delay 'delay=soon' (a time such as 500us, 10ms or 1s)"},
        {"set", "--host:1:1: a setting must follow 'set' (e.g. set block-size=1024)"},
        {"set block-size=0", "--host:1:5: bad block size 'block-size=0' (1 to 65536)"},
        {"set colour=blue",
         "--host:1:5: unknown setting 'colour=blue' (block-size=, gap=, selection-timeout=, phase-timeout=, "
         "reselect-timeout=, command-timeout=, lun=, atn, noatn, disc, nodisc)"},
        {"sdtr noatn", "--host:1:6: SDTR needs a selection with ATN, not 'noatn'"},
        {"read6 sdtr=50/8 noatn", "--host:1:17: SDTR needs a selection with ATN, not 'noatn'"},
        {"tur noatn disc", "--host:1:11: the disconnect privilege travels in IDENTIFY, which noatn leaves out: 'disc'"},
        {"tur answer=reject", "--host:1:5: an SDTR answer needs sdtr=F/N: 'answer=reject'"},
        {"tur sdtr=50",
         "--host:1:5: bad SDTR request 'sdtr=50' (F/N: period factor 1-255, offset 0-255, e.g. sdtr=50/8)"},
        {"sdtr period=0", "--host:1:6: bad period factor 'period=0' (1 to 255, in 4 ns)"},
        {"sdtr offset=256", "--host:1:6: bad offset 'offset=256' (0 to 255)"},
        {"write6 data=last", "--host:1:8: bad data 'data=last' (random:SEED, inc[:START] or fill:BYTE)"},
        {"read6 data=random", "--host:1:7: bad data 'data=random' (last, any, random:SEED, inc[:START] or fill:BYTE)"},
        {"read6 data=fill:256",
         "--host:1:7: bad data 'data=fill:256' (last, any, random:SEED, inc[:START] or fill:BYTE)"},
        {"tur expect=maybe",
         "--host:1:5: bad expectation 'expect=maybe' (good, check, busy, any, timeout or a status byte)"},
        {"tur lun=8", "--host:1:5: bad logical unit 'lun=8' (0 to 7)"},
        {"tu\x01r",
         "--host:1:1: unknown statement 'tu\\x01r' (one of tur, inquiry, sense, read6, read10, write6, "
         "write10, sdtr, wait, set)"},
        {"tur; tur; " + std::string(60, 'x'),
         "--host:1:11: unknown statement '" + std::string(40, 'x') +
             "...' (one of tur, inquiry, sense, read6, read10, write6, write10, sdtr, wait, set)"},
    };
    for (const auto& [script, message] : cases) {
        SCOPED_TRACE(script);
        // The full text is compared, so adding a statement or an option means changing the lists
        // in the messages above as well.
        EXPECT_EQ(error_of(script), message);
    }
}

TEST(HostScript, PatternsGiveTheSameBytesWhetherFilledOrAskedOneByOne) {
    // The seeds take in the smallest used by a first write and the largest 32-bit value. The
    // increment starts at 250, so it wraps inside the 37-byte buffer.
    const std::vector<DataPattern> patterns = {{DataPattern::Kind::random, 1},
                                               {DataPattern::Kind::random, 0xFFFFFFFF},
                                               {DataPattern::Kind::inc, 250},
                                               {DataPattern::Kind::fill, 0xA5}};
    for (const DataPattern& p : patterns) {
        SCOPED_TRACE(p.text());
        // Start 3 and the length of 37 are not multiples of 4 or 8, so a fill that works in whole
        // words would have to get ragged ends right too. The last start is far into the data,
        // where fill and byte_at must still agree.
        for (uint64_t start : {0ull, 3ull, 8ull, 0x1234567ull}) {
            uint8_t buf[37];
            p.fill(start, buf, sizeof buf);
            // ASSERT ends the test at the first wrong byte, instead of printing a failure for each
            // byte after it.
            for (size_t k = 0; k < sizeof buf; ++k) ASSERT_EQ(buf[k], p.byte_at(start + k)) << start << "+" << k;
        }
    }
    // Seeds give different data; an increment wraps.
    const DataPattern a{DataPattern::Kind::random, 1}, b{DataPattern::Kind::random, 2};
    // Two unrelated random bytes agree about once in 256, so some 2 matches are to be expected in
    // 512. The limit of 16 leaves room for chance, but two seeds that gave the same or nearly the
    // same data would go over it.
    size_t same = 0;
    for (uint64_t k = 0; k < 512; ++k) same += a.byte_at(k) == b.byte_at(k);
    EXPECT_LT(same, 16u);
    // 250 + 6 is 256, which wraps to 0 in a byte.
    EXPECT_EQ((DataPattern{DataPattern::Kind::inc, 250}).byte_at(6), 0);
}

TEST(HostSettings, HostTakesIdsAndAScript) {
    HostConfig c;
    std::string error;
    // The setting's name is taken with its leading dashes here and without them below.
    ASSERT_TRUE(apply_host_setting(c, "--host", "6:7:tur; read6 data=fill:1", &error)) << error;
    EXPECT_TRUE(c.present);
    EXPECT_EQ(c.id, 6);
    EXPECT_EQ(c.target, 7);
    ASSERT_EQ(c.commands.size(), 2u);
    EXPECT_EQ(c.commands[1].data.kind, DataPattern::Kind::fill);  // a ':' inside the script is the script's

    // Settings given after --host still reach its commands; a script's own set wins.
    ASSERT_TRUE(apply_host_setting(c, "host", "0:3:read6; set block-size=2048; read6", &error)) << error;
    // The second host setting replaced the first one's commands and did not add to them; otherwise
    // index 1 below would be the earlier read6, which has no block size of its own.
    ASSERT_TRUE(apply_host_setting(c, "host-block-size", "1024", &error)) << error;
    ASSERT_TRUE(apply_host_setting(c, "host-disc", "", &error)) << error;
    ASSERT_TRUE(apply_host_setting(c, "host-gap", "0ns", &error)) << error;
    // with() lays a command's own settings over the defaults. The first read6 names no block size
    // and gets 1024; the second has 2048 from its set and keeps it. Because the two are joined
    // here and not while parsing, options given later still reach commands parsed earlier.
    EXPECT_EQ(c.defaults.with(c.commands[0].settings).block_size, 1024u);
    EXPECT_EQ(c.defaults.with(c.commands[1].settings).block_size, 2048u);
    // The set before this read names block-size and nothing else, so disc still comes from the
    // defaults.
    EXPECT_TRUE(c.defaults.with(c.commands[1].settings).disc);
    EXPECT_EQ(c.defaults.gap, 0u);
}

TEST(HostSettings, BadSettingsAreRefusedAndLeaveTheConfigAsItWas) {
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
        {{"host", "7:7:tur"}, "--host: '7:7:tur' gives the host and its target the same bus ID"},
        {{"host", "8:0:tur"}, "--host: '8:0:tur' does not start with a bus ID from 0 to 7"},
        {{"host", "7:x:tur"}, "--host: '7:x:tur' has no target bus ID from 0 to 7 after the host's"},
        {{"host", "7:0"}, "--host: '7:0' is not ID:TARGET:COMMANDS"},
        {{"host", "7:0:tur; frobnicate"},
         "--host:1:6: unknown statement 'frobnicate' (one of tur, inquiry, sense, "
         "read6, read10, write6, write10, sdtr, wait, set)"},
        {{"host", ""}, "--host: '' is not ID:TARGET:COMMANDS"},
        {{"host-id", "9"}, "--host-id: '9' is not a bus ID from 0 to 7"},
        {{"host-start-delay", "5"},
         "--host-start-delay: '5' is not a time (a number with ns, us, ms or s, at most 3600s)"},
        {{"host-block-size", "65537"}, "--host-block-size: '65537' is not a block size from 1 to 65536 (64k)"},
        {{"host-noatn", "yes"}, "--host-noatn takes no value"},
        {{"host-script", "/nonexistent/dir/script"},
         "--host-script: cannot open '/nonexistent/dir/script': No such file or directory"},
        {{"host-colour", "blue"}, "--host-colour: not a host setting"},
    };
    for (const auto& [setting, message] : cases) {
        SCOPED_TRACE(setting.first + "=" + setting.second);
        HostConfig c;
        c.id = 5;
        std::string error;
        EXPECT_FALSE(apply_host_setting(c, setting.first, setting.second, &error));
        EXPECT_EQ(error, message);
        EXPECT_FALSE(c.present);
        EXPECT_EQ(c.id, 5);
    }
}

TEST(HostSettings, AScriptFileIsReadAndItsErrorsNameTheFile) {
    // mkstemp writes the name it chose over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/xr71-host-script-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "# bench target\ntur\nwrite6 blocks=3\nread6 blocks=3 disc\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    HostConfig c;
    std::string error;
    EXPECT_TRUE(apply_host_setting(c, "host-script", path, &error)) << error;
    EXPECT_TRUE(c.present);
    EXPECT_EQ(c.commands.size(), 3u);
    EXPECT_EQ(c.commands[2].line, 4u);

    std::FILE* f = std::fopen(path, "a");
    ASSERT_NE(f, nullptr);
    std::fputs("read6 blocks=999\n", f);
    // Closing the stream flushes the new line to the file, which has to happen before the file is
    // parsed again.
    std::fclose(f);
    HostConfig d;
    EXPECT_FALSE(apply_host_setting(d, "host-script", path, &error));
    EXPECT_EQ(error, std::string(path) + ":5:7: bad block count 'blocks=999' (1 to 256)");
    std::remove(path);
}

TEST(HostSettings, EveryRowHasHelpAndEveryNameIsTaken) {
    for (const Setting<HostConfig>& setting : host_setting_table()) {
        const SettingInfo& row = setting.info;
        SCOPED_TRACE(row.name);
        EXPECT_NE(std::string(row.help), "");
        HostConfig c;
        std::string error;
        apply_host_setting(c, row.name, row.value ? "x" : "", &error);
        EXPECT_EQ(error.find("not a host setting"), std::string::npos) << error;
    }
}

// The reference that --help-script, the README and the manual page print:
// its examples run as they are written, and it names every statement the
// parser takes (the ones its own message lists) and no other.
TEST(HostScriptReference, ExamplesParseAndEveryStatementIsShown) {
    const HostScriptReference& ref = host_script_reference();
    ASSERT_FALSE(ref.examples.empty());
    for (const std::string& e : ref.examples) {
        SCOPED_TRACE(e);
        const size_t open = e.find('\'');
        if (open == std::string::npos) continue;   // a script in a file
        const size_t ids = e.find("--host=") + 7;  // ID:TARGET: before the quoted script
        const std::string value = e.substr(ids, open - ids) + e.substr(open + 1, e.rfind('\'') - open - 1);
        HostConfig c;
        std::string error;
        EXPECT_TRUE(apply_host_setting(c, "host", value, &error)) << error;
        EXPECT_FALSE(c.commands.empty());
    }
    std::string listed;
    for (const HostScriptItem& item : ref.sections.at(0).items)
        listed += (listed.empty() ? "" : ", ") + item.form.substr(0, item.form.find(' '));
    std::string error;
    EXPECT_FALSE(parse_host_script("frobnicate", "t", nullptr, &error));
    EXPECT_EQ(error, "t:1:1: unknown statement 'frobnicate' (one of " + listed + ")");
    for (const HostScriptSection& section : ref.sections)
        for (const HostScriptItem& item : section.items) {
            EXPECT_FALSE(item.form.empty()) << section.title;
            EXPECT_FALSE(item.help.empty()) << item.form;
        }
}

}  // namespace
}  // namespace emu
