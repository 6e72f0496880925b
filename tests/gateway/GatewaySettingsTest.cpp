// Guards the settings file: keys left out take their built-in values, relative paths are taken
// from the file's folder, unknown sections and keys are named, a bad file is refused with a
// precise reason and changes nothing, and the embedded defaults equal examples/gateway.ini.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "GatewaySettings.h"
#include "support/CliRun.h"

namespace {

namespace fs = std::filesystem;

// A settings file in a folder of its own; removed with the test.
class SettingsFile : public ::testing::Test {
protected:
    // The folder name joins the process id and the test name, so concurrent runs and tests do not
    // share files. The etc subfolder gives relative paths a folder to resolve against.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("fa-settings-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "etc");
    }
    void TearDown() override { fs::remove_all(dir); }
    // Always writes etc/gw.ini, replacing any earlier text, and returns its path for loadFile and
    // for the warning text.
    std::string write(const std::string& text) {
        std::string path = (dir / "etc/gw.ini").string();
        std::ofstream(path) << text;
        return path;
    }
    fs::path dir;
};

TEST_F(SettingsFile, GatewayKeysLeftOutTakeTheirBuiltInValues) {
    gw::GatewaySettings s;
    std::string error;
    // Only smtp_relay is set, so every other gateway key must come from the built-in settings.
    ASSERT_TRUE(gw::GatewaySettings::loadFile(write("[gateway]\nsmtp_relay = mx.example.org:2525\n"), s, error)) << error;
    EXPECT_EQ(s.gateway("smtp_relay"), "mx.example.org:2525");
    gw::GatewaySettings builtIn = gw::GatewaySettings::defaults();
    for (const char* key : {"store", "spool", "log_level", "log_file", "resources", "snmp_enterprise_oid"}) {
        SCOPED_TRACE(key);
        // The "<absent>" fallback would surface if a key left out of the file were missing instead
        // of taking its built-in value.
        EXPECT_EQ(s.gateway(key, "<absent>"), builtIn.gateway(key));  // as built in, relative to the working directory
    }
    // The library's own keys stay "not found", so that it applies its own defaults.
    std::string value = "preset";
    // A nonzero result means not found, and the preset value must be left untouched.
    EXPECT_NE(s.getString("queue_quarantine", &value, "general", 0), 0);
    EXPECT_NE(s.getString("PreferredCharset", &value, "General-Notification", 0), 0);
    EXPECT_EQ(value, "preset");
    EXPECT_TRUE(s.warnings().empty());
}

TEST_F(SettingsFile, RelativePathsAreTakenFromTheFilesFolder) {
    gw::GatewaySettings s;
    std::string error;
    const std::string etc = (dir / "etc").string();
    // The file sits in etc, so relative values resolve against that folder, while empty values and
    // an absolute path stay as written.
    ASSERT_TRUE(gw::GatewaySettings::loadFile(write("[general]\nqueue_quarantine = q\nqueue_archive =\n"
                                                    "kolm_home = ../kolm\n"
                                                    "[gateway]\nspool = var/spool\nstore = /srv/fa.db\n"
                                                    "log_file = fa.log\nresources = res\nsmtp_relay = relay:25\n"),
                                              s, error))
        << error;
    // Each case gives the value expected back: relative paths are joined with etc and "/", and
    // ".." is kept unnormalised.
    struct Case {
        const char* section;
        const char* key;
        std::string value;
    } cases[] = {
        {"general", "queue_quarantine", etc + "/q"},
        {"general", "queue_archive", ""},  // empty stays empty: never the folder itself
        {"general", "kolm_home", etc + "/../kolm"},
        {"gateway", "spool", etc + "/var/spool"},
        {"gateway", "store", "/srv/fa.db"},
        {"gateway", "log_file", etc + "/fa.log"},
        {"gateway", "resources", etc + "/res"},
        {"gateway", "smtp_relay", "relay:25"},  // not a path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::string value;
        // getString returns 0 when the key is found, even when the value is empty.
        ASSERT_EQ(s.getString(c.key, &value, c.section, 0), 0);
        EXPECT_EQ(value, c.value);
    }
}

