// iscsi_peer.h - the initiator's side of an IscsiConnection for tests and
// fuzzing: PDUs built as an initiator sends them, the connection's output cut
// back into PDUs, and a portal stand-in that records the tasks it is given.
#ifndef TESTS_SUPPORT_ISCSI_PEER_H
#define TESTS_SUPPORT_ISCSI_PEER_H

#include <string>
#include <vector>

#include "emu/devices/iscsi/iscsi_connection.h"
#include "emu/devices/iscsi/iscsi_pdu.h"

namespace iscsi_peer {

using emu::Pdu;

// A portal with two targets (IDs 0 and 3 of bus "local"): tasks are kept
// for the test to answer.
class FakePortal : public emu::PortalServices {
public:
    bool known_target(const std::string& name) const override { return target_id(name) >= 0; }
    int target_id(const std::string& name) const override {
        if (name == "iqn.2027-01.org.xr71:local.id0") return 0;
        if (name == "iqn.2027-01.org.xr71:local.id3") return 3;
        return -1;
    }
    std::vector<std::string> target_names() const override {
        return {"iqn.2027-01.org.xr71:local.id0", "iqn.2027-01.org.xr71:local.id3"};
    }
    const emu::ChapCredentials* chap() const override { return chap_ptr; }
    uint16_t new_tsih() override { return 0x1234; }
    void queue(emu::PortalTask* task) override { queued.push_back(task); }
    bool withdraw(emu::PortalTask* task) override {
        for (auto it = queued.begin(); it != queued.end(); ++it)
            if (*it == task) {
                queued.erase(it);
                return true;
            }
        return true;
    }
    void reset_bus() override { ++resets; }
    void log(const std::string& line) override { logged.push_back(line); }

    const emu::ChapCredentials* chap_ptr = nullptr;
    std::vector<emu::PortalTask*> queued;
    int resets = 0;
    std::vector<std::string> logged;
};

inline std::vector<uint8_t> bytes_of(const Pdu& p, bool header_digest = false, bool data_digest = false) {
    std::vector<uint8_t> out;
    p.serialize(out, header_digest, data_digest);
    return out;
}

inline void set_keys(Pdu& p, const std::string& keys) {  // "a=b;c=d" with ';' for NUL
    p.data.clear();
    for (char c : keys) p.data.push_back(c == ';' ? 0 : static_cast<uint8_t>(c));
    if (!keys.empty()) p.data.push_back(0);
}

// A login request: stage csg, to nsg with transit.
inline Pdu login_request(uint8_t csg, uint8_t nsg, bool transit, const std::string& keys, uint32_t tag = 1) {
    Pdu p = Pdu::make(emu::iscsi::LOGIN_REQUEST | emu::iscsi::IMMEDIATE, false);
    p.bhs[1] = static_cast<uint8_t>((transit ? 0x80 : 0) | csg << 2 | (transit ? nsg : 0));
    p.bhs[8] = 0x80;
    p.set_u32(16, tag);
    p.set_u32(24, 1);  // CmdSN
    set_keys(p, keys);
    return p;
}

// A SCSI command of LUN 0.
inline Pdu scsi_command(uint32_t tag, uint32_t cmd_sn, std::vector<uint8_t> cdb, bool read, bool write,
                        uint32_t expected, bool final = true) {
    Pdu p = Pdu::make(emu::iscsi::SCSI_COMMAND, final);
    if (read) p.bhs[1] |= 0x40;
    if (write) p.bhs[1] |= 0x20;
    p.set_u32(16, tag);
    p.set_u32(20, expected);
    p.set_u32(24, cmd_sn);
    for (size_t k = 0; k < cdb.size() && k < 16; ++k) p.bhs[32 + k] = cdb[k];
    return p;
}

inline Pdu data_out(uint32_t tag, uint32_t ttt, uint32_t data_sn, uint32_t offset, std::vector<uint8_t> data,
                    bool final) {
    Pdu p = Pdu::make(emu::iscsi::DATA_OUT, final);
    p.set_u32(16, tag);
    p.set_u32(20, ttt);
    p.set_u32(36, data_sn);
    p.set_u32(40, offset);
    p.data = std::move(data);
    return p;
}

// The connection's output so far as PDUs (taken from it).
inline std::vector<Pdu> take_output(emu::IscsiConnection& c, bool header_digest = false, bool data_digest = false) {
    std::vector<Pdu> pdus;
    emu::PduReader r;
    r.set_digests(header_digest, data_digest);
    r.set_max_data(1u << 24);
    std::vector<uint8_t>& out = c.output();
    size_t at = 0;
    while (at < out.size()) {
        size_t used = 0;
        const emu::PduReader::Status s = r.feed(out.data() + at, out.size() - at, &used);
        at += used;
        if (s != emu::PduReader::Status::ready) break;
        pdus.push_back(r.take());
    }
    out.clear();
    return pdus;
}

// Logs `c` in to target ID 0 in one request; the keys are those given.
inline void log_in(emu::IscsiConnection& c, const std::string& keys) {
    const Pdu p = login_request(1, 3, true,
                                "InitiatorName=iqn.2027-01.test:peer;SessionType=Normal;TargetName="
                                "iqn.2027-01.org.xr71:local.id0" +
                                    (keys.empty() ? "" : ";" + keys));
    const std::vector<uint8_t> b = bytes_of(p);
    c.receive(b.data(), b.size());
}

}  // namespace iscsi_peer

#endif
