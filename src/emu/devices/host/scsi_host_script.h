// scsi_host_script.h - the command list of the scripted host (scsi_host.h)
// and the host's machine settings.
//
// The script language is the tables in scsi_host_script.cpp: its statements,
// the options each takes, the settings of `set` and the data patterns.  The
// parser reads them, and host_script_reference() gives them, with their
// help, to `xr71 --help-script`, the README and the manual page.
#ifndef EMU_SCSI_HOST_SCRIPT_H
#define EMU_SCSI_HOST_SCRIPT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/core/scheduler.h"
#include "emu/core/setting_table.h"

namespace emu {

// Bytes of a data phase, as a function of the position: nothing is stored.
struct DataPattern {
    enum class Kind : uint8_t { random, inc, fill };
    Kind kind = Kind::random;
    uint32_t value = 1;  // seed, start or fill byte

    uint8_t byte_at(uint64_t position) const;
    // Fills out[0..n) with the bytes from `position` on.
    void fill(uint64_t position, uint8_t* out, size_t n) const;
    std::string text() const;  // "random:3", "inc:16", "fill:0xA5"
    friend bool operator==(const DataPattern&, const DataPattern&) = default;
};

// Settings a statement can carry; unset ones come from HostConfig::defaults.
struct HostCommandSettings {
    std::optional<uint32_t> block_size;
    std::optional<bool> atn;
    std::optional<bool> disc;
    std::optional<uint8_t> lun;
    std::optional<Nanos> gap;
    std::optional<Nanos> selection_timeout;
    std::optional<Nanos> phase_timeout;
    std::optional<Nanos> reselect_timeout;
    std::optional<Nanos> command_timeout;
};

// Every setting with its value.
struct HostSettings {
    uint32_t block_size = 512;
    bool atn = true;
    bool disc = false;
    uint8_t lun = 0;
    Nanos gap = 1'000'000;                   // between commands
    Nanos selection_timeout = 250'000'000;   // SCSI-2's recommendation
    Nanos phase_timeout = 1'000'000'000;     // without REQ, connected; also the bus-free wait
    Nanos reselect_timeout = 1'000'000'000;  // bus free after DISCONNECT to reselection
    Nanos command_timeout = 10'000'000'000;  // a whole command, however it goes

    HostSettings with(const HostCommandSettings& s) const;
};

enum class HostOp : uint8_t {
    test_unit_ready,
    inquiry,
    request_sense,
    read6,
    read10,
    write6,
    write10,
    sdtr,  // TEST UNIT READY carrying an SDTR; a disconnect after the answer ends it
    wait,
    raw,  // a CDB of a caller's (ScsiHost::run), with its data in the caller's buffer
};

enum class HostExpect : uint8_t { good, check, busy, status, any, timeout };
enum class SdtrExpect : uint8_t { any, values, reject, async };
enum class ReadCheck : uint8_t { last, none, pattern };

struct HostCommand {
    HostOp op = HostOp::test_unit_ready;
    std::string text;  // the statement as written, blanks collapsed
    size_t line = 0, column = 0;

    uint32_t lba = 0;
    uint32_t blocks = 1;
    uint8_t allocation = 0;  // INQUIRY / REQUEST SENSE

    DataPattern data;  // write data, or the read's expected data
    ReadCheck read_check = ReadCheck::last;

    HostExpect expect = HostExpect::good;
    uint8_t expect_status = 0;      // with HostExpect::status
    std::optional<uint64_t> bytes;  // data bytes the target must move
    std::optional<uint8_t> sense_key, sense_asc, sense_ascq;

    bool sdtr = false;  // negotiate in this connection
    uint8_t period_factor = 50;
    uint8_t offset = 8;
    SdtrExpect answer = SdtrExpect::any;
    uint8_t answer_period = 0, answer_offset = 0;

    // HostOp::raw: the CDB as it goes out, the target's ID, and the buffer
    // that the data phase reads (data out) or fills (data in); no compare.
    std::array<uint8_t, 16> raw_cdb{};
    uint8_t raw_cdb_len = 0;
    int target = -1;  // -1: the host's configured target
    uint8_t* buffer = nullptr;
    uint64_t buffer_length = 0;
    bool buffer_in = false;  // true: data in fills it; false: data out reads it

    Nanos wait = 0;                // HostOp::wait
    std::optional<Nanos> delay;    // before the command, instead of the gap
    HostCommandSettings settings;  // from `set` and the statement's own options
};

// The host's machine settings.
struct HostConfig {
    bool present = false;
    uint8_t id = 6;
    uint8_t target = 7;
    Nanos start_delay = 10'000'000;  // from power-on to the first statement
    HostSettings defaults;
    std::vector<HostCommand> commands;
};

// Parses a script.  `source` names it in messages ("--host", a file name).
// On error: false, `out` unchanged, and *error says
// "SOURCE:LINE:COLUMN: what is wrong 'the word'".
bool parse_host_script(std::string_view text, std::string_view source, std::vector<HostCommand>* out,
                       std::string* error);

// The language's reference, made from the tables the parser reads: a new
// statement, option, setting or pattern appears in it as it is added.
struct HostScriptItem {
    std::string form;  // "inquiry [LEN]", "lba=N", "random:SEED"
    std::string help;
};
struct HostScriptSection {
    std::string title;
    std::vector<HostScriptItem> items;
};
struct HostScriptReference {
    std::string intro;  // what a script is: statements, words, comments, numbers
    std::vector<HostScriptSection> sections;
    std::vector<std::string> examples;  // command lines, each a working script
};
const HostScriptReference& host_script_reference();

const SettingTable<HostConfig>& host_setting_table();

// Applies `--name=value` (name with or without the leading "--"; value
// empty for a switch).  --host and --host-script parse a script and replace
// the command list.  On a bad name or value: false, `config` unchanged, and
// *error (when given) says why, naming the option.
bool apply_host_setting(HostConfig& config, std::string_view name, std::string_view value, std::string* error);

}  // namespace emu

#endif
