// The library's start-up and logging: defaults for missing settings, each reported in one line,
// the time format from the locale's resources, the clamped stamp line limit, nothing logged
// before init, the level filter, the line length cut, and percent signs passed verbatim.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ActStamp.h"
#include "ActionUtils.h"
#include "InitActionLib.h"
#include "OvResbundle.h"
#include "support/FakeHost.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own empty resource directory, named by process id and test name, so a bundle
// file exists only if the test writes it. TearDown resets the library first, then restores the
// "resources" directory, then deletes the folder.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("fa-res-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        KOLM::OvResbundle::setResourceDirectory(dir.string());
    }
    void TearDown() override {
        ActionUtils::reset();
        KOLM::OvResbundle::setResourceDirectory("resources");
        fs::remove_all(dir);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // init reads it.
    void writeResource(const std::string& file, const std::string& text) { std::ofstream(dir / file) << text; }

    fs::path dir;
};

TEST_F(Startup, EmptySettingsGiveDefaultsAndReportEachMissingKey) {
    fakes::MapSettings settings;
    // Level 3 lets the level 2 start-up lines through to the capture.
    fakes::CaptureLog log(3);
    // With no settings and no resource files, start-up still succeeds. Each missing key gives one
    // level 2 line, the time format falls back to the built-in value, and the stamp line limit
    // stays 990.
    EXPECT_TRUE(InitActionLib(settings, log));
    EXPECT_STREQ(ActionUtils::getDefaultDstCharset(), "us-ascii");
    EXPECT_STREQ(ActionUtils::getLocalCharset(), "us-ascii");
    EXPECT_FALSE(ActionUtils::getUseMailCharsetFlag());
    EXPECT_TRUE(log.contains(2,
                             "Assume 'us-ascii' for default destination (preferred) charset. The value is missing in "
                             "global setting, section: General-Notification, value: PreferredCharset"));
    EXPECT_TRUE(log.contains(2,
                             "Assume 'us-ascii' for default source charset. The value is missing in global setting, "
                             "section: MessageModule, value: DefaultSourceCharset"));
    EXPECT_TRUE(log.contains(2,
                             "Use mail charset is off. The value is missing in global setting, section: "
                             "MessageModule, value: UseMailCharsetAsDestinationCharset"));
    EXPECT_TRUE(log.contains(2, "ActionUtils: retrieve string from resource file failed"));
    EXPECT_STREQ(ActionUtils::getNotifyTimeFormat(), "%m/%d/%Y %r");
    EXPECT_EQ(ActStamp::disclaimerLineLimit(), 990);
    // Every line went through the "%s" format.
    for (const auto& f : log.formats) EXPECT_EQ(f, "%s");
}

// Keys that are present are kept and each is reported in its own level 2 line. A value of "1"
// turns the mail charset flag on.
TEST_F(Startup, PresentSettingsAreReportedAndKept) {
    fakes::MapSettings settings({{{"General-Notification", "PreferredCharset"}, "iso-2022-jp"},
                                 {{"MessageModule", "DefaultSourceCharset"}, "shift_jis"},
                                 {{"MessageModule", "UseMailCharsetAsDestinationCharset"}, "1"}});
    fakes::CaptureLog log(2);
    EXPECT_TRUE(ActionUtils::init(settings, log));
    EXPECT_STREQ(ActionUtils::getDefaultDstCharset(), "iso-2022-jp");
    EXPECT_STREQ(ActionUtils::getLocalCharset(), "shift_jis");
    EXPECT_TRUE(ActionUtils::getUseMailCharsetFlag());
    EXPECT_TRUE(log.contains(2, "Default destination (preferred) charset is iso-2022-jp."));
    EXPECT_TRUE(log.contains(2, "Default source charset is shift_jis."));
    EXPECT_TRUE(log.contains(2,
                             "Use mail charset is on. Mail modifications will attempt to use its charset before "
                             "default destination charset."));
}

// A value of "0" turns the flag off without writing either the "missing" line or the "on" line.
TEST_F(Startup, UseMailCharsetZeroIsOffWithoutALine) {
    fakes::MapSettings settings({{{"MessageModule", "UseMailCharsetAsDestinationCharset"}, "0"}});
    fakes::CaptureLog log(3);
    ActionUtils::init(settings, log);
    EXPECT_FALSE(ActionUtils::getUseMailCharsetFlag());
    EXPECT_FALSE(log.containsText("Use mail charset"));
}

