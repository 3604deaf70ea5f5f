// The iSCSI portal's protocol parts without sockets: the PDU framing and
// digests, the login's negotiation and CHAP, and a connection's commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <nettle/md5.h>
}

#include "emu/devices/iscsi/iscsi_connection.h"
#include "emu/devices/iscsi/iscsi_login.h"
#include "emu/devices/iscsi/iscsi_pdu.h"
#include "support/iscsi_peer.h"

namespace {

using emu::Pdu;
using emu::PduReader;
using namespace iscsi_peer;

// ------------------------------------------------------------- framing ----

TEST(IscsiCrc32c, KnownValues) {
    const char* check = "123456789";
    EXPECT_EQ(emu::crc32c(reinterpret_cast<const uint8_t*>(check), 9), 0xE3069283u);
    // RFC 3720 B.4: 32 bytes of zeros, and of 0xFF.
    std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF);
    EXPECT_EQ(emu::crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
    EXPECT_EQ(emu::crc32c(ones.data(), ones.size()), 0x62A8AB43u);
    // In pieces as in one.
    std::vector<uint8_t> inc(100);
    for (size_t k = 0; k < inc.size(); ++k) inc[k] = static_cast<uint8_t>(k * 7);
    EXPECT_EQ(emu::crc32c(inc.data() + 37, 63, emu::crc32c(inc.data(), 37)), emu::crc32c(inc.data(), 100));
}

TEST(IscsiPduReader, APduComesBackWholeHoweverTheBytesArriveWithAndWithoutDigests) {
    for (bool digests : {false, true}) {
        Pdu p = Pdu::make(emu::iscsi::NOP_OUT | emu::iscsi::IMMEDIATE);
        p.set_u32(16, 0xABCD);
        p.data = {1, 2, 3, 4, 5};  // padded to 8 on the wire
        const std::vector<uint8_t> wire = bytes_of(p, digests, digests);
        EXPECT_EQ(wire.size(), 48u + 8 + (digests ? 8 : 0));
        for (size_t step : {size_t{1}, size_t{7}, wire.size()}) {
            PduReader r;
            r.set_digests(digests, digests);
            size_t at = 0;
            PduReader::Status s = PduReader::Status::need_more;
            while (at < wire.size() && s == PduReader::Status::need_more) {
                size_t used = 0;
                s = r.feed(wire.data() + at, std::min(step, wire.size() - at), &used);
                at += used;
            }
            ASSERT_EQ(s, PduReader::Status::ready) << "step " << step;
            EXPECT_EQ(at, wire.size());
            const Pdu got = r.take();
            EXPECT_EQ(got.task_tag(), 0xABCDu);
            EXPECT_EQ(got.data, p.data);
            EXPECT_FALSE(r.partial());
        }
    }
}

TEST(IscsiPduReader, BadDigestsAndSegmentsPastTheLimitAreErrors) {
    Pdu p = Pdu::make(emu::iscsi::NOP_OUT);
    p.data.assign(100, 0x5A);
    struct Case {
        const char* what;
        size_t flip;  // byte to change, or SIZE_MAX
        size_t limit;
    };
    const Case cases[] = {
        {"header digest", 3, 8192},
        {"data digest", 60, 8192},
        {"a segment past the limit", SIZE_MAX, 64},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> wire = bytes_of(p, true, true);
        if (c.flip != SIZE_MAX) wire[c.flip] ^= 0x01;
        PduReader r;
        r.set_digests(true, true);
        r.set_max_data(c.limit);
        size_t used = 0;
        EXPECT_EQ(r.feed(wire.data(), wire.size(), &used), PduReader::Status::error) << c.what;
        EXPECT_FALSE(r.error().empty()) << c.what;
        if (c.flip == SIZE_MAX) {
            EXPECT_EQ(used, 48u) << "the header alone is read";
        }
    }
}

TEST(IscsiTextKeys, PairsParseAndMalformedSegmentsDoNot) {
    emu::TextKeys k;
    const std::string ok = std::string("A=1") + '\0' + "Empty=" + '\0' + "B=x=y" + '\0';
    ASSERT_TRUE(k.parse(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
    ASSERT_EQ(k.pairs().size(), 3u);
    EXPECT_EQ(*k.find("B"), "x=y");
    EXPECT_EQ(*k.find("Empty"), "");
    for (const std::string& bad : {std::string("novalue") + '\0', std::string("=1") + '\0'})
        EXPECT_FALSE(k.parse(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())) << bad;
}

// ------------------------------------------------------------- login ------

struct LoginRun {
    emu::LoginNegotiator::Outcome outcome;
    Pdu response;
    emu::TextKeys keys;
};

LoginRun login_once(emu::LoginNegotiator& n, const Pdu& request) {
    LoginRun r;
    r.outcome = n.handle(request, &r.response);
    r.keys.parse(r.response.data.data(), r.response.data.size());
    return r;
}

const std::string NORMAL =
    "InitiatorName=iqn.2027-01.test:i;SessionType=Normal;TargetName=iqn.2027-01.org.xr71:local.id0";

TEST(IscsiLogin, OperationalKeysAreNegotiatedAsRfc7143SaysWithinThePortalsLimits) {
    FakePortal portal;
    emu::LoginNegotiator n([&](const std::string& t) { return portal.known_target(t); }, nullptr);
    const LoginRun r = login_once(
        n, login_request(1, 3, true,
                         NORMAL + ";HeaderDigest=CRC32C,None;DataDigest=None,CRC32C;MaxRecvDataSegmentLength=4096;"
                                  "MaxBurstLength=1048576;FirstBurstLength=262144;InitialR2T=No;ImmediateData=Yes;"
                                  "MaxOutstandingR2T=4;ErrorRecoveryLevel=2;MaxConnections=8;X-vendor.key=1"));
    ASSERT_EQ(r.outcome, emu::LoginNegotiator::Outcome::full_feature) << n.failure();
    EXPECT_EQ(r.response.bhs[1], 0x80 | 1 << 2 | 3);
    EXPECT_EQ(r.response.bhs[36], 0);
    const struct {
        const char* key;
        const char* want;
    } answers[] = {
        {"HeaderDigest", "CRC32C"},
        {"DataDigest", "None"},
        {"MaxBurstLength", "262144"},
        {"FirstBurstLength", "65536"},
        {"InitialR2T", "No"},
        {"ImmediateData", "Yes"},
        {"MaxOutstandingR2T", "1"},
        {"ErrorRecoveryLevel", "0"},
        {"MaxConnections", "1"},
        {"X-vendor.key", "NotUnderstood"},
        {"MaxRecvDataSegmentLength", "262144"},
        {"TargetPortalGroupTag", "1"},
    };
    for (const auto& a : answers) {
        const std::string* got = r.keys.find(a.key);
        ASSERT_NE(got, nullptr) << a.key;
        EXPECT_EQ(*got, a.want) << a.key;
    }
    const emu::SessionParams& p = n.params();
    EXPECT_TRUE(p.header_digest);
    EXPECT_FALSE(p.data_digest);
    EXPECT_EQ(p.initiator_max_recv, 4096u);
    EXPECT_EQ(p.max_burst, 262144u);
    EXPECT_EQ(p.first_burst, 65536u);
    EXPECT_FALSE(p.initial_r2t);
}

TEST(IscsiLogin, RefusalsCarryTheStatusThatSaysWhy) {
    FakePortal portal;
    emu::ChapCredentials chap{"bench", "a-secret-of-16ch"};
    struct Case {
        const char* what;
        const emu::ChapCredentials* chap;
        Pdu request;
        uint8_t status_class, detail;
    };
    const Case cases[] = {
        {"an unknown target", nullptr,
         login_request(1, 3, true, "InitiatorName=iqn.x;TargetName=iqn.2027-01.org.xr71:local.id5"), 2, 3},
        {"no initiator name", nullptr, login_request(1, 3, true, "TargetName=iqn.2027-01.org.xr71:local.id0"), 2, 7},
        {"CHAP required, security stage skipped", &chap, login_request(1, 3, true, NORMAL), 2, 1},
        {"CHAP required, not offered", &chap, login_request(0, 1, true, NORMAL + ";AuthMethod=None"), 2, 1},
        {"a stage out of order", nullptr, login_request(1, 0, true, NORMAL), 2, 0},
    };
    for (const Case& c : cases) {
        emu::LoginNegotiator n([&](const std::string& t) { return portal.known_target(t); }, c.chap);
        const LoginRun r = login_once(n, c.request);
        EXPECT_EQ(r.outcome, emu::LoginNegotiator::Outcome::failed) << c.what;
        EXPECT_EQ(r.response.bhs[36], c.status_class) << c.what;
        EXPECT_EQ(r.response.bhs[37], c.detail) << c.what;
    }
}

std::string chap_response(uint8_t id, const std::string& secret, const std::string& challenge_hex) {
    std::vector<uint8_t> challenge;
    for (size_t k = 2; k + 1 < challenge_hex.size(); k += 2)
        challenge.push_back(static_cast<uint8_t>(std::stoi(challenge_hex.substr(k, 2), nullptr, 16)));
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, 1, &id);
    md5_update(&ctx, secret.size(), reinterpret_cast<const uint8_t*>(secret.data()));
    md5_update(&ctx, challenge.size(), challenge.data());
    uint8_t d[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof d, d);
    std::string hex = "0x";
    char b[3];
    for (uint8_t x : d) {
        std::snprintf(b, sizeof b, "%02x", x);
        hex += b;
    }
    return hex;
}

TEST(IscsiLogin, OneWayChapLetsTheRightSecretInAndNoOther) {
    FakePortal portal;
    const emu::ChapCredentials chap{"bench", "a-secret-of-16ch"};
    for (const std::string& secret : {std::string("a-secret-of-16ch"), std::string("a-secret-of-16cH")}) {
        emu::LoginNegotiator n([&](const std::string& t) { return portal.known_target(t); }, &chap);
        LoginRun r = login_once(n, login_request(0, 1, true, NORMAL + ";AuthMethod=CHAP,None"));
        ASSERT_EQ(r.outcome, emu::LoginNegotiator::Outcome::more) << n.failure();
        EXPECT_EQ(*r.keys.find("AuthMethod"), "CHAP");
        EXPECT_EQ(r.response.bhs[1] & 0x80, 0) << "no transit before authentication";
        r = login_once(n, login_request(0, 1, false, "CHAP_A=7,5"));
        ASSERT_EQ(r.outcome, emu::LoginNegotiator::Outcome::more) << n.failure();
        ASSERT_EQ(*r.keys.find("CHAP_A"), "5");
        const uint8_t id = static_cast<uint8_t>(std::stoi(*r.keys.find("CHAP_I")));
        const std::string challenge = *r.keys.find("CHAP_C");
        EXPECT_EQ(challenge.size(), 2u + 32);
        r = login_once(n, login_request(0, 1, true, "CHAP_N=bench;CHAP_R=" + chap_response(id, secret, challenge)));
        if (secret == chap.secret) {
            ASSERT_EQ(r.outcome, emu::LoginNegotiator::Outcome::more) << n.failure();
            EXPECT_EQ(r.response.bhs[1], 0x80 | 0 << 2 | 1) << "on to the operational stage";
            r = login_once(n, login_request(1, 3, true, "HeaderDigest=None"));
            EXPECT_EQ(r.outcome, emu::LoginNegotiator::Outcome::full_feature) << n.failure();
        } else {
            EXPECT_EQ(r.outcome, emu::LoginNegotiator::Outcome::failed);
            EXPECT_EQ(r.response.bhs[36], 2);
            EXPECT_EQ(r.response.bhs[37], 1);
        }
    }
}

TEST(IscsiChapFile, OnlyAFileItsOwnerAloneMayReadHoldsTheSecret) {
    const std::string path = ::testing::TempDir() + "xr71-chap-" + std::to_string(getpid());
    struct Case {
        const char* text;
        mode_t mode;
        bool ok;
    };
    const Case cases[] = {
        {"bench a-secret-of-16ch\n", 0600, true},
        {"# the portal's\nbench\na-secret-of-16ch\n", 0400, true},
        {"bench:a-secret-of-16ch", 0600, true},
        {"bench a-secret-of-16ch\n", 0640, false},  // the group may read it
        {"bench a-secret-of-16ch\n", 0604, false},
        {"bench short\n", 0600, false},
        {"bench\n", 0600, false},
    };
    for (const Case& c : cases) {
        std::remove(path.c_str());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, c.text, std::strlen(c.text)), static_cast<ssize_t>(std::strlen(c.text)));
        ::close(fd);
        ::chmod(path.c_str(), c.mode);
        emu::ChapCredentials got;
        std::string why;
        EXPECT_EQ(emu::ChapCredentials::load(path, &got, &why), c.ok) << c.text << " " << why;
        if (c.ok) {
            EXPECT_EQ(got.user, "bench");
            EXPECT_EQ(got.secret, "a-secret-of-16ch");
        } else {
            EXPECT_EQ(why.find("a-secret"), std::string::npos) << "the secret is never shown: " << why;
        }
    }
    std::remove(path.c_str());
}

