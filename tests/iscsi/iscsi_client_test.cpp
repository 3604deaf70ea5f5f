// The iSCSI client against a real target (tgtd).
#include <gtest/gtest.h>

#include "emu/devices/iscsi/iscsi_client.h"
#include "iscsi/tgtd_env.h"

namespace {

using emu::IscsiClient;
using emu::LunAnswer;
using emu::LunCommand;
using iscsi_test::tgtd_env;

// A macro, not a function, because GTEST_SKIP returns from the function it stands in: it has to
// expand in the test body itself. It also declares `env` there for the lines that follow.
#define REQUIRE_TGTD(env)  \
    auto env = tgtd_env(); \
    if (!env) GTEST_SKIP() << iscsi_test::SKIP_TEXT

// TEST UNIT READY is six zero bytes; it expects 0 bytes in and carries none out.
LunCommand tur() { return LunCommand{{0, 0, 0, 0, 0, 0}, 0, {}}; }

TEST(IscsiClient, FirstCommandAfterLoginMeetsTheUnitAttentionThenGood) {
    REQUIRE_TGTD(env);
    IscsiClient client(env->url);
    std::string why;
    ASSERT_TRUE(client.connect(&why)) << why;
    LunAnswer first = client.run(tur());
    ASSERT_FALSE(first.lost) << first.error;
    EXPECT_EQ(first.status, 0x02);
    ASSERT_GE(first.sense.size(), 14u);
    // The mask drops the valid bit, leaving response code 0x70: current error, fixed format. In
    // that format the key is the low half of byte 2 and the ASC is byte 12, hence the check for at
    // least 14 bytes first.
    EXPECT_EQ(first.sense[0] & 0x7F, 0x70);
    EXPECT_EQ(first.sense[2] & 0x0F, 0x6);
    EXPECT_EQ(first.sense[12], 0x29);
    LunAnswer second = client.run(tur());
    EXPECT_EQ(second.status, 0x00);
    EXPECT_TRUE(second.sense.empty());
}

TEST(IscsiClient, WriteThenReadAtABlockFarOutComesBackAndLandsInTheBackingFile) {
    REQUIRE_TGTD(env);
    IscsiClient client(env->url);
    std::string why;
    ASSERT_TRUE(client.connect(&why)) << why;
    client.run(tur());  // the unit attention
    // The same number stands big-endian in bytes 2 to 5 of both CDBs. Block 0x123456 is 1193046,
    // so the data starts at byte 610839552 of the backing file.
    const uint32_t lba = 0x123456;
    std::vector<uint8_t> data(1024);
    // Neighbouring bytes differ (3, 10, 17, ...), so data shifted by one byte would fail the
    // comparison.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + 3);
    LunCommand write{{0x2A, 0, 0x00, 0x12, 0x34, 0x56, 0, 0, 2, 0}, 0, data};
    LunAnswer w = client.run(write);
    ASSERT_FALSE(w.lost) << w.error;
    ASSERT_EQ(w.status, 0x00);
    LunCommand read{{0x28, 0, 0x00, 0x12, 0x34, 0x56, 0, 0, 2, 0}, 1024, {}};
    LunAnswer r = client.run(read);
    ASSERT_EQ(r.status, 0x00);
    EXPECT_EQ(r.data, data);
    EXPECT_EQ(iscsi_test::file_bytes(env->backing, uint64_t{lba} * 512, 1024), data);
}

TEST(IscsiClient, ConnectFailuresNameTheUrlAndHideThePassword) {
    REQUIRE_TGTD(env);
    std::string why;
    IscsiClient nobody("iscsi://127.0.0.1:1/iqn.2026-12.org.xr71:none/0", 2000);
    EXPECT_FALSE(nobody.connect(&why));
    EXPECT_FALSE(nobody.connected());
    EXPECT_NE(why.find("iscsi://127.0.0.1:1/iqn.2026-12.org.xr71:none/0"), std::string::npos) << why;
    EXPECT_NE(why.find("cannot connect"), std::string::npos) << why;

    // Replaces what follows the last slash, the LUN, and keeps portal and target, so the failure
    // comes from the LUN alone.
    std::string no_lun_url = env->url.substr(0, env->url.rfind('/')) + "/5";
    IscsiClient no_lun(no_lun_url);
    EXPECT_FALSE(no_lun.connect(&why));
    EXPECT_NE(why.find("no LUN 5"), std::string::npos) << why;

    EXPECT_EQ(IscsiClient::redact("iscsi://user%secret@host:3261/iqn.x/1"), "iscsi://user@host:3261/iqn.x/1");
    // Here the @ and % come after the host's slash, so they belong to the target name and must
    // stay.
    EXPECT_EQ(IscsiClient::redact("iscsi://host/iqn.x@y%z/1"), "iscsi://host/iqn.x@y%z/1");
    IscsiClient not_url("http://user%secret@host/x/1");
    EXPECT_FALSE(not_url.connect(&why));
    EXPECT_EQ(why.find("secret"), std::string::npos) << why;
}

TEST(IscsiClient, DaemonStoppedMidSessionIsALostConnectionAndReconnectFails) {
    REQUIRE_TGTD(env);
    // A daemon of its own, so that stopping it leaves the shared one running for other tests.
    iscsi_test::PrivateTgtd own(*env, "client-lost");
    ASSERT_TRUE(own.started());
    IscsiClient client(own.url(), 2000);
    std::string why;
    ASSERT_TRUE(client.connect(&why)) << why;
    client.run(tur());
    // The previous command took the unit attention; a good status here shows the session worked
    // before the stop.
    ASSERT_EQ(client.run(tur()).status, 0x00);
    own.stop();
    EXPECT_FALSE(own.running());
    LunAnswer a = client.run(tur());
    EXPECT_TRUE(a.lost);
    EXPECT_FALSE(a.error.empty());
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.connect(&why));
}

}  // namespace
