// Tokens: the table users see, look-up by name, the values computed for a message, replacing
// tokens in a text (the 1 MiB bound on what values add, escaped values in markup), and the
// date token's locale format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "ActQuarantine.h"
#include "ActionUtils.h"
#include "OvResbundle.h"
#include "../FilterAction/core/TokenValueFunctions.h"
#include "core/TokenTestMessage.h"
#include "support/FakeHost.h"

namespace {

struct NamedToken {
    const char* name;
    ScanToken token;
};

// The supported tokens as users see them listed, in this order.
const NamedToken kExpectedTable[] = {
    {"%SENDER%", 23},        {"%RCPTS%", 24},          {"%HEADER_RCPTS%", 25},    {"%SUBJECT%", 27},
    {"%HEADERS%", 28},       {"%DATE&TIME%", 29},      {"%ORIGINALMAILID%", 31},  {"%MAILID%", 30},
    {"%PROTOCOL%", 32},      {"%RULENAME%", 33},       {"%RULETYPE%", 34},        {"%DETECTED%", 35},
    {"%ENTITY%", 51},        {"%FILENAME%", 36},       {"%FILETYPE%", 50},        {"%MSG_SIZE%", 49},
    {"%ATTACH_SIZE%", 52},   {"%ATTACH_COUNT%", 53},   {"%ACTION%", 37},          {"%TACTION%", 38},
    {"%VIRUSACTION%", 43},   {"%QUARANTINE_PATH%", 39}, {"%QUARANTINE_AREA%", 40}, {"%VIRUSNAME%", 42},
    {"%HOSTNAME%", 48},      {"%DEF_CHARSET%", 21},    {"%XMAILID%", 54},         {"%MAILCHARSET%", 5},
};

class Tokens : public ::testing::Test {
protected:
    // Settings are filled before ActionUtils::init and ActQuarantine::init read them, and the
    // token table is built only after init. Building the table writes a level-3 line, so the log
    // is cleared afterwards; tests that expect an empty log then see only what their own calls
    // write. SENDER (23) and RCPTS (24) are the only tokens filled here.
    void SetUp() override {
        settings.set("General-Notification", "PreferredCharset", "iso-2022-jp");
        settings.set("general", "queue_quarantine", "/var/q");
        ActionUtils::init(settings, log);
        ActQuarantine::init(settings, log);
        ActionUtils::_build_token_string_table();
        log.lines.clear();
        tokens.AddReplaceToken(23, "alice@example.org");
        tokens.AddReplaceToken(24, "bob@example.net");
    }
    // Resetting ActionUtils keeps the state set by init and the built table from reaching the next
    // test.
    void TearDown() override { ActionUtils::reset(); }

    // out starts as "stale" so that a result added to out, rather than put in its place, fails the
    // comparisons.
    std::string replace(const std::string& text) {
        std::string out = "stale";
        ActionUtils::replaceTokens(tokens, text, msg, out);
        return out;
    }