// ------------------------------------------------------------- commands ---

class PortalConnection : public ::testing::Test {
protected:
    FakePortal portal;
    emu::IscsiConnection c{portal};
    void receive(const Pdu& p) {
        const std::vector<uint8_t> b = bytes_of(p);
        c.receive(b.data(), b.size());
    }
    std::vector<Pdu> logged_in(const std::string& keys) {
        log_in(c, keys);
        std::vector<Pdu> out = take_output(c);
        EXPECT_TRUE(c.full_feature());
        return out;
    }
};

TEST_F(PortalConnection, AWriteIsGatheredThroughR2TsOfMaxBurstLengthThenGoesToTheBusWhole) {
    logged_in("InitialR2T=Yes;ImmediateData=Yes;MaxBurstLength=4096;FirstBurstLength=1024");
    std::vector<uint8_t> data(10000);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 13);
    Pdu cmd = scsi_command(7, 1, {0x2A, 0, 0, 0, 0, 9, 0, 0, 20, 0}, false, true, 10000);
    cmd.data.assign(data.begin(), data.begin() + 1000);  // immediate data
    receive(cmd);
    uint32_t next = 1000;
    for (uint32_t r2t_sn = 0; next < data.size(); ++r2t_sn) {
        std::vector<Pdu> out = take_output(c);
        ASSERT_EQ(out.size(), 1u);
        const Pdu& r2t = out[0];
        ASSERT_EQ(r2t.opcode(), emu::iscsi::R2T);
        EXPECT_EQ(r2t.task_tag(), 7u);
        EXPECT_EQ(r2t.u32(36), r2t_sn);
        EXPECT_EQ(r2t.u32(40), next);
        const uint32_t want = r2t.u32(44);
        EXPECT_EQ(want, std::min<uint32_t>(4096, 10000 - next));
        EXPECT_TRUE(portal.queued.empty()) << "not before all data is in";
        // In two Data-Outs.
        const uint32_t half = want / 2;
        receive(data_out(7, r2t.u32(20), 0, next, {data.begin() + next, data.begin() + next + half}, false));
        receive(
            data_out(7, r2t.u32(20), 1, next + half, {data.begin() + next + half, data.begin() + next + want}, true));
        next += want;
    }
    ASSERT_EQ(portal.queued.size(), 1u);
    emu::PortalTask* t = portal.queued[0];
    EXPECT_TRUE(t->write);
    EXPECT_EQ(t->target_id, 0);
    EXPECT_EQ(t->buffer, data);
    t->moved = 10000;
    portal.queued.clear();
    c.task_done(t);
    std::vector<Pdu> out = take_output(c);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].opcode(), emu::iscsi::SCSI_RESPONSE);
    EXPECT_EQ(out[0].bhs[2], 0);  // command completed
    EXPECT_EQ(out[0].bhs[3], 0);  // GOOD
    EXPECT_EQ(out[0].bhs[1] & 0x06, 0) << "no residual";
}

