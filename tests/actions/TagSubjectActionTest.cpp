// Subject tagging: every charset and encoding comes out tagged and readable by an independent
// MIME reader (Python's email package), the raw and converted paths, the settings, protected
// mail, the subject token, and subjects and tags too long for a fixed buffer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ActTagSubject.h"
#include "ActionUtils.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/FakeHost.h"

namespace {

const ScanToken kTokenSubject = 27;

// The Subject of a written message as Python's email package (policy.default) reads it, UTF-8.
std::string pythonSubject(const std::string& message) {
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("fa-tag-" + std::to_string(::getpid()) + ".eml");
    std::ofstream(file, std::ios::binary) << message;
    std::string cmd = "/usr/bin/python3 -c \"import sys,email,email.policy;"
                      "m=email.message_from_bytes(open(sys.argv[1],'rb').read(),policy=email.policy.default);"
                      "s=m['Subject'];sys.stdout.buffer.write(('<none>' if s is None else str(s)).encode())\" '" +
                      file.string() + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::filesystem::remove(file);
    return out;
}

std::string message(const std::string& subjectLines, const std::string& bodyCharset = "us-ascii") {
    std::string m = "From: alice@example.org\r\nTo: bob@example.com\r\n" + subjectLines +
                    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=" + bodyCharset + "\r\n\r\nbody\r\n";
    return m;
}

class TagSubjectAction : public ::testing::Test {
protected:
    void SetUp() override { start({}); }
    void TearDown() override {
        start({});
        ActionUtils::reset();
    }
    // The two flags are set explicitly: init keeps a flag whose key is missing.
    void start(std::map<std::pair<std::string, std::string>, std::string> values, bool notEncoding = false,
               bool directly = false) {
        settings = fakes::MapSettings(std::move(values));
        ActionUtils::init(settings, log);
        fakes::MapSettings flags;
        flags.set("MessageModule", "TagNotEncoding", notEncoding ? "1" : "0");
        flags.set("MessageModule", "TagDirectly", directly ? "1" : "0");
        ActTagSubject::init(flags, log);
        log.lines.clear();
    }
    // Runs a fresh action and returns the message as written.
    std::string tag(const std::string& input, const std::string& tagText, bool& result, bool tagProtected = false) {
        ActTagSubject action;
        action.setTagSubjectAction(tagProtected, tagText.c_str());
        mimetest::MessagePtr msg = mimetest::parse(input);
        bool consumed = true;
        result = action.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named);
        EXPECT_FALSE(consumed);
        EXPECT_TRUE(adapter.calls.empty());
        return mimetest::write(msg.get());
    }
    std::string subjectToken() const {
        const char* v = tokens.GetToken(kTokenSubject);
        return v ? v : "<none>";
    }
    static std::string headerBlock(const std::string& written) { return written.substr(0, written.find("\r\n\r\n")); }

    fakes::MapSettings settings;
    fakes::CaptureLog log{3};
    fakes::RecordingAdapter adapter;
    KOLM::TokenMap<ScanToken> tokens;
    NamedObjMgrForScanner named;
};

TEST_F(TagSubjectAction, EveryCharsetAndEncodingComesOutTaggedAndReadable) {
    const std::string longWords = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "word" + std::to_string(i) + " ";
        return s + "end";
    }();
    const std::string hugeUtf8 = [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "Grüße ";  // about 3 KB of UTF-8
        return s + "Ende";
    }();
    struct Case {
        const char* name;
        std::string subjectLines;
        std::string bodyCharset;
        std::string original;  // what the subject says, UTF-8
    } cases[] = {
        {"iso-2022-jp", "Subject: =?iso-2022-jp?B?GyRCRnxLXDhsJE43b0w+GyhC?=\r\n", "iso-2022-jp", "日本語の件名"},
        {"Shift_JIS", "Subject: =?shift_jis?B?k/qWe4zqgsyMj5a8?=\r\n", "shift_jis", "日本語の件名"},
        {"EUC-KR", "Subject: =?euc-kr?B?x9Gxub7uIMGmuPE=?=\r\n", "euc-kr", "한국어 제목"},
        {"utf-8 B", "Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\n", "us-ascii", "Grüße aus Köln"},
        {"utf-8 Q", "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\r\n", "us-ascii", "Grüße aus Köln"},
        {"iso-8859-1", "Subject: =?iso-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=\r\n", "us-ascii", "Grüße aus Köln"},
        {"iso-8859-15", "Subject: =?ISO-8859-15?Q?Preis_10_=A4?=\r\n", "us-ascii", "Preis 10 €"},
        {"raw 8-bit utf-8", "Subject: Grüße aus Köln\r\n", "utf-8", "Grüße aus Köln"},
        {"raw 8-bit latin-1", "Subject: Gr\xfc\xdf" "e aus K\xf6ln\r\n", "iso-8859-1", "Grüße aus Köln"},
        {"folded long", "Subject: " + longWords.substr(0, 70) + "\r\n " + longWords.substr(70) + "\r\n", "us-ascii",
         longWords.substr(0, 70) + " " + longWords.substr(70)},
        {"longer than a 2 KB buffer", "Subject: " + hugeUtf8 + "\r\n", "utf-8", hugeUtf8},
        {"mixed charsets",
         "Subject: =?utf-8?B?w5xiZXI=?= =?iso-8859-1?Q?_Gr=FC=DFe?=\r\n =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=\r\n",
         "us-ascii", "Über Grüße日本語"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tokens.clear();
        bool result = false;
        std::string written = tag(message(c.subjectLines, c.bodyCharset), "[SPAM] ", result);
        EXPECT_TRUE(result);
        EXPECT_EQ(pythonSubject(written), "[SPAM] " + c.original);
        EXPECT_EQ(subjectToken(), "[SPAM] " + c.original);
        EXPECT_LE(mimetest::longestLine(headerBlock(written)), 998u);
        EXPECT_TRUE(mimetest::uniformLineEnds(written, true));
    }
}

