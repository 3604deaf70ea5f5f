#include "emu/devices/scsi_disk_settings.h"
#include "emu/devices/setting_number.h"

#include <cstdint>
#include <optional>

namespace emu {

namespace {


std::optional<uint64_t> in_range(std::string_view v, uint64_t lo, uint64_t hi, bool hex_default = false) {
    auto n = setting_number(v, hex_default);
    if (!n || *n < lo || *n > hi) return std::nullopt;
    return n;
}

// Splits "a<sep>b" once; false when `sep` is missing.
bool split(std::string_view v, char sep, std::string_view* a, std::string_view* b) {
    // The first separator counts, so "3/11/00" gives "3" and "11/00", and add_check_condition()
    // can split the rest again. Both halves are views into the caller's text and may be empty.
    // Without a separator the outputs keep their old values.
    const size_t at = v.find(sep);
    if (at == std::string_view::npos) return false;
    *a = v.substr(0, at);
    *b = v.substr(at + 1);
    return true;
}

// Applies a value or says why it is not accepted ("" when applied).
using Apply = std::string (*)(DiskConfig&, std::string_view);

struct Row {
    DiskSettingInfo info;
    Apply apply;
};

// The 8 is also spelled out in the error text of add_check_condition() and in the help of its row,
// so the three change together.
constexpr size_t MAX_FORCED_CHECKS = 8;

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {{"no-disk", nullptr, "no disk on the bus: a selection of its ID times out"},
         [](DiskConfig& c, std::string_view) -> std::string {
             c.present = false;
             return "";
         }},
        {{"disk-id", "N", "the disk's bus ID, 0-7 (default 0)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             auto n = in_range(v, 0, 7);
             if (!n) return "is not a bus ID from 0 to 7";
             c.id = static_cast<uint8_t>(*n);
             return "";
         }},
        {{"disk-block-size", "BYTES", "bytes per block, 1-65536 (default 512)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             auto n = in_range(v, 1, DiskConfig::MAX_BLOCK_SIZE);
             if (!n) return "is not a block size from 1 to 65536";
             c.block_size = static_cast<uint32_t>(*n);
             return "";
         }},
        {{"disk-capacity", "BLOCKS",
          "blocks on the disk, 1-4294967296 (default 2097152, or the size of the image)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             auto n = in_range(v, 1, DiskConfig::MAX_CAPACITY);
             if (!n) return "is not a number of blocks from 1 to 4294967296";
             c.capacity = *n;
             return "";
         }},
        {{"disk-image", "FILE",
          "keep the disk's blocks in FILE, a regular file whose size gives the capacity; "
          "a missing FILE is created, sparse (default: in memory, unwritten blocks read as zeros)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             if (v.empty()) return "is not a file name";
             if (v.find('\0') != std::string_view::npos) return "is not a file name";
             c.image_path = std::string(v);
             return "";
         }},
        {{"disk-sdtr-min-period", "FACTOR",
          "the shortest synchronous period the disk accepts, as an SDTR factor of 4 ns, 1-255 "
          "(default 25: 100 ns)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             auto n = in_range(v, 1, 255);
             if (!n) return "is not a period factor from 1 to 255";
             c.sdtr.min_period_factor = static_cast<uint8_t>(*n);
             return "";
         }},
        {{"disk-sdtr-max-offset", "N",
          "the largest synchronous REQ/ACK offset the disk accepts, 0-255 (default 15; 0: "
          "asynchronous only)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             auto n = in_range(v, 0, 255);
             if (!n) return "is not an offset from 0 to 255";
             c.sdtr.max_offset = static_cast<uint8_t>(*n);
             return "";
         }},
        {{"disk-sdtr-reject", "all|FACTOR",
          "answer SDTR with MESSAGE REJECT: always, or when the period factor asked for is "
          "below FACTOR (1-255)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             if (v == "all") {
                 c.faults.sdtr_reject_all = true;
                 return "";
             }
             auto n = in_range(v, 1, 255);
             if (!n) return "is not 'all' or a period factor from 1 to 255";
             c.faults.sdtr_reject_below = static_cast<uint8_t>(*n);
             return "";
         }},
        {{"disk-sdtr-answer-offset", "N", "fault: answer every SDTR with offset N (0-255), whatever was asked"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             auto n = in_range(v, 0, 255);
             if (!n) return "is not an offset from 0 to 255";
             c.faults.sdtr_answer_offset = static_cast<int16_t>(*n);
             return "";
         }},
        {{"disk-sdtr-answer-period", "FACTOR",
          "fault: answer every SDTR with period factor FACTOR (0-255), whatever was asked"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             auto n = in_range(v, 0, 255);
             if (!n) return "is not a period factor from 0 to 255";
             c.faults.sdtr_answer_period = static_cast<int16_t>(*n);
             return "";
         }},
        {{"disk-disconnect", "honour|always|never",
          "disconnect for a read or write when IDENTIFY allows it (honour, the default), on "
          "every read and write, or never"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             if (v == "honour" || v == "honor")
                 c.disconnect = DisconnectPolicy::honour;
             else if (v == "always")
                 c.disconnect = DisconnectPolicy::always;
             else if (v == "never")
                 c.disconnect = DisconnectPolicy::never;
             else
                 return "is not honour, always or never";
             return "";
         }},
        {{"disk-reselect-delay", "US",
          "microseconds from a disconnect to the reselection, 200-60000000 (default 500)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             auto n = in_range(v, 200, 60'000'000);
             if (!n) return "is not a delay from 200 to 60000000 microseconds";
             c.reselect_delay = *n * 1000;
             return "";
         }},
        {{"disk-strict-link", nullptr,
          "refuse the link bit of the control byte on every command (CHECK CONDITION, INVALID "
          "FIELD IN CDB), as SCSI-2 has a disk without linked commands do; by default it asks a "
          "read or write for a delay between the REQs of its data"},
         [](DiskConfig& c, std::string_view) -> std::string {
             c.strict_link = true;
             return "";
         }},
        {{"disk-unit-attention", nullptr,
          "CHECK CONDITION, UNIT ATTENTION (06/29/00) once for each initiator after power-on and "
          "after every reset"},
         [](DiskConfig& c, std::string_view) -> std::string {
             c.faults.unit_attention = true;
             return "";
         }},
        {{"disk-check-condition", "OP:KEY/ASC/ASCQ",
          "CHECK CONDITION with this sense on every command with opcode OP (all in hexadecimal, "
          "e.g. 08:3/11/00); up to 8 times for different opcodes"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             const char* why = "is not OP:KEY/ASC/ASCQ in hexadecimal, e.g. 08:3/11/00";
             std::string_view op, sense, key, rest, asc, ascq;
             if (!split(v, ':', &op, &sense) || !split(sense, '/', &key, &rest) || !split(rest, '/', &asc, &ascq))
                 return why;
             auto o = in_range(op, 0, 0xFF, true);
             auto k = in_range(key, 0, 0xF, true);
             auto a = in_range(asc, 0, 0xFF, true);
             auto q = in_range(ascq, 0, 0xFF, true);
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
         }},
        {{"disk-sense-length", "BYTES",
          "bytes of sense data the disk sends, 1-255 (default 18, the fixed format; the "
          "allocation length still limits them)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             auto n = in_range(v, 1, 255);
             if (!n) return "is not a length from 1 to 255";
             c.faults.sense_length = static_cast<uint16_t>(*n);
             return "";
         }},
        {{"disk-parity-error", "PHASE:N",
          "fault: send byte N (from 0) of PHASE with bad parity, in every command; PHASE is "
          "data (DATA IN), status or message (MESSAGE IN)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             const char* why = "is not data:N, status:N or message:N";
             std::string_view phase, index;
             if (!split(v, ':', &phase, &index)) return why;
             auto n = in_range(index, 0, UINT32_MAX);
             if (!n) return why;
             ParityPhase p;
             if (phase == "data")
                 p = ParityPhase::data_in;
             else if (phase == "status")
                 p = ParityPhase::status;
             else if (phase == "message")
                 p = ParityPhase::message_in;
             else
                 return why;
             c.faults.parity_phase = p;
             c.faults.parity_index = static_cast<uint32_t>(*n);
             return "";
         }},
        {{"disk-skip-data", nullptr, "fault: go to STATUS (GOOD) straight after the CDB of a read or write"},
         [](DiskConfig& c, std::string_view) -> std::string {
             c.faults.skip_data = true;
             return "";
         }},
        {{"disk-message-before-data", "NN",
          "fault: send message NN (hexadecimal, e.g. 00 or 03) in MESSAGE IN before the data of "
          "a read or write"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             auto n = in_range(v, 0, 0xFF, true);
             if (!n) return "is not a message byte in hexadecimal";
             c.faults.message_before_data = static_cast<int16_t>(*n);
             return "";
         }},
        {{"disk-extra-status-byte", nullptr, "fault: send two status bytes before the message"},
         [](DiskConfig& c, std::string_view) -> std::string {
             c.faults.extra_status_byte = true;
             return "";
         }},
        {{"disk-no-command-after-sdtr", nullptr,
          "fault: after answering SDTR go to bus free instead of COMMAND"},
         [](DiskConfig& c, std::string_view) -> std::string {
             c.faults.no_command_after_sdtr = true;
             return "";
         }},
        {{"disk-corrupt-read", "OFFSET:XX",
          "fault: XOR byte OFFSET (decimal, from 0) of the data of every read with XX "
          "(hexadecimal)"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             const char* why = "is not OFFSET:XX (decimal offset, hexadecimal mask), e.g. 100:01";
             std::string_view off, mask;
             if (!split(v, ':', &off, &mask)) return why;
             auto o = setting_number(off);
             auto m = in_range(mask, 1, 0xFF, true);
             if (!o || !m) return why;
             c.faults.corrupt_read = true;
             c.faults.corrupt_offset = *o;
             c.faults.corrupt_xor = static_cast<uint8_t>(*m);
             return "";
         }},
        {{"disk-hang", "command|data|status|message|reselect",
          "fault: stop answering in COMMAND, in the data phase, in STATUS, in the final MESSAGE "
          "IN, or after a disconnect (never reselect); a bus reset ends it"},
         [](DiskConfig& c, std::string_view v) -> std::string {
             DiskHang h;
             if (v == "command")
                 h = DiskHang::command;
             else if (v == "data")
                 h = DiskHang::data;
             else if (v == "status")
                 h = DiskHang::status;
             else if (v == "message")
                 h = DiskHang::message;
             else if (v == "reselect")
                 h = DiskHang::reselect;
             else
                 return "is not command, data, status, message or reselect";
             c.faults.hang = h;
             return "";
         }},
    };
    return table;
}

}  // namespace

const std::vector<DiskSettingInfo>& disk_setting_table() {
    // Made once from rows(), in the same order, so a new row shows up here without further work.
    // The copies share pointers to string literals, which live as long as the program.
    static const std::vector<DiskSettingInfo> table = [] {
        std::vector<DiskSettingInfo> t;
        for (const Row& r : rows()) t.push_back(r.info);
        return t;
    }();
    return table;
}

bool apply_disk_setting(DiskConfig& config, std::string_view name, std::string_view value,
                        std::string* error) {
    if (name.substr(0, 2) == "--") name.remove_prefix(2);
    for (const Row& r : rows()) {
        if (name != r.info.name) continue;
        const std::string option = std::string("--") + r.info.name;
        if (!r.info.value && !value.empty()) {
            if (error) *error = option + " takes no value";
            return false;
        }
        DiskConfig changed = config;
        const std::string why = r.apply(changed, value);
        if (!why.empty()) {
            if (error) *error = option + ": '" + std::string(value) + "' " + why;
            return false;
        }
        config = std::move(changed);
        return true;
    }
    if (error) *error = "--" + std::string(name) + ": not a disk setting";
    return false;
}

}  // namespace emu
