#include "emu/devices/disk/scsi_disk_settings.h"
#include "emu/core/setting_number.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

namespace emu {

namespace {

constexpr NumberForm HEX = NumberForm::hex;

std::optional<uint64_t> in_range(std::string_view v, uint64_t lo, uint64_t hi,
                                 NumberForm form = NumberForm::decimal_or_0x) {
    return setting_number_in(v, lo, hi, form);
}

// Splits "a<sep>b" once; false when `sep` is missing.
bool split(std::string_view v, char sep, std::string_view* a, std::string_view* b) {
    const size_t at = v.find(sep);
    if (at == std::string_view::npos) return false;
    *a = v.substr(0, at);
    *b = v.substr(at + 1);
    return true;
}

// The value of the word `v` among `words`, or nothing.
template <typename T>
std::optional<T> pick(std::string_view v, std::initializer_list<std::pair<const char*, T>> words) {
    for (const auto& [word, value] : words)
        if (v == word) return value;
    return std::nullopt;
}

using Row = Setting<DiskConfig>;

constexpr size_t MAX_FORCED_CHECKS = 8;

std::string set_image(DiskConfig& c, std::string_view v) {
    if (v.empty()) return "is not a file name";
    if (v.find('\0') != std::string_view::npos) return "is not a file name";
    c.image_path = std::string(v);
    return "";
}

std::string set_sdtr_reject(DiskConfig& c, std::string_view v) {
    if (v == "all") {
        c.faults.sdtr_reject_all = true;
        return "";
    }
    auto n = in_range(v, 1, 255);
    if (!n) return "is not 'all' or a period factor from 1 to 255";
    c.faults.sdtr_reject_below = static_cast<uint8_t>(*n);
    return "";
}

std::string set_disconnect(DiskConfig& c, std::string_view v) {
    auto p = pick<DisconnectPolicy>(v, {{"honour", DisconnectPolicy::honour},
                                        {"honor", DisconnectPolicy::honour},
                                        {"always", DisconnectPolicy::always},
                                        {"never", DisconnectPolicy::never}});
    if (!p) return "is not honour, always or never";
    c.disconnect = *p;
    return "";
}

std::string add_check_condition(DiskConfig& c, std::string_view v) {
    const char* why = "is not OP:KEY/ASC/ASCQ in hexadecimal, e.g. 08:3/11/00";
    std::string_view op, sense, key, rest, asc, ascq;
    if (!split(v, ':', &op, &sense) || !split(sense, '/', &key, &rest) || !split(rest, '/', &asc, &ascq)) return why;
    auto o = in_range(op, 0, 0xFF, HEX);
    auto k = in_range(key, 0, 0xF, HEX);
    auto a = in_range(asc, 0, 0xFF, HEX);
    auto q = in_range(ascq, 0, 0xFF, HEX);
    if (!o || !k || !a || !q) return why;
    ForcedCheck f{static_cast<uint8_t>(*o), static_cast<uint8_t>(*k), static_cast<uint8_t>(*a),
                  static_cast<uint8_t>(*q)};
    for (ForcedCheck& have : c.faults.forced_checks)
        if (have.opcode == f.opcode) {
            have = f;
            return "";
        }
    if (c.faults.forced_checks.size() >= MAX_FORCED_CHECKS) return "is one opcode more than the 8 allowed";
    c.faults.forced_checks.push_back(f);
    return "";
}

std::string set_parity_error(DiskConfig& c, std::string_view v) {
    const char* why = "is not data:N, status:N or message:N";
    std::string_view phase, index;
    if (!split(v, ':', &phase, &index)) return why;
    auto n = in_range(index, 0, UINT32_MAX);
    if (!n) return why;
    auto p = pick<ParityPhase>(phase, {{"data", ParityPhase::data_in},
                                       {"status", ParityPhase::status},
                                       {"message", ParityPhase::message_in}});
    if (!p) return why;
    c.faults.parity_phase = *p;
    c.faults.parity_index = static_cast<uint32_t>(*n);
    return "";
}

std::string set_message_before_data(DiskConfig& c, std::string_view v) {
    auto n = in_range(v, 0, 0xFF, HEX);
    if (!n) return "is not a message byte in hexadecimal";
    c.faults.message_before_data = static_cast<int16_t>(*n);
    return "";
}

std::string set_message_before_status(DiskConfig& c, std::string_view v) {
    auto n = in_range(v, 0, 0xFF, HEX);
    if (!n) return "is not a message byte in hexadecimal";
    c.faults.message_before_status = static_cast<int16_t>(*n);
    return "";
}

std::string set_sdtr_no_answer(DiskConfig& c, std::string_view v) {
    auto a = pick<SdtrNoAnswer>(v, {{"command", SdtrNoAnswer::command},
                                    {"reject-early", SdtrNoAnswer::reject_early},
                                    {"again", SdtrNoAnswer::again}});
    if (!a) return "is not command, reject-early or again";
    c.faults.sdtr_no_answer = *a;
    return "";
}

std::string set_corrupt_read(DiskConfig& c, std::string_view v) {
    const char* why = "is not OFFSET:XX (decimal offset, hexadecimal mask), e.g. 100:01";
    std::string_view off, mask;
    if (!split(v, ':', &off, &mask)) return why;
    auto o = setting_number(off);
    auto m = in_range(mask, 1, 0xFF, HEX);
    if (!o || !m) return why;
    c.faults.corrupt_read = true;
    c.faults.corrupt_offset = *o;
    c.faults.corrupt_xor = static_cast<uint8_t>(*m);
    return "";
}

std::string set_hang(DiskConfig& c, std::string_view v) {
    auto h = pick<DiskHang>(v, {{"command", DiskHang::command},
                                {"data", DiskHang::data},
                                {"status", DiskHang::status},
                                {"message", DiskHang::message},
                                {"reselect", DiskHang::reselect}});
    if (!h) return "is not command, data, status, message or reselect";
    c.faults.hang = *h;
    return "";
}

const SettingTable<DiskConfig>& rows() {
    static const SettingTable<DiskConfig> table = {
        switch_setting<DiskConfig>({"no-disk", nullptr, "no disk on the bus: a selection of its ID times out"},
                                   [](DiskConfig& c) { c.present = false; }),
        number_setting<DiskConfig>({"disk-id", "N", "the disk's bus ID, 0-7 (default 0)"}, count_in(0, 7),
                                   "is not a bus ID from 0 to 7",
                                   [](DiskConfig& c, uint64_t n) { c.id = static_cast<uint8_t>(n); }),
        number_setting<DiskConfig>({"disk-block-size", "BYTES",
                                    "bytes per block, 1-65536 or with k: 1k-64k (default 512)"},
                                   size_in(1, DiskConfig::MAX_BLOCK_SIZE), "is not a block size from 1 to 65536 (64k)",
                                   [](DiskConfig& c, uint64_t n) { c.block_size = static_cast<uint32_t>(n); }),
        number_setting<DiskConfig>({"disk-capacity", "BLOCKS",
                                    "blocks on the disk, 1-4294967296 (default 2097152, or the size of the image)"},
                                   count_in(1, DiskConfig::MAX_CAPACITY),
                                   "is not a number of blocks from 1 to 4294967296",
                                   [](DiskConfig& c, uint64_t n) { c.capacity = n; }),
        Row{{"disk-image", "FILE",
             "keep the disk's blocks in FILE, a regular file whose size gives the capacity; "
             "a missing FILE is created, sparse (default: in memory, unwritten blocks read as zeros)"},
            set_image},
        number_setting<DiskConfig>(
            {"disk-sdtr-min-period", "FACTOR",
             "the shortest synchronous period the disk accepts, as an SDTR factor of 4 ns, 1-255 "
             "(default 25: 100 ns)"},
            count_in(1, 255), "is not a period factor from 1 to 255",
            [](DiskConfig& c, uint64_t n) { c.sdtr.min_period_factor = static_cast<uint8_t>(n); }),
        number_setting<DiskConfig>({"disk-sdtr-max-offset", "N",
                                    "the largest synchronous REQ/ACK offset the disk accepts, 0-255 (default 15; 0: "
                                    "asynchronous only)"},
                                   count_in(0, 255), "is not an offset from 0 to 255",
                                   [](DiskConfig& c, uint64_t n) { c.sdtr.max_offset = static_cast<uint8_t>(n); }),
        Row{{"disk-sdtr-reject", "all|FACTOR",
             "answer SDTR with MESSAGE REJECT: always, or when the period factor asked for is "
             "below FACTOR (1-255)"},
            set_sdtr_reject},
        number_setting<DiskConfig>(
            {"disk-sdtr-answer-offset", "N", "fault: answer every SDTR with offset N (0-255), whatever was asked"},
            count_in(0, 255), "is not an offset from 0 to 255",
            [](DiskConfig& c, uint64_t n) { c.faults.sdtr_answer_offset = static_cast<int16_t>(n); }),
        number_setting<DiskConfig>({"disk-sdtr-answer-period", "FACTOR",
                                    "fault: answer every SDTR with period factor FACTOR (0-255), whatever was asked"},
                                   count_in(0, 255), "is not a period factor from 0 to 255",
                                   [](DiskConfig& c, uint64_t n) {
                                       c.faults.sdtr_answer_period = static_cast<int16_t>(n);
                                   }),
        Row{{"disk-disconnect", "honour|always|never",
             "disconnect for a read or write when IDENTIFY allows it (honour, the default), on "
             "every read and write, or never"},
            set_disconnect},
        number_setting<DiskConfig>({"disk-reselect-delay", "TIME",
                                    "time from a disconnect to the reselection, 200us-60s, in ns, us, ms or s; a "
                                    "bare number counts microseconds (default 500us)"},
                                   time_in(200'000, 60'000'000'000, 1'000),
                                   "is not a time from 200us to 60s (ns, us, ms or s; a bare number counts "
                                   "microseconds)",
                                   [](DiskConfig& c, uint64_t n) { c.reselect_delay = n; }),
        switch_setting<DiskConfig>(
            {"disk-strict-link", nullptr,
             "refuse the link bit of the control byte on every command (CHECK CONDITION, INVALID "
             "FIELD IN CDB), as SCSI-2 has a disk without linked commands do; by default it asks a "
             "read or write for a delay between the REQs of its data"},
            [](DiskConfig& c) { c.strict_link = true; }),
        switch_setting<DiskConfig>(
            {"disk-unit-attention", nullptr,
             "CHECK CONDITION, UNIT ATTENTION (06/29/00) once for each initiator after power-on and "
             "after every reset"},
            [](DiskConfig& c) { c.faults.unit_attention = true; }),
        Row{{"disk-check-condition", "OP:KEY/ASC/ASCQ",
             "CHECK CONDITION with this sense on every command with opcode OP (all in hexadecimal, "
             "e.g. 08:3/11/00); up to 8 times for different opcodes"},
            add_check_condition},
        number_setting<DiskConfig>({"disk-sense-length", "BYTES",
                                    "bytes of sense data the disk sends, 1-255 (default 18, the fixed format; the "
                                    "allocation length still limits them)"},
                                   size_in(1, 255), "is not a length from 1 to 255",
                                   [](DiskConfig& c, uint64_t n) { c.faults.sense_length = static_cast<uint16_t>(n); }),
        Row{{"disk-parity-error", "PHASE:N",
             "fault: send byte N (from 0) of PHASE with bad parity, in every command; PHASE is "
             "data (DATA IN), status or message (MESSAGE IN)",
             "data: status: message:"},
            set_parity_error},
        switch_setting<DiskConfig>({"disk-skip-data", nullptr,
                                    "fault: go to STATUS (GOOD) straight after the CDB of a read or write"},
                                   [](DiskConfig& c) { c.faults.skip_data = true; }),
        Row{{"disk-message-before-data", "NN",
             "fault: send message NN (hexadecimal, e.g. 00 or 03) in MESSAGE IN before the data of "
             "a read or write"},
            set_message_before_data},
        Row{{"disk-message-before-status", "NN",
             "fault: send message NN (hexadecimal, e.g. 03) in MESSAGE IN before the status of every "
             "command"},
            set_message_before_status},
        switch_setting<DiskConfig>({"disk-extra-status-byte", nullptr,
                                    "fault: send two status bytes before the message"},
                                   [](DiskConfig& c) { c.faults.extra_status_byte = true; }),
        switch_setting<DiskConfig>(
            {"disk-command-after-identify", nullptr,
             "fault: go to COMMAND straight after the IDENTIFY of a selection, although ATN is still "
             "asserted (the messages after it are not taken)"},
            [](DiskConfig& c) { c.faults.command_after_identify = true; }),
        switch_setting<DiskConfig>({"disk-no-command-after-sdtr", nullptr,
                                    "fault: after answering SDTR go to bus free instead of COMMAND"},
                                   [](DiskConfig& c) { c.faults.no_command_after_sdtr = true; }),
        Row{{"disk-sdtr-no-answer", "command|reject-early|again",
             "fault: leave SDTR unanswered in MESSAGE IN: go on to COMMAND (asynchronous), reject it "
             "in MESSAGE IN after its third byte while ATN is still asserted, or ask for it again "
             "(REQ once more in MESSAGE OUT after its last byte; the second one is answered)"},
            set_sdtr_no_answer},
        Row{{"disk-corrupt-read", "OFFSET:XX",
             "fault: XOR byte OFFSET (decimal, from 0) of the data of every read with XX "
             "(hexadecimal)"},
            set_corrupt_read},
        Row{{"disk-hang", "command|data|status|message|reselect",
             "fault: stop answering in COMMAND, in the data phase, in STATUS, in the final MESSAGE "
             "IN, or after a disconnect (never reselect); a bus reset ends it"},
            set_hang},
    };
    return table;
}

}  // namespace

const SettingTable<DiskConfig>& disk_setting_table() { return rows(); }

bool apply_disk_setting(DiskConfig& config, std::string_view name, std::string_view value, std::string* error) {
    return apply_setting(rows(), "disk", config, name, value, error);
}

}  // namespace emu