TEST_F(TagSubjectAction, AMessageWithoutSubjectGetsOneHoldingTheTag) {
    for (const char* charset : {"us-ascii", "iso-2022-jp", "utf-16", "iso-10646-ucs-2"}) {
        SCOPED_TRACE(charset);
        bool result = false;
        std::string written = tag(message("", charset), "[ウイルス] ", result);
        EXPECT_TRUE(result);
        std::string expected = std::string(charset) == "us-ascii" ? "[????] " : "[ウイルス] ";
        EXPECT_EQ(pythonSubject(written), expected);
        EXPECT_EQ(subjectToken(), "<none>");  // an added Subject is not published
    }
}

// Converted path joins tag and subject as they are; the raw path keeps the blank that followed
// the colon, and publishes nothing.
TEST_F(TagSubjectAction, RawAndConvertedPaths) {
    bool result = false;
    std::string written = tag(message("Subject: Hello\r\n"), "[SPAM]", result);
    EXPECT_TRUE(result);
    EXPECT_NE(written.find("\r\nSubject: [SPAM]Hello\r\n"), std::string::npos);
    EXPECT_EQ(subjectToken(), "[SPAM]Hello");
    EXPECT_TRUE(log.contains(3, "Tag Subject Action find subject:Hello"));

    start({}, false, true);
    tokens.clear();
    written = tag(message("Subject: Hello\r\n"), "[SPAM]", result);
    EXPECT_TRUE(result);
    EXPECT_NE(written.find("\r\nSubject: [SPAM] Hello\r\n"), std::string::npos);
    EXPECT_EQ(subjectToken(), "<none>");

    // Raw 8-bit stays raw on the raw path: the administrator asked for the bytes as received.
    written = tag(message("Subject: Gr\xfc\xdf" "e\r\n", "iso-8859-1"), "[SPAM]", result);
    EXPECT_NE(written.find("\r\nSubject: [SPAM] Gr\xfc\xdf" "e\r\n"), std::string::npos);

    // A tag that is not ASCII takes the converted path even then.
    written = tag(message("Subject: Hello\r\n"), "[Späm]", result);
    EXPECT_TRUE(result);
    EXPECT_EQ(pythonSubject(written), "[Späm]Hello");
    EXPECT_EQ(subjectToken(), "[Späm]Hello");
}

TEST_F(TagSubjectAction, EverySubjectFieldIsTaggedAndTheFirstIsPublished) {
    bool result = false;
    std::string written = tag(message("Subject: one\r\nX-Other: x\r\nsubject: two\r\n"), "[T] ", result);
    EXPECT_TRUE(result);
    EXPECT_NE(written.find("\r\nSubject: [T] one\r\n"), std::string::npos);
    EXPECT_NE(written.find("\r\nsubject: [T] two\r\n"), std::string::npos);
    EXPECT_EQ(subjectToken(), "[T] one");
}

TEST_F(TagSubjectAction, TagTokensAreFilled) {
    ActionUtils::_build_token_string_table();
    tokens.AddReplaceToken(42, "EICAR");
    bool result = false;
    std::string written = tag(message("Subject: Hello\r\n"), "[%VIRUSNAME%] ", result);
    EXPECT_TRUE(result);
    EXPECT_EQ(pythonSubject(written), "[EICAR] Hello");
}