TEST_F(PortalConnection, ReadDataComesInSegmentsOfTheInitiatorsLengthWithTheStatusInTheLast) {
    logged_in("MaxRecvDataSegmentLength=8192");
    receive(scsi_command(9, 1, {0x28, 0, 0, 0, 0, 0, 0, 0, 40, 0}, true, false, 20480));
    ASSERT_EQ(portal.queued.size(), 1u);
    emu::PortalTask* t = portal.queued[0];
    ASSERT_EQ(t->buffer.size(), 20480u);
    for (size_t k = 0; k < t->buffer.size(); ++k) t->buffer[k] = static_cast<uint8_t>(k);
    t->moved = 20000;  // the target moved less: an underflow
    portal.queued.clear();
    c.task_done(t);
    const std::vector<Pdu> out = take_output(c);
    ASSERT_EQ(out.size(), 3u);
    const uint32_t lengths[] = {8192, 8192, 3616};
    uint32_t offset = 0;
    for (size_t k = 0; k < out.size(); ++k) {
        EXPECT_EQ(out[k].opcode(), emu::iscsi::DATA_IN);
        EXPECT_EQ(out[k].u32(36), k) << "DataSN";
        EXPECT_EQ(out[k].u32(40), offset);
        EXPECT_EQ(out[k].data.size(), lengths[k]);
        EXPECT_EQ(out[k].data[0], static_cast<uint8_t>(offset));
        offset += lengths[k];
    }
    const Pdu& last = out.back();
    EXPECT_EQ(last.bhs[1] & 0x81, 0x81) << "final, with status";
    EXPECT_EQ(last.bhs[1] & 0x02, 0x02) << "residual underflow";
    EXPECT_EQ(last.u32(44), 480u);
    EXPECT_EQ(out[0].bhs[1] & 0x01, 0) << "no status before the last";
}

