// SNMP traps against a real snmptrapd on loopback: the community (given, or the configured
// default), the trap OID built from the enterprise OID and the trap code, the text varbind; and
// the servers and OIDs that are refused before anything is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OVNotify.h"
#include "support/TrapReceiver.h"

namespace {

class SnmpTrap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OVNotify_Init(OVNotifyConfig(), error)) << error; }
    void TearDown() override { OVNotify_Init(OVNotifyConfig(), error); }
    std::string error;
};

TEST_F(SnmpTrap, ArrivesWithCommunityOidAndText) {
    struct Case {
        const char* name;
        const char* receiverCommunity;
        const char* community;  // passed to sendSnmpTrap
        OVNotifyConfig config;
        unsigned code;
        const char* trapOid;
        const char* textOid;
    };
    OVNotifyConfig own;
    own.enterpriseOid = "1.3.6.1.4.1.99999.7";
    own.defaultCommunity = "fallback";
    const Case cases[] = {
        {"given community", "sekrit", "sekrit", OVNotifyConfig(), 7, ".1.3.6.1.4.1.32473.1.7", ".1.3.6.1.4.1.32473.1.0.1"},
        {"default community", "kestra", "", OVNotifyConfig(), 0, ".1.3.6.1.4.1.32473.1.0", ".1.3.6.1.4.1.32473.1.0.1"},
        {"configured OID and default", "fallback", "", own, 4294967295u, ".1.3.6.1.4.1.99999.7.4294967295",
         ".1.3.6.1.4.1.99999.7.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        traptest::TrapReceiver receiver(c.receiverCommunity);
        ASSERT_TRUE(receiver.ok()) << receiver.error();
        ASSERT_TRUE(OVNotify_Init(c.config, error)) << error;
        std::vector<SnmpTrapRecord> records;
        {
            SnmpTrapCapture capture(&records);
            EXPECT_EQ(sendSnmpTrap(receiver.server().c_str(), c.code, c.community, "virus \"EICAR\" in report.pdf", 0),
                      0);
        }
        std::vector<std::string> got = receiver.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        const std::string& t = got[0];
        EXPECT_NE(t.find(std::string("community ") + c.receiverCommunity), std::string::npos) << t;
        EXPECT_NE(t.find(std::string(".1.3.6.1.6.3.1.1.4.1.0 = OID: ") + c.trapOid + "\t"), std::string::npos) << t;
        EXPECT_NE(t.find(std::string(c.textOid) + " = STRING: \"virus \\\"EICAR\\\" in report.pdf\""), std::string::npos)
            << t;
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].result, 0);
        EXPECT_EQ(records[0].defaultCommunity, c.community[0] == '\0');
    }
}

TEST_F(SnmpTrap, BadServersAndOidsAreRefused) {
    for (const char* server : {"", "host:", "host:0", "host:65536", "host:12a", "[::1", "[::1]x", "a b:162"}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(sendSnmpTrap(server, 1, "", "text", 0), OVNOTIFY_BAD_ARGUMENT);
    }
    EXPECT_EQ(sendSnmpTrap(nullptr, 1, "", "text", 0), OVNOTIFY_BAD_ARGUMENT);
    EXPECT_EQ(sendSnmpTrap("127.0.0.1", 1, "", nullptr, 0), OVNOTIFY_BAD_ARGUMENT);
    EXPECT_EQ(sendSnmpTrap("127.0.0.1", 1, "", "text", 1), OVNOTIFY_BAD_ARGUMENT);
    // IPv6 in brackets and the default port are accepted (UDP: sent means handed to the socket;
    // a machine without IPv6 may still refuse the socket).
    EXPECT_NE(sendSnmpTrap("[::1]:1162", 1, "", "text", 0), OVNOTIFY_BAD_ARGUMENT);
    EXPECT_EQ(sendSnmpTrap("127.0.0.1", 1, "", "text", 0), 0);

    for (const char* oid : {"", "1", "1..3", "1.3.x", ".1.3.6", "1.3.6.", "1.3.99999999999"}) {
        SCOPED_TRACE(oid);
        OVNotifyConfig config;
        config.enterpriseOid = oid;
        std::string why;
        EXPECT_FALSE(OVNotify_Init(config, why));
        EXPECT_NE(why.find("snmp_enterprise_oid"), std::string::npos);
    }
}

}  // namespace