TEST_F(SettingsFile, UnknownSectionsAndKeysAreNamedAndADirectoryIsRefused) {
    // Section names compare case-sensitively: [General-notification] is unknown although
    // General-Notification is known. An empty unknown section such as [x] draws no warning.
    struct Case {
        const char* text;
        std::vector<std::string> warnings;
    } cases[] = {
        {"[gateway]\nlog_level = 1\n[general]\nlocale = ja\n", {}},
        {"[gatway]\nspool = x\nstore = y\n", {"unknown section [gatway], its keys are ignored"}},
        {"[gateway]\nlogLevel = 3\n", {"unknown key logLevel in [gateway] is ignored"}},
        {"[General-notification]\nMailFrom = a@b\n", {"unknown section [General-notification], its keys are ignored"}},
        {"[MessageModule]\nTagDirectly = 1\nTagDirekt = 1\n[x]\n", {"unknown key TagDirekt in [MessageModule] is ignored"}},
        // The milter's section is read, by `filteraction milter`: only a key it lacks is unknown.
        {"[milter]\nsocket = inet:8891@127.0.0.1\non_failure = hold\nmax_message_size = 10M\nreport_dir = r\ntimeout = 30\n",
         {}},
        {"[milter]\nsocket = unix:/run/m.sock\nsokcet = unix:/x\n", {"unknown key sokcet in [milter] is ignored"}},
        // So is the virus scanner's.
        {"[scanner]\nclamd = unix:/run/clamav/clamd.ctl\nconnect_timeout = 5\nscan_timeout = 60\n"
         "stream_max_length = 1000\n",
         {}},
        {"[scanner]\nclamd = unix:/x\nscan_timout = 9\n", {"unknown key scan_timout in [scanner] is ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        gw::GatewaySettings s;
        std::string error, path = write(c.text);
        // Unknown names are warnings, not errors, so every file here still loads.
        ASSERT_TRUE(gw::GatewaySettings::loadFile(path, s, error)) << error;
        ASSERT_EQ(s.warnings().size(), c.warnings.size());
        for (size_t i = 0; i < c.warnings.size(); ++i) {
            // Each warning is prefixed with the file's path as it was given to loadFile.
            EXPECT_EQ(s.warnings()[i], "settings file '" + path + "': " + c.warnings[i]);
        }
    }
    gw::GatewaySettings s;
    std::string error;
    // The etc folder exists, so the refusal reason is that it is a directory, not that it is
    // missing.
    EXPECT_FALSE(gw::GatewaySettings::loadFile((dir / "etc").string(), s, error));
    EXPECT_EQ(error, "settings file '" + (dir / "etc").string() + "' is a directory");
}

TEST_F(SettingsFile, AStoreGivenAsAConnectionUriIsNotAPath) {
    gw::GatewaySettings s;
    std::string error;
    const std::string uri = "postgresql://gw@db.example.org/filteraction?sslmode=require";
    // The URI is kept as written rather than joined with the file's folder like a relative path.
    ASSERT_TRUE(gw::GatewaySettings::loadFile(write("[gateway]\nstore = " + uri + "\nstore_reload = 0\n"), s, error))
        << error;
    EXPECT_EQ(s.gateway("store"), uri);
    // A non-integer store_reload refuses the whole file, with the file named in the reason.
    EXPECT_FALSE(gw::GatewaySettings::loadFile(write("[gateway]\nstore_reload = soon\n"), s, error));
    EXPECT_EQ(error, "settings file '" + (dir / "etc/gw.ini").string() +
                         "': [gateway] store_reload = 'soon' is not an integer");
}

// Through the command: the warnings and the queue directories that are not set reach the log at
// level 2, and a layered file still delivers.
TEST_F(SettingsFile, StartUpNamesTyposAndTheActionsAQueueThatIsNotSetBreaks) {
    // The command runs in dir, so the settings path is the relative etc/gw.ini, and that relative
    // form appears in the expected log lines.
    std::ofstream(dir / "m.eml") << "From: a@example.org\nTo: b@example.org\nSubject: s\n\nx\n";
    // spool sits under the misspelt [gatway], so it is ignored, and queue_quarantine is set empty
    // while queue_archive is left out.
    write("[gatway]\nspool = elsewhere\n[gateway]\nlogLevel = 3\n[general]\nqueue_quarantine =\n");
    clitest::CliRun r = clitest::runCli(dir, "scan --config etc/gw.ini --action virusclean m.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    // An empty queue and an absent one draw the same level-2 warning about the action that will
    // fail.
    for (const char* line : {" L2 settings file 'etc/gw.ini': unknown section [gatway], its keys are ignored\n",
                             " L2 settings file 'etc/gw.ini': unknown key logLevel in [gateway] is ignored\n",
                             " L2 [general] queue_quarantine is not set: the quarantine action will fail\n",
                             " L2 [general] queue_archive is not set: the archive action will fail\n"}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    }
    // The built-in spool (relative to the working directory) took the message.
    EXPECT_TRUE(fs::exists(dir / "var/spool/outbox"));
    // The built-in spool resolves against the working directory, unlike a spool given in the file,
    // which would resolve against etc.
    EXPECT_FALSE(fs::exists(dir / "etc/var"));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(GatewaySettings, EmbeddedDefaultsEqualTheExampleFile) {
    // FA_TEST_DATA supplies the test data folder, and the example file is found two levels above
    // it.
    std::ifstream in(FA_TEST_DATA "/../../examples/gateway.ini");
    std::stringstream text;
    text << in.rdbuf();
    // The comparison is byte for byte, so even whitespace differences in the example file fail.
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
    // loadText has no file, so values stay as written and are not joined with any folder.
    ASSERT_TRUE(gw::GatewaySettings::loadText("[general]\nqueue_archive =\n[MessageModule]\nTagDirectly = 1\n", s, error));
    std::string text = "preset";
    EXPECT_NE(s.getString("locale", &text, "general", 0), 0);
    EXPECT_EQ(text, "preset");
    EXPECT_EQ(s.getString("queue_archive", &text, "general", 0), 0);
    EXPECT_EQ(text, "");
    int n = 77;
    // A key found only in [MessageModule] is not found under General-Notification, and n keeps 77.
    EXPECT_NE(s.getInt("TagDirectly", &n, "General-Notification", 0), 0);  // sections are not merged
    EXPECT_EQ(n, 77);
    EXPECT_EQ(s.getInt("TagDirectly", &n, "MessageModule", 0), 0);
    EXPECT_EQ(n, 1);
}

TEST(GatewaySettings, BadFilesAreRejectedWithAPreciseReason) {
    // Each case starts from the defaults, so the spool check after the failure shows that a
    // refused load changes nothing.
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
    // The reason ends with the system's text for the failed open.
    EXPECT_EQ(error, "cannot read settings file '/nonexistent/gateway.ini': No such file or directory");
}

}  // namespace