TEST_F(PortalConnection, CheckConditionSendsTheSenseInTheResponse) {
    logged_in("");
    receive(scsi_command(3, 1, {0x12, 0, 0, 0, 36, 0}, true, false, 36));
    ASSERT_EQ(portal.queued.size(), 1u);
    emu::PortalTask* t = portal.queued[0];
    t->status = 2;
    t->sense = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0};
    portal.queued.clear();
    c.task_done(t);
    const std::vector<Pdu> out = take_output(c);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].opcode(), emu::iscsi::SCSI_RESPONSE);
    EXPECT_EQ(out[0].bhs[3], 2);
    ASSERT_EQ(out[0].data.size(), 2u + 14);
    EXPECT_EQ(out[0].data[1], 14);
    EXPECT_EQ(out[0].data[2 + 12], 0x29);
}

TEST_F(PortalConnection, CommandsGoToTheBusOneAtATimeInTheirOrderAndOutsideTheWindowAreIgnored) {
    logged_in("");
    receive(scsi_command(1, 1, {0, 0, 0, 0, 0, 0}, false, false, 0));
    receive(scsi_command(2, 2, {0, 0, 0, 0, 0, 0}, false, false, 0));
    receive(scsi_command(3, 1, {0, 0, 0, 0, 0, 0}, false, false, 0));    // CmdSN already used
    receive(scsi_command(4, 900, {0, 0, 0, 0, 0, 0}, false, false, 0));  // beyond MaxCmdSN
    ASSERT_EQ(portal.queued.size(), 1u);
    EXPECT_EQ(portal.queued[0]->tag, 1u);
    emu::PortalTask* first = portal.queued[0];
    portal.queued.clear();
    c.task_done(first);
    ASSERT_EQ(portal.queued.size(), 1u);
    EXPECT_EQ(portal.queued[0]->tag, 2u);
    emu::PortalTask* second = portal.queued[0];
    portal.queued.clear();
    c.task_done(second);
    EXPECT_TRUE(portal.queued.empty());
    const std::vector<Pdu> out = take_output(c);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].task_tag(), 1u);
    EXPECT_EQ(out[1].task_tag(), 2u);
    EXPECT_EQ(out[1].u32(24), out[0].u32(24) + 1) << "StatSN";
    EXPECT_EQ(out[1].u32(28), 3u) << "ExpCmdSN";
}

