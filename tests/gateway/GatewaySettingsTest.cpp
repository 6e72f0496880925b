#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "GatewaySettings.h"

namespace {

TEST(GatewaySettings, EmbeddedDefaultsEqualTheExampleFile) {
    std::ifstream in(FA_TEST_DATA "/../../examples/gateway.ini");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), gw::kEmbeddedSettings);

    gw::GatewaySettings s = gw::GatewaySettings::defaults();
    std::string value;
    EXPECT_EQ(s.getString("queue_quarantine", &value, "general", 0), 0);
    EXPECT_EQ(value, "var/quarantine");
    EXPECT_EQ(s.gateway("store"), "var/filteraction.db");
    EXPECT_EQ(s.gateway("spool"), "var/spool");
}

TEST(GatewaySettings, MissingKeysLeaveThePresetAndAnEmptyValueIsFound) {
    gw::GatewaySettings s;
    std::string error;
    ASSERT_TRUE(gw::GatewaySettings::loadText("[general]\nqueue_archive =\n[MessageModule]\nTagDirectly = 1\n", s, error));
    std::string text = "preset";
    EXPECT_NE(s.getString("locale", &text, "general", 0), 0);
    EXPECT_EQ(text, "preset");
    EXPECT_EQ(s.getString("queue_archive", &text, "general", 0), 0);
    EXPECT_EQ(text, "");
    int n = 77;
    EXPECT_NE(s.getInt("TagDirectly", &n, "General-Notification", 0), 0);  // sections are not merged
    EXPECT_EQ(n, 77);
    EXPECT_EQ(s.getInt("TagDirectly", &n, "MessageModule", 0), 0);
    EXPECT_EQ(n, 1);
}

TEST(GatewaySettings, BadFilesAreRejectedWithAPreciseReason) {
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"[general\nx=1\n", "syntax error on line 1"},
        {"[MessageModule]\nDisclaimerLineLimit = lots\n", "[MessageModule] DisclaimerLineLimit = 'lots' is not an integer"},
        {"[gateway]\nlog_level = 9\n", "[gateway] log_level = '9' must be 0, 1, 2 or 3"},
    };
    for (const auto& c : cases) {
        gw::GatewaySettings s = gw::GatewaySettings::defaults();
        std::string error;
        EXPECT_FALSE(gw::GatewaySettings::loadText(c.text, s, error));
        EXPECT_EQ(error, c.reason);
        EXPECT_EQ(s.gateway("spool"), "var/spool");  // nothing changed
    }
    gw::GatewaySettings s;
    std::string error;
    EXPECT_FALSE(gw::GatewaySettings::loadFile("/nonexistent/gateway.ini", s, error));
    EXPECT_EQ(error, "cannot read settings file '/nonexistent/gateway.ini': No such file or directory");
}

}  // namespace
