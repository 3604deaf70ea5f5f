// One table of CDBs, sent to the emulated disk's command set and to tgtd
// through the bridge's, the answers compared field by field: status; sense
// key, ASC and ASCQ; data length and bytes.  Where the two differ the row
// names the difference and why the disk keeps its answer (it follows SCSI-2
// where tgtd follows a later standard); any other difference fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emu/devices/disk/disk_commands.h"
#include "emu/devices/disk/disk_medium.h"
#include "emu/devices/iscsi/iscsi_bridge.h"
#include "emu/devices/iscsi/iscsi_client.h"
#include "iscsi/tgtd_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Answer {
    int status = -1;
    int key = -1, asc = -1, ascq = -1;  // from REQUEST SENSE after CHECK CONDITION
    Bytes data;                         // data in (data out: empty)
    uint64_t moved = 0;                 // bytes of the data phase, either way
};

// One command on a command set as the target's state machine runs it, and
// a REQUEST SENSE after a CHECK CONDITION.
Answer execute(emu::CommandSet& set, const Bytes& cdb, int lun = 0) {
    Answer a;
    const emu::CommandPlan plan = set.start(7, lun, cdb.data(), cdb.size());
    a.moved = plan.length;
    if (plan.direction == emu::DataDirection::in) {
        a.data.resize(plan.length);
        set.read_data(0, a.data.data(), a.data.size());
    } else if (plan.direction == emu::DataDirection::out) {
        Bytes out(plan.length);
        for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>(k * 13 + 1);
        set.write_data(0, out.data(), out.size());
    }
    a.status = set.finish();
    if (a.status == 0x02) {
        const Bytes rs = {0x03, 0, 0, 0, 18, 0};
        const emu::CommandPlan sp = set.start(7, lun, rs.data(), rs.size());
        Bytes sense(sp.length);
        set.read_data(0, sense.data(), sense.size());
        set.finish();
        if (sense.size() >= 14) {
            a.key = sense[2] & 0x0F;
            a.asc = sense[12];
            a.ascq = sense[13];
        }
    }
    return a;
}