TEST_F(PortalConnection, NopTextTaskManagementAndUnknownOpcodesAreAnswered) {
    logged_in("");
    Pdu nop = Pdu::make(emu::iscsi::NOP_OUT | emu::iscsi::IMMEDIATE);
    nop.set_u32(16, 0x55);
    nop.data = {9, 8, 7};
    receive(nop);
    Pdu text = Pdu::make(emu::iscsi::TEXT_REQUEST | emu::iscsi::IMMEDIATE);
    text.set_u32(16, 0x56);
    set_keys(text, "SendTargets=All");
    receive(text);
    Pdu reset = Pdu::make(emu::iscsi::TASK_MANAGEMENT | emu::iscsi::IMMEDIATE);
    reset.bhs[1] = 0x80 | 5;  // LOGICAL UNIT RESET
    reset.set_u32(16, 0x57);
    receive(reset);
    Pdu odd = Pdu::make(0x1C | emu::iscsi::IMMEDIATE);
    odd.set_u32(16, 0x58);
    receive(odd);
    std::vector<Pdu> out = take_output(c);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].opcode(), emu::iscsi::NOP_IN);
    EXPECT_EQ(out[0].task_tag(), 0x55u);
    EXPECT_EQ(out[0].data, nop.data);
    EXPECT_EQ(out[1].opcode(), emu::iscsi::TEXT_RESPONSE);
    emu::TextKeys keys;
    ASSERT_TRUE(keys.parse(out[1].data.data(), out[1].data.size()));
    // A normal session names its own target alone.
    ASSERT_EQ(keys.pairs().size(), 2u);
    EXPECT_EQ(keys.pairs()[0].second, "iqn.2027-01.org.xr71:local.id0");
    EXPECT_EQ(out[2].opcode(), emu::iscsi::TASK_RESPONSE);
    EXPECT_EQ(out[2].bhs[2], 0);
    EXPECT_EQ(portal.resets, 1) << "a LUN reset resets the bus";
    EXPECT_EQ(out[3].opcode(), emu::iscsi::REJECT);
    EXPECT_EQ(out[3].bhs[2], emu::iscsi::REJECT_NOT_SUPPORTED);
    EXPECT_FALSE(c.closing());
    // Logout: answered, then the connection ends.
    Pdu logout = Pdu::make(emu::iscsi::LOGOUT_REQUEST | emu::iscsi::IMMEDIATE);
    logout.set_u32(16, 0x59);
    receive(logout);
    out = take_output(c);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].opcode(), emu::iscsi::LOGOUT_RESPONSE);
    EXPECT_TRUE(c.closing());
}