TEST_F(TagSubjectAction, ProtectedMailIsTaggedOnlyWhenTheRuleSaysSo) {
    const std::string input = mimetest::fixture("signed.eml");
    bool result = false;
    EXPECT_EQ(tag(input, "[T] ", result), input);
    EXPECT_TRUE(result);
    EXPECT_EQ(pythonSubject(tag(input, "[T] ", result, true)), "[T] Signed message");
    EXPECT_TRUE(result);
}

// Without a charset of its own, a subject is written in the message charset, or left unencoded
// when TagNotEncoding asks for it. iso-8859-1 and iso-8859-15 go unencoded while they need no
// encoding; their 8-bit text is still encoded, since raw Latin-1 in a header is unreadable.
TEST_F(TagSubjectAction, WhichCharsetIsNamedOnTheWrittenField) {
    struct Case {
        const char* name;
        bool notEncoding;
        std::string subjectLines, bodyCharset;
        std::string expectedField;  // the written Subject line; empty: only check it reads back
        std::string original;
    } cases[] = {
        {"raw, TagNotEncoding off", false, "Subject: Grüße\r\n", "utf-8", "Subject: =?utf-8?", "Grüße"},
        {"raw, TagNotEncoding on", true, "Subject: Grüße\r\n", "utf-8", "Subject: [T] Grüße\r\n", "Grüße"},
        {"encoded, TagNotEncoding on", true, "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n", "utf-8", "Subject: =?utf-8?",
         "Grüße"},
        {"iso-8859-15 ascii", false, "Subject: =?ISO-8859-15?Q?Hello?=\r\n", "utf-8", "Subject: [T] Hello\r\n",
         "Hello"},
        {"iso-8859-1 8-bit", false, "Subject: =?iso-8859-1?Q?Gr=FC=DFe?=\r\n", "utf-8",
         "Subject: =?iso-8859-1?", "Grüße"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({}, c.notEncoding, false);
        bool result = false;
        std::string written = tag(message(c.subjectLines, c.bodyCharset), "[T] ", result);
        EXPECT_TRUE(result);
        EXPECT_NE(written.find("\r\n" + c.expectedField), std::string::npos) << headerBlock(written);
        if (!c.notEncoding) {
            EXPECT_EQ(pythonSubject(written), "[T] " + c.original);
        }
    }
}

// The tag is cut at 2047 bytes, never inside a character, and the subject still follows it.
TEST_F(TagSubjectAction, ALongTagIsCutAndTheSubjectStillFollows) {
    std::string longTag(2046, 'A');
    longTag += "ü";  // its second byte would be the 2048th
    longTag += std::string(500, 'B');
    bool result = false;
    std::string written = tag(message("Subject: Hello\r\n", "utf-8"), longTag, result);
    EXPECT_TRUE(result);
    EXPECT_EQ(subjectToken(), std::string(2046, 'A') + "Hello");
    EXPECT_LE(mimetest::longestLine(headerBlock(written)), 998u);
}

// Charsets that write zero bytes cannot travel in a zero-terminated text: the subject is read
// in the next charset and written back in UTF-8, never with its zero bytes dropped.
TEST_F(TagSubjectAction, VendorAndUnknownCharsetLabelsAreReadAsMeant) {
    // Labels mailers write that ICU does not know, knows as another code page, or knows while
    // readers do not; and labels nobody knows, read in the message's or the local charset.
    struct Case {
        const char* name;
        std::string subjectLines;
        std::string bodyCharset;
        const char* localCharset;
        std::string original;  // what the subject says, UTF-8
    } cases[] = {
        {"eucgb2312_cn", "Subject: =?eucgb2312_cn?B?1tDOxLLiytQ=?=\r\n", "us-ascii", "utf-8", "中文测试"},
        {"gb_2312-80", "Subject: =?gb_2312-80?B?1tDOxLLiytQ=?=\r\n", "us-ascii", "utf-8", "中文测试"},
        {"x-gbk", "Subject: =?x-gbk?B?1tDOxLLiytQ=?=\r\n", "us-ascii", "utf-8", "中文测试"},
        {"x-sjis", "Subject: =?x-sjis?B?k/qWe4zqg2WDWINn?=\r\n", "us-ascii", "utf-8", "日本語テスト"},
        {"x-euc-jp", "Subject: =?x-euc-jp?B?xvzL3LjspcaluaXI?=\r\n", "us-ascii", "utf-8", "日本語テスト"},
        {"ks_c_5601-1987", "Subject: =?ks_c_5601-1987?B?x9Gxub7uIMGmuPE=?=\r\n", "us-ascii", "utf-8", "한국어 제목"},
        {"cp949 (UHC)", "Subject: =?cp949?B?jGO55rCix88=?=\r\n", "us-ascii", "utf-8", "똠방각하"},
        {"cp874 (windows-874)", "Subject: =?cp874?B?k8DSydLkt8KU?=\r\n", "us-ascii", "utf-8", "“ภาษาไทย”"},
        {"cp950 (Microsoft's)", "Subject: =?cp950?B?+dah/A==?=\r\n", "us-ascii", "utf-8", "碁∥"},
        {"unknown, message charset", "Subject: =?x-no-such?B?1tDOxLLiytQ=?=\r\n", "gb2312", "utf-8", "中文测试"},
        {"unknown, local charset", "Subject: =?x-no-such?B?1tDOxLLiytQ=?=\r\n", "us-ascii", "gb2312", "中文测试"},
        {"unknown after an ASCII word", "Subject: =?us-ascii?Q?Re:_?= =?x-no-such?B?1tDOxLLiytQ=?=\r\n", "gb2312",
         "utf-8", "Re: 中文测试"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start({{{"MessageModule", "DefaultSourceCharset"}, c.localCharset}});
        tokens.clear();
        bool result = false;
        std::string written = tag(message(c.subjectLines, c.bodyCharset), "[SPAM] ", result);
        EXPECT_TRUE(result);
        EXPECT_EQ(pythonSubject(written), "[SPAM] " + c.original);
        EXPECT_EQ(subjectToken(), "[SPAM] " + c.original);
        EXPECT_FALSE(log.containsText("Subject left untagged"));
    }

    // Bytes in an unknown charset that neither the message's nor the local charset reads: the
    // subject stays as it came, untagged, and says so at level 2. Nothing is published.
    start({{{"MessageModule", "DefaultSourceCharset"}, "utf-8"}});
    tokens.clear();
    const std::string input = message("Subject: =?x-no-such?B?1tDOxLLiytQ=?=\r\n", "us-ascii");
    bool result = false;
    EXPECT_EQ(tag(input, "[SPAM] ", result), input);
    EXPECT_TRUE(result);
    EXPECT_TRUE(log.contains(2, "Subject left untagged: it reads in none of the charsets 'x-no-such', 'us-ascii', "
                                "'utf-8'."));
    EXPECT_EQ(subjectToken(), "<none>");
}

TEST_F(TagSubjectAction, ZeroByteCharsetsAreWrittenAsUtf8) {
    for (const char* charset : {"utf-16", "iso-10646-ucs-2", "utf-32"}) {
        SCOPED_TRACE(charset);
        tokens.clear();
        bool result = false;
        std::string written = tag(message("Subject: Hello\r\n", charset), "[Spä] ", result);
        EXPECT_TRUE(result);
        EXPECT_EQ(pythonSubject(written), "[Spä] Hello");
        EXPECT_NE(written.find("Subject: =?utf-8?"), std::string::npos);
        EXPECT_EQ(written.find('\0'), std::string::npos);
    }
}

TEST_F(TagSubjectAction, FailuresToConvert) {
    // A tag the subject's charset cannot hold: the field is written in UTF-8.
    bool result = false;
    std::string written = tag(message("Subject: Hello\r\n"), "[Spä] ", result);
    EXPECT_TRUE(result);
    EXPECT_EQ(pythonSubject(written), "[Spä] Hello");

    // A subject no charset can read: left as it was, the action succeeds, one trace line.
    start({{{"MessageModule", "DefaultSourceCharset"}, "x-no-such-charset"}});
    const std::string input = message("Subject: Hello\r\n", "x-unknown");
    written = tag(input, "[T] ", result);
    EXPECT_TRUE(result);
    EXPECT_EQ(written, input);
    EXPECT_TRUE(log.containsText("Ignore subject tagging due to error '"));

    // The same for a new Subject whose tag cannot be converted: nothing is added.
    log.lines.clear();
    const std::string noSubject = message("", "x-unknown");
    written = tag(noSubject, "[T] ", result);
    EXPECT_TRUE(result);
    EXPECT_EQ(written, noSubject);
    EXPECT_TRUE(log.containsText("Ignore subject tagging due to error '"));
}

TEST_F(TagSubjectAction, InitReadsBothFlagsAndKeepsAMissingOne) {
    fakes::MapSettings on({{{"MessageModule", "TagNotEncoding"}, "5"}, {{"MessageModule", "TagDirectly"}, "1"}});
    ActTagSubject::init(on, log);
    EXPECT_TRUE(ActTagSubject::tagNotEncoding());
    EXPECT_TRUE(ActTagSubject::tagDirectly());
    fakes::MapSettings partly({{{"MessageModule", "TagDirectly"}, "0"}});
    ActTagSubject::init(partly, log);
    EXPECT_TRUE(ActTagSubject::tagNotEncoding());
    EXPECT_FALSE(ActTagSubject::tagDirectly());
}

}  // namespace