TEST_F(Startup, TimeFormatFallsBackByLocale) {
    struct Case {
        const char* locale;
        const char* format;
    } cases[] = {{"ja", "%Y/%m/%d %T"}, {"JA", "%m/%d/%Y %r"}, {"ja_JP", "%m/%d/%Y %r"}, {"", "%m/%d/%Y %r"},
                 {"en", "%m/%d/%Y %r"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        fakes::MapSettings settings({{{"general", "locale"}, c.locale}});
        fakes::CaptureLog log(2);
        ActionUtils::init(settings, log);
        EXPECT_STREQ(ActionUtils::getNotifyTimeFormat(), c.format);
        EXPECT_TRUE(log.contains(2, "ActionUtils: retrieve string from resource file failed"));
    }
}

TEST_F(Startup, TimeFormatComesFromTheLocaleBundleAndAnEmptyOneCountsAsMissing) {
    // Bundles are read from IDG_KOLM_UTIL.<locale>.res. A non-empty value is used without a
    // failure line, while an empty value counts as missing.
    writeResource("IDG_KOLM_UTIL.ja.res", "AU_NOTIFY_TIMEFORMAT = %Y年%m月%d日\n");
    writeResource("IDG_KOLM_UTIL.fr.res", "AU_NOTIFY_TIMEFORMAT =\n");
    fakes::MapSettings ja({{{"general", "locale"}, "ja"}});
    fakes::CaptureLog log(2);
    ActionUtils::init(ja, log);
    EXPECT_STREQ(ActionUtils::getNotifyTimeFormat(), "%Y年%m月%d日");
    EXPECT_FALSE(log.containsText("retrieve string"));

    fakes::MapSettings fr({{{"general", "locale"}, "fr"}});
    fakes::CaptureLog log2(2);
    ActionUtils::init(fr, log2);
    EXPECT_STREQ(ActionUtils::getNotifyTimeFormat(), "%m/%d/%Y %r");
    EXPECT_TRUE(log2.contains(2, "ActionUtils: retrieve string from resource file failed"));
}

TEST_F(Startup, ShippedResourcesHoldTheTimeFormats) {
    // The shipped "ja" bundle holds the same format as the built-in "ja" fallback. The cached
    // bundle's locale is static, so it is set back to "" before the test ends.
    KOLM::OvResbundle::setResourceDirectory(FA_TEST_DATA "/../../resources");
    std::string text;
    KOLM::OvResbundle ja("IDG_KOLM_UTIL", "ja");
    ASSERT_TRUE(ja.getString("AU_NOTIFY_TIMEFORMAT", text));
    EXPECT_EQ(text, "%Y/%m/%d %T");
    KOLM::OvCachedResbundle::setLocale("ja");
    KOLM::OvCachedResbundle cached("IDG_VIRUS_FILTER");
    EXPECT_TRUE(cached.getString("IDS_VACTION_DELETE_ALL", text));
    EXPECT_FALSE(text.empty());
    KOLM::OvCachedResbundle::setLocale("");
    // Group or locale names never leave the resource directory.
    KOLM::OvResbundle escape("../IDG_KOLM_UTIL", "ja");
    EXPECT_FALSE(escape.getString("AU_NOTIFY_TIMEFORMAT", text));
}

TEST_F(Startup, DisclaimerLineLimitIsClampedAndANonPositiveOneRefused) {
    struct Case {
        const char* value;
        int limit;
    } cases[] = {{"5000", 998}, {"998", 998}, {"120", 120}, {"0", 990}, {"-5", 990}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        fakes::MapSettings settings({{{"MessageModule", "DisclaimerLineLimit"}, c.value}});
        fakes::CaptureLog log(2);
        ActionUtils::init(settings, log);
        // Start from the built-in value each time.
        fakes::MapSettings reset({{{"MessageModule", "DisclaimerLineLimit"}, "990"}});
        ActStamp::init(reset, log);
        ActStamp::init(settings, log);
        EXPECT_EQ(ActStamp::disclaimerLineLimit(), c.limit);
    }
}

TEST(Logging, NothingIsLoggedBeforeInit) {
    // A logger from an earlier start-up must not be written to once the library is reset, and
    // without one nothing falls back to stderr.
    fakes::MapSettings settings;
    fakes::CaptureLog earlier(3);
    ActionUtils::init(settings, earlier);
    const size_t linesAtInit = earlier.lines.size();
    // After reset, L1 to L3 write neither to the logger from the earlier start-up nor to stderr.
    ActionUtils::reset();
    testing::internal::CaptureStderr();
    ActionUtils::L1("before %d", 1);
    ActionUtils::L2("before");
    ActionUtils::L3("before");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(earlier.lines.size(), linesAtInit);
}

TEST(Logging, LevelFilterCutAndVerbatimPercent) {
    fakes::MapSettings settings;
    fakes::CaptureLog log(3);
    ActionUtils::init(settings, log);

    // Level 2 passes L1 and L2 and drops L3. Level 0 then drops even L1.
    log.level = 2;
    log.lines.clear();
    ActionUtils::L1("one");
    ActionUtils::L2("two");
    ActionUtils::L3("three");
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], std::make_pair(1, std::string("one")));
    EXPECT_EQ(log.lines[1], std::make_pair(2, std::string("two")));

    log.level = 0;
    ActionUtils::L1("none");
    EXPECT_EQ(log.lines.size(), 2u);

    log.level = 3;
    log.lines.clear();
    // A 3000-character line reaches the logger cut to 2047 characters.
    std::string longText(3000, 'x');
    ActionUtils::L3("%s", longText.c_str());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, std::string(2047, 'x'));

    // A percent sign in the text reaches the logger unchanged: the logger gets "%s".
    ActionUtils::L1("%s", "100%d done %n %s");
    EXPECT_EQ(log.lines.back().second, "100%d done %n %s");
    EXPECT_EQ(log.formats.back(), "%s");
    ActionUtils::reset();
}

}  // namespace