TEST_F(PortalConnection, DataNobodyAskedForClosesTheConnection) {
    struct Case {
        const char* what;
        Pdu pdu;
    };
    const Case cases[] = {
        {"Data-Out for no task", data_out(77, emu::iscsi::RESERVED_TAG, 0, 0, {1, 2, 3, 4}, true)},
        {"a non-login PDU before login", Pdu::make(emu::iscsi::NOP_OUT)},
    };
    for (const Case& k : cases) {
        FakePortal p;
        emu::IscsiConnection conn(p);
        if (k.pdu.opcode() == emu::iscsi::DATA_OUT) log_in(conn, "");
        const std::vector<uint8_t> b = bytes_of(k.pdu);
        conn.receive(b.data(), b.size());
        EXPECT_TRUE(conn.closing()) << k.what;
    }
}

TEST_F(PortalConnection, DigestsStartAfterTheLoginAndAreChecked) {
    const std::vector<Pdu> login = logged_in("HeaderDigest=CRC32C;DataDigest=CRC32C");
    ASSERT_EQ(login.size(), 1u);
    Pdu nop = Pdu::make(emu::iscsi::NOP_OUT | emu::iscsi::IMMEDIATE);
    nop.set_u32(16, 1);
    nop.data = {1, 2, 3, 4};
    std::vector<uint8_t> b = bytes_of(nop, true, true);
    c.receive(b.data(), b.size());
    const std::vector<Pdu> out = take_output(c, true, true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].opcode(), emu::iscsi::NOP_IN);
    b = bytes_of(nop, false, false);  // without digests now: the framing breaks
    c.receive(b.data(), b.size());
    EXPECT_TRUE(c.closing());
}

}  // namespace