std::string hex(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// "field: disk X, tgtd Y; ..." for the fields that differ; bytes of the
// data compared where `data_bytes` says (all when empty).
std::string differences(const Answer& d, const Answer& t, const std::vector<size_t>& data_bytes) {
    std::string out;
    auto add = [&](const std::string& field, const std::string& dv, const std::string& tv) {
        if (dv == tv) return;
        if (!out.empty()) out += "; ";
        out += field + ": disk " + dv + ", tgtd " + tv;
    };
    add("status", hex(d.status), hex(t.status));
    if (d.status == 0x02 || t.status == 0x02) {
        add("sense", hex(d.key) + "/" + hex(d.asc) + "/" + hex(d.ascq),
            hex(t.key) + "/" + hex(t.asc) + "/" + hex(t.ascq));
    }
    add("length", std::to_string(d.moved), std::to_string(t.moved));
    std::vector<size_t> at = data_bytes;
    if (at.empty())
        for (size_t k = 0; k < std::max(d.data.size(), t.data.size()); ++k) at.push_back(k);
    size_t differing = 0;
    for (size_t k : at) {
        const std::string dv = k < d.data.size() ? hex(d.data[k]) : "--";
        const std::string tv = k < t.data.size() ? hex(t.data[k]) : "--";
        if (dv != tv && ++differing <= 8) add("byte " + std::to_string(k), dv, tv);
    }
    if (differing > 8) out += "; " + std::to_string(differing - 8) + " more bytes differ";
    return out;
}

struct Row {
    const char* what;
    Bytes cdb;
    std::vector<size_t> data_bytes;  // bytes of the data compared (empty: all)
    const char* difference;          // what differs, "" for nothing
    const char* reason;              // why the disk keeps its answer
};

TEST(Differential, TheDiskAnswersAsTgtdDoesOrTheTableSaysWhyNot) {
    auto env = iscsi_test::tgtd_env();
    if (!env) GTEST_SKIP() << iscsi_test::SKIP_TEXT;
    emu::IscsiClient client(env->url);
    std::string why;
    ASSERT_TRUE(client.connect(&why)) << why;
    emu::IscsiCommands bridge(client, 0);
    bridge.set_report_sink(nullptr);
    execute(bridge, {0, 0, 0, 0, 0, 0});  // the session's unit attention

    emu::DiskConfig config;
    emu::SparseMedium medium(512, emu::DiskConfig::DEFAULT_CAPACITY);
    emu::DirectAccessUnit disk(config, medium);

    const uint8_t last_hi = 0x1F;  // last LBA 0x1FFFFF: 1 GiB of 512-byte blocks on both
    const std::vector<Row> table = {
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, {}, "", ""},
        {"REQUEST SENSE 18, nothing pending", {0x03, 0, 0, 0, 18, 0}, {}, "", ""},
        {"REQUEST SENSE allocation length 0",
         {0x03, 0, 0, 0, 0, 0},
         {},
         "length: disk 4, tgtd 0; byte 0: disk 70, tgtd --; byte 1: disk 00, tgtd --; byte 2: disk 00, tgtd --; "
         "byte 3: disk 00, tgtd --",
         "SCSI-2: an allocation length of 0 means 4 bytes of sense; SPC-3 (tgtd) made it mean none"},
        {"INQUIRY 36",
         {0x12, 0, 0, 0, 36, 0},
         {0, 1, 2, 3, 4, 7},
         "byte 2: disk 02, tgtd 05; byte 3: disk 02, tgtd 12; byte 4: disk 1F, tgtd 3D; byte 7: disk 10, tgtd 02",
         "version 2 (SCSI-2) against 5 (SPC-3); HISUP (byte 3 bit 4) and the version descriptors that make "
         "the additional length 61 came after SCSI-2; byte 7: the disk is a parallel SCSI device that "
         "negotiates SDTR (Sync) without queueing, tgtd an iSCSI LUN with command queueing (CmdQue)"},
        {"INQUIRY 5",
         {0x12, 0, 0, 0, 5, 0},
         {0, 1, 3},
         "byte 3: disk 02, tgtd 12",
         "HISUP (byte 3 bit 4) came after SCSI-2; the allocation length cuts both at 5 bytes"},
        {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, "", ""},
        {"WRITE(10) 2 blocks at 0x123456", {0x2A, 0, 0, 0x12, 0x34, 0x56, 0, 0, 2, 0}, {}, "", ""},
        {"READ(10) 2 blocks at 0x123456", {0x28, 0, 0, 0x12, 0x34, 0x56, 0, 0, 2, 0}, {}, "", ""},
        // Reads cover only blocks this table wrote: other tests write to
        // tgtd's LUN too.
        {"WRITE(6) length 0 (256 blocks) at 0x1F0000", {0x0A, 0x1F, 0, 0, 0, 0}, {}, "", ""},
        {"READ(6) 1 block at 0x1F0000", {0x08, 0x1F, 0, 0, 1, 0}, {}, "", ""},
        {"READ(6) length 0 (256 blocks) at 0x1F0000", {0x08, 0x1F, 0, 0, 0, 0}, {}, "", ""},
        {"READ(10) length 0", {0x28, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {}, "", ""},
        {"WRITE(10) length 0", {0x2A, 0, 0, 0, 1, 0, 0, 0, 0, 0}, {}, "", ""},
        {"READ(10) the last block", {0x28, 0, 0, last_hi, 0xFF, 0xFF, 0, 0, 1, 0}, {0}, "", ""},
        {"READ(10) past the end", {0x28, 0, 0, 0x20, 0, 0, 0, 0, 1, 0}, {}, "", ""},
        {"READ(10) across the end", {0x28, 0, 0, last_hi, 0xFF, 0xFF, 0, 0, 2, 0}, {}, "", ""},
        {"WRITE(10) past the end",
         {0x2A, 0, 0, 0x20, 0, 0, 0, 0, 1, 0},
         {},
         "length: disk 0, tgtd 512",
         "same status and sense (05/21/00); the bridge has to take the data-out phase before the LUN can "
         "judge the command (iSCSI carries the data with the command), the disk refuses before DATA OUT"},
        {"READ(6) past the end", {0x08, 0x1F, 0xFF, 0xFF, 2, 0}, {}, "", ""},
        {"unknown opcode 0x02", {0x02, 0, 0, 0, 0, 0}, {}, "", ""},
        {"unknown opcode 0x29 (10-byte group)", {0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, "", ""},
        {"TEST UNIT READY, reserved bit in byte 1", {0x00, 0x01, 0, 0, 0, 0}, {}, "", ""},
        {"REQUEST SENSE, byte 1 bit 0 set", {0x03, 0x01, 0, 0, 18, 0}, {0}, "", ""},
        {"READ(10), reserved bits in byte 6", {0x28, 0, 0, 0x1F, 0, 0, 0x1F, 0, 1, 0}, {}, "", ""},
        {"INQUIRY, EVPD 0 with page code", {0x12, 0, 0x80, 0, 36, 0}, {0}, "", ""},
        {"TEST UNIT READY, LUN 1 in the CDB",
         {0x00, 0x20, 0, 0, 0, 0},
         {},
         "status: disk 02, tgtd 00; sense: disk 05/25/00, tgtd FF/FF/FF",
         "SCSI-2 addresses a logical unit by CDB byte 1 bits 7-5 when no IDENTIFY came; SPC-3 made those "
         "bits reserved and tgtd ignores them (iSCSI carries the LUN outside the CDB)"},
        {"INQUIRY, link bit", {0x12, 0, 0, 0, 36, 0x01}, {0}, "", ""},
        {"INQUIRY allocation length 0", {0x12, 0, 0, 0, 0, 0}, {}, "", ""},
        {"vendor opcode 0xC0 (no known length)", {0xC0}, {}, "", ""},
        {"MODE SENSE(6) all pages",
         {0x1A, 0, 0x3F, 0, 255, 0},
         {0},
         "status: disk 02, tgtd 00; sense: disk 05/20/00, tgtd FF/FF/FF; length: disk 0, tgtd 106; byte 0: disk --, tgtd 69",
         "MODE SENSE is optional for a direct-access device in SCSI-2; the disk has the bench's commands and "
         "answers every other opcode with INVALID COMMAND OPERATION CODE, tgtd has mode pages"},
    };
    std::string report;
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // The disk sees the LUN of the CDB, as without IDENTIFY; the bridge
        // sends the CDB as it is.
        const int lun = row.cdb.size() > 1 && (row.cdb[1] >> 5) ? -1 : 0;
        const Answer d = execute(disk, row.cdb, lun);
        const Answer t = execute(bridge, row.cdb, lun);
        const std::string diff = differences(d, t, row.data_bytes);
        report += std::string("  ") + row.what + ": " + (diff.empty() ? "same" : diff) + "\n";
        EXPECT_EQ(diff, row.difference) << row.reason;
    }
    std::printf("%s", report.c_str());
}

}  // namespace