    fakes::MapSettings settings;
    fakes::CaptureLog log{3};
    KOLM::TokenMap<ScanToken> tokens;
    // Its default queue id gives the quarantine path expected in
    // QuarantinePathOnlyForAQuarantinedMessage.
    tokentest::PassThroughMessage msg;
};

// The table ends at an entry whose name is empty. The ASSERT_LT stops the loop before it reads
// past kExpectedTable if the table is longer, and the final count check catches a table that is
// shorter. Every name must fit in 31 characters.
TEST_F(Tokens, TableListsTheSupportedTokensInOrder) {
    const ActionUtils::_tag_tok_str* table = ActionUtils::getTokenNames();
    size_t i = 0;
    for (; table[i].name[0] != '\0'; ++i) {
        ASSERT_LT(i, std::size(kExpectedTable));
        EXPECT_STREQ(kExpectedTable[i].name, table[i].name);
        EXPECT_EQ(kExpectedTable[i].token, table[i].token);
        EXPECT_LE(std::strlen(table[i].name), 31u);
    }
    EXPECT_EQ(std::size(kExpectedTable), i);
}

// Building the table a second time logs the names again, in table order and joined by commas.
TEST_F(Tokens, BuildingTheTablesLogsTheNamesWithoutPercentSigns) {
    ActionUtils::_build_token_string_table();
    EXPECT_TRUE(log.contains(3,
                             "Supporting tokens: SENDER,RCPTS,HEADER_RCPTS,SUBJECT,HEADERS,DATE&TIME,ORIGINALMAILID,"
                             "MAILID,PROTOCOL,RULENAME,RULETYPE,DETECTED,ENTITY,FILENAME,FILETYPE,MSG_SIZE,"
                             "ATTACH_SIZE,ATTACH_COUNT,ACTION,TACTION,VIRUSACTION,QUARANTINE_PATH,QUARANTINE_AREA,"
                             "VIRUSNAME,HOSTNAME,DEF_CHARSET,XMAILID,MAILCHARSET"));
}

// For a filled token the result is the very pointer the map holds, compared by address. A
// lower-case name, a name without percent signs, an unknown name and null all give nullptr, and
// none of them logs.
TEST_F(Tokens, LookupIsExactAndReturnsTheMapsOwnText) {
    EXPECT_EQ(tokens.GetToken(23), ActionUtils::getTokenValue(tokens, "%SENDER%", msg));
    EXPECT_EQ(nullptr, ActionUtils::getTokenValue(tokens, "%sender%", msg));
    EXPECT_EQ(nullptr, ActionUtils::getTokenValue(tokens, "SENDER", msg));
    EXPECT_EQ(nullptr, ActionUtils::getTokenValue(tokens, "%NOSUCH%", msg));
    EXPECT_EQ(nullptr, ActionUtils::getTokenValue(tokens, nullptr, msg));
    EXPECT_TRUE(log.lines.empty());
}

// The first look-up of an unfilled token stores " " in the map under its number (42 here). The
// second look-up finds that blank, so exactly one level-3 line is written.
TEST_F(Tokens, UnfilledTokenBecomesACachedBlankLoggedOnce) {
    EXPECT_STREQ(" ", ActionUtils::getTokenValue(tokens, "%VIRUSNAME%", msg));
    EXPECT_STREQ(" ", ActionUtils::getTokenValue(tokens, "%VIRUSNAME%", msg));
    EXPECT_TRUE(log.contains(3, "The value of token 'VIRUSNAME' is empty (unfilled)."));
    EXPECT_EQ(1u, log.lines.size());
    EXPECT_STREQ(" ", tokens.GetToken(42));

    // A token the host left empty counts as unfilled.
    tokens.AddReplaceToken(48, "");
    EXPECT_STREQ(" ", ActionUtils::getTokenValue(tokens, "%HOSTNAME%", msg));
}

// DEF_CHARSET comes from the PreferredCharset set in SetUp. ACTION and TACTION are computed from
// tokens 12 and 13, and their parts come back joined by ", ". For example, "1;2" gives "Delete,
// Quarantine".
TEST_F(Tokens, ComputedValues) {
    EXPECT_STREQ("iso-2022-jp", ActionUtils::getTokenValue(tokens, "%DEF_CHARSET%", msg));

    tokens.AddReplaceToken(12, "1;2");
    tokens.AddReplaceToken(13, "16,Custom");
    EXPECT_STREQ("Delete, Quarantine", ActionUtils::getTokenValue(tokens, "%ACTION%", msg));
    EXPECT_STREQ("Lurewatcher, Custom", ActionUtils::getTokenValue(tokens, "%TACTION%", msg));
    EXPECT_TRUE(log.lines.empty());
}

// QUARANTINE_PATH is filled only when QUARANTINE_AREA (40) holds a non-empty value. The path is
// queue_quarantine, then the first and second characters of the queue id as two directory levels,
// then the id and ".DF".
TEST_F(Tokens, QuarantinePathOnlyForAQuarantinedMessage) {
    EXPECT_STREQ(" ", ActionUtils::getTokenValue(tokens, "%QUARANTINE_PATH%", msg));

    KOLM::TokenMap<ScanToken> quarantined;
    quarantined.AddReplaceToken(40, "Default");
    EXPECT_STREQ("/var/q/3/f/3f2a9c1e-0000-4000-8000-00000000abcd.DF",
                 ActionUtils::getTokenValue(quarantined, "%QUARANTINE_PATH%", msg));

    KOLM::TokenMap<ScanToken> emptyArea;
    emptyArea.AddReplaceToken(40, "");
    EXPECT_STREQ(" ", ActionUtils::getTokenValue(emptyArea, "%QUARANTINE_PATH%", msg));
}

TEST_F(Tokens, QuarantinePathShapes) {
    std::string path = "kept";
    // A null message leaves the path exactly as it was.
    ActQuarantine::_genQuarantinePath(path, nullptr);
    EXPECT_EQ("kept", path);

    // At most 37 bytes of the queue id are used.
    tokentest::PassThroughMessage longId(std::string(50, 'a'));
    // The 50-byte id gives "a" and "a" as the two levels, and the file name is the id cut to 37
    // bytes.
    ActQuarantine::_genQuarantinePath(path, &longId);
    EXPECT_EQ("/var/q/a/a/" + std::string(37, 'a') + ".DF", path);

    // A short queue id leaves the missing levels empty.
    tokentest::PassThroughMessage shortId("x");
    ActQuarantine::_genQuarantinePath(path, &shortId);
    EXPECT_EQ("/var/q/x//x.DF", path);

    // The whole path is cut at 519 characters.
    fakes::MapSettings longDir;
    longDir.set("general", "queue_quarantine", std::string(600, 'd'));
    ActQuarantine::init(longDir, log);
    ActQuarantine::_genQuarantinePath(path, &msg);
    EXPECT_EQ(std::string(519, 'd'), path);
}

struct ReplaceCase {
    const char* text;
    const char* expected;
};

// A name is replaced only when it matches exactly between two percent signs; anything else is
// copied as written. A lone sign is copied, and scanning goes on to the next token. Two adjacent
// signs are both kept, and "%%SENDER%" is not replaced. Empty text, a lone "%" and an unterminated
// name come back unchanged, and nothing is logged.
TEST_F(Tokens, ReplaceTokensInText) {
    const ReplaceCase cases[] = {
        {"Mail from %SENDER% was stopped.", "Mail from alice@example.org was stopped."},
        {"%SENDER%%RCPTS%", "alice@example.orgbob@example.net"},
        {"100% sure", "100% sure"},                                  // a single sign
        {"50% off for %SENDER%!", "50% off for alice@example.org!"},  // lone sign before a token
        {"a %% b %SENDER%", "a %% b alice@example.org"},             // adjacent signs stay
        {"%%SENDER%", "%%SENDER%"},
        {"%NOSUCH% and %sender%", "%NOSUCH% and %sender%"},          // unknown and lower case stay
        {"%SENDER", "%SENDER"},                                      // unterminated
        {"", ""},
        {"%", "%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, replace(c.text));
    }
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(Tokens, ValuesAreInsertedAsTheyAre) {
    // The VIRUSNAME value contains token syntax. It is not scanned again, so its %SENDER% stays
    // literal while the text's own %SENDER% is replaced.
    tokens.AddReplaceToken(42, "%SENDER% 100%");
    EXPECT_EQ("virus: %SENDER% 100% (alice@example.org)", replace("virus: %VIRUSNAME% (%SENDER%)"));
}

TEST_F(Tokens, TextEndsAtItsFirstNul) {
    // The string holds 20 bytes with a NUL after "%RCPTS%". Everything after the NUL is dropped
    // from the result.
    const std::string text("to %RCPTS%\0 %SENDER%", 20);
    EXPECT_EQ("to bob@example.net", replace(text));
}

TEST_F(Tokens, OutputMayBeTheInput) {
    std::string text = "Hello %SENDER%";
    // The same string is passed as both the text and the output, and the replacement still comes
    // out whole.
    ActionUtils::replaceTokens(tokens, text, msg, text);
    EXPECT_EQ("Hello alice@example.org", text);
}

TEST_F(Tokens, UnfilledTokenInTextBecomesABlank) {
    EXPECT_EQ("Rule: [ ] hit", replace("Rule: [%RULENAME%] hit"));
    EXPECT_EQ("Rule: [ ] hit", replace("Rule: [%RULENAME%] hit"));
    // Both calls meet the same unfilled RULENAME, but only the first logs, because it stores the
    // blank in the map.
    EXPECT_EQ(1u, log.count(3));
}

// Token values add at most 1 MiB to one text: the text's own characters stay, the value that
// reaches the bound is cut at a character (and CR LF) boundary, later values are left out, and
// one level-2 line tells how much went.
TEST_F(Tokens, TokenValuesAddAtMostOneMebibyteToAText) {
    const size_t kLimit = 1024 * 1024;
    struct Case {
        const char* name;
        std::string value;  // of %VIRUSNAME%, which the text names `times` times
        int times;
        size_t kept;        // bytes of values in the result
    };
    // kLimit is 1048576, and 1048576 % 3 is 1. The cut would fall one byte into the 349526th
    // character, so only 349525 whole characters (1048575 bytes) are kept.
    std::string kana;  // three-byte characters; the limit falls inside one
    while (kana.size() < kLimit + 3) kana += "\xE3\x81\x82";
    // The CR sits at index kLimit-1 and the LF at kLimit. Keeping kLimit bytes would split the
    // pair, so the CR is dropped too and kLimit-1 bytes are kept.
    std::string crlfAtLimit(kLimit - 1, 'v');
    crlfAtLimit += "\r\nmore";
    // In the repeated case, 6 × 300000 = 1800000 bytes are wanted. Three whole values take 900000,
    // the fourth gets 148576, and the last two get nothing, so 751424 bytes are left out. The
    // first case fills the bound exactly with 4 × 262144, so no level-2 line is written.
    const Case cases[] = {
        {"exactly the limit", std::string(kLimit / 4, 'v'), 4, kLimit},
        {"one value over the limit", std::string(kLimit + 10, 'v'), 1, kLimit},
        {"a repeated value: the fourth is cut, the rest left out", std::string(300000, 'v'), 6, kLimit},
        {"a character is never split", kana, 1, kLimit - kLimit % 3},
        {"a CR LF pair is never split", crlfAtLimit, 1, kLimit - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        tokens.AddReplaceToken(42, c.value.c_str());
        std::string text = "[";
        for (int i = 0; i < c.times; ++i) text += "%VIRUSNAME%|";
        text += "end]";
        const std::string out = replace(text);

        // The text's own characters all stay, around whole values, then the cut one, then nothing.
        ASSERT_EQ(out.size(), 1 + static_cast<size_t>(c.times) + 4 + c.kept);
        EXPECT_EQ(out.front(), '[');
        EXPECT_EQ(out.substr(out.size() - 4), "end]");
        // Each slot between the bars must hold a prefix of the value, min(room, value size) bytes
        // long. room shrinks by what each slot takes, so once it reaches zero the later slots are
        // empty.
        size_t at = 1, room = c.kept;
        for (int i = 0; i < c.times; ++i) {
            const size_t bar = out.find('|', at);
            ASSERT_NE(bar, std::string::npos);
            const size_t want = std::min(room, c.value.size());
            EXPECT_TRUE(out.compare(at, bar - at, c.value, 0, want) == 0 && bar - at == want) << "value " << i;
            room -= want;
            at = bar + 1;
        }

        // leftOut is the value bytes asked for minus those kept. It must match the number in the
        // single level-2 line.
        const size_t leftOut = c.value.size() * static_cast<size_t>(c.times) - c.kept;
        if (leftOut == 0) {
            EXPECT_EQ(log.count(2), 0u);
            continue;
        }
        ASSERT_EQ(log.count(2), 1u);
        EXPECT_EQ(log.lines.back().second,
                  "Token values cut: a text takes at most 1048576 bytes of token values; " + std::to_string(leftOut) +
                      " bytes were left out.");
    }
}

// For a text that is markup, each value goes in through the caller's escape and the text's own
// characters stay as written; the bound counts a value's own bytes, so a cut value is escaped
// whole and never ends inside an escape.
TEST_F(Tokens, EscapedValuesAreEscapedWholeAndTheTextIsNot) {
    const size_t kLimit = 1024 * 1024;
    // The escape appends to out, turning only '<' into "&lt;" and copying every other byte.
    const ActionUtils::TokenValueEscape angle = [](const char* value, size_t length, std::string& out) {
        for (size_t i = 0; i < length; ++i) out += value[i] == '<' ? std::string("&lt;") : std::string(1, value[i]);
    };
    struct Case {
        const char* name;
        std::string value;  // of %VIRUSNAME%
        std::string filled;
    };
    // In the second case the value is kLimit-1 'v's followed by "<tail". Counting the value's own
    // bytes, the bound keeps the 'v's and the '<', which is escaped whole to "&lt;", and "tail" is
    // dropped. The text's own "<b>" and "</b>" are not escaped.
    const Case cases[] = {
        {"a value with markup", "<a>x</a>", "&lt;a>x&lt;/a>"},
        {"cut just after a character that is escaped", std::string(kLimit - 1, 'v') + "<tail",
         std::string(kLimit - 1, 'v') + "&lt;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tokens.AddReplaceToken(42, c.value.c_str());
        std::string out;
        ActionUtils::replaceTokens(tokens, "<b>%VIRUSNAME%</b>", msg, out, angle);
        // On failure only the first and last 40 characters are printed, since the output is over a
        // mebibyte.
        EXPECT_TRUE(out == "<b>" + c.filled + "</b>") << out.substr(0, 40) << "..." << out.substr(out.size() - 40);
    }
}

TEST(TokenTime, FormatsTheLocalTimeAndFallsBack) {
    // The old TZ is copied into a string, because a later setenv may invalidate the pointer getenv
    // returned. With TZ set to UTC, local time equals UTC, so the expected strings are fixed. %r
    // gives the 12-hour time with AM or PM.
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    const long long when = 1709651045;  // 2024-03-05 15:04:05 UTC
    EXPECT_EQ("2024/03/05 15:04:05", tokenvalues::formatLocalTime(when, "%Y/%m/%d %T"));
    EXPECT_EQ("03/05/2024 03:04:05 PM", tokenvalues::formatLocalTime(when, "%m/%d/%Y %r"));
    // A format that yields nothing, or more than the buffer holds, falls back.
    EXPECT_EQ("03/05/2024 03:04:05 PM", tokenvalues::formatLocalTime(when, ""));
    // A 300-character format is taken to give more than the buffer holds, so the result is the
    // same as for "%m/%d/%Y %r".
    EXPECT_EQ("03/05/2024 03:04:05 PM", tokenvalues::formatLocalTime(when, std::string(300, 'x').c_str()));
    if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

// The date token follows the locale's time format: year first for "ja", month first otherwise.
TEST(TokenTime, DateTokenFollowsTheLocale) {
    // "ja" gives a year-first date whether or not the resource directory exists. "JA" gives
    // month-first, so the locale is matched case-sensitively. Each case runs init and builds the
    // table again with its own settings.
    struct LocaleCase {
        const char* locale;
        const char* resources;
        const char* pattern;
    } cases[] = {
        {"ja", FA_TEST_DATA "/../../resources", R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"},
        {"ja", "/nonexistent", R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})"},
        {"en", FA_TEST_DATA "/../../resources", R"(\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2} (AM|PM))"},
        {"JA", "/nonexistent", R"(\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2} (AM|PM))"},
    };
    // This test has no fixture, so it saves and restores the resource directory itself and resets
    // ActionUtils at the end.
    const std::string savedDir = KOLM::OvResbundle::resourceDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.resources);
        KOLM::OvResbundle::setResourceDirectory(c.resources);
        fakes::MapSettings settings;
        settings.set("general", "locale", c.locale);
        fakes::CaptureLog log;
        ActionUtils::init(settings, log);
        ActionUtils::_build_token_string_table();
        KOLM::TokenMap<ScanToken> tokens;
        tokentest::PassThroughMessage msg;
        // The map is empty, so the date value is computed rather than read from it.
        const char* value = ActionUtils::getTokenValue(tokens, "%DATE&TIME%", msg);
        ASSERT_NE(nullptr, value);
        EXPECT_TRUE(std::regex_match(value, std::regex(c.pattern))) << value;
    }
    KOLM::OvResbundle::setResourceDirectory(savedDir);
    ActionUtils::reset();
}

}  // namespace
