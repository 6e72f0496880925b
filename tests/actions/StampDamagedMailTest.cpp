// Stamping mail that was not read whole: the stamp goes nowhere it would lose or repeat bytes,
// the message leaves exactly as it came, and the action says so in one L2 line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ActStamp.h"
#include "ActionUtils.h"
#include "MimeModel.h"
#include "OvMsg.h"
#include "msgu.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/FakeHost.h"
#include "uiStampArea.h"

namespace {

const char kHead[] = "From: a@example.org\r\nTo: b@example.org\r\nSubject: t\r\nMIME-Version: 1.0\r\n";

struct Stamped {
    int rc = -1;
    std::string out;
};

Stamped stamp(const std::string& in, int placement = 2, const std::string& text = "Note") {
    Stamped s;
    mimetest::MessagePtr m = mimetest::parse(in);
    OvMsgResourceLocator* r = OvMsg_CreateResourceLocator(text.data(), 1, text.size(), text.size(), 1);
    s.rc = m->insertStamp(placement, r, 20, "utf-8", nullptr);
    OvMsg_DeleteResourceLocator(r);
    s.out = mimetest::write(m.get());
    return s;
}

// A multipart in which no part was found holds its body as one lump; a stamp part beside it
// wrote the lump twice, once before and once after the new part.
TEST(StampDamagedMail, AMultipartWithoutPlacedPartsIsLeftAsItCame) {
    const std::string lump = "Hello body\r\nline 2\r\n";
    struct Case {
        const char* name;
        std::string message;
    } cases[] = {
        {"mixed without boundary parameter", std::string(kHead) + "Content-Type: multipart/mixed\r\n\r\n" + lump},
        {"mixed whose delimiters never occur",
         std::string(kHead) + "Content-Type: multipart/mixed; boundary=\"zzz\"\r\n\r\n" + lump},
        {"only a close delimiter after the text",
         std::string(kHead) + "Content-Type: multipart/mixed; boundary=zzz\r\n\r\n" + lump + "--zzz--\r\n"},
        {"mixed without boundary and without body", std::string(kHead) + "Content-Type: multipart/mixed\r\n\r\n"},
        {"alternative without boundary (moved below a new mixed)",
         std::string(kHead) + "Content-Type: multipart/alternative\r\n\r\n" + lump},
        {"LF line ends", "From: a@example.org\nContent-Type: multipart/mixed\n\nHello body\nline 2\n"},
    };
    for (const auto& c : cases) {
        for (int placement : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (placement == 1 ? ", top" : ", bottom"));
            Stamped s = stamp(c.message, placement);
            EXPECT_EQ(s.rc, OVMSG_ERR_PARSE);
            EXPECT_EQ(s.out, c.message);
        }
    }
    // Where the delimiters do occur, or nothing but the header is there, the part still goes in.
    const std::string empty = std::string(kHead) + "Content-Type: multipart/mixed; boundary=zzz\r\n\r\n";
    Stamped s = stamp(empty);
    EXPECT_EQ(s.rc, OVMSG_OK);
    EXPECT_NE(s.out.find("--zzz\r\nContent-Type: text/plain"), std::string::npos) << s.out;
    const std::string placed = std::string(kHead) + "Content-Type: multipart/mixed; boundary=zzz\r\n\r\n--zzz\r\n"
                               "Content-Type: application/pdf\r\n\r\n%PDF\r\n--zzz--\r\n";
    s = stamp(placed);
    EXPECT_EQ(s.rc, OVMSG_OK);
    EXPECT_EQ(s.out.find("%PDF"), s.out.rfind("%PDF")) << s.out;
}

// The base64 decoder stops at the first padding, passes over bytes outside the alphabet and
// drops an unfinished last group: a part written back from its decoded bytes lost all of that.
TEST(StampDamagedMail, Base64ThatDoesNotDecodeWholeIsLeftAsItCame) {
    const std::string garbage(3000, '#');
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"a second base64 text joined on", "SGVsbG8=\r\nV29ybGQ=\r\n"},
        {"3000 bytes of garbage after the padding", "SGVsbG8=\r\n" + garbage + "\r\n"},
        {"plain text after the padding", "SGVsbG8=\r\nthis footer was appended by a list\r\n"},
        {"padding in the middle", "SGVs\r\n=\r\nbG8h\r\n"},
        {"bytes outside the alphabet", "SGVs!!bG8h\r\n"},
        {"the padding cut off (the last group is dropped)", "SGVsbG8\r\n"},
    };
    for (const auto& c : cases) {
        for (const char* type : {"text/plain", "text/html"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + type);
            const std::string in = std::string(kHead) + "Content-Type: " + type +
                                   "; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n\r\n" + c.body;
            Stamped s = stamp(in);
            EXPECT_EQ(s.rc, OVMSG_ERR_PARSE);
            EXPECT_EQ(s.out, in);
        }
    }
    // One unreadable part of an alternative keeps the stamp out of both.
    const std::string alternative =
        std::string(kHead) + "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nHello\r\n--b\r\nContent-Type: text/html\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\nPHA+SGk8L3A+\r\n=\r\nPHA+SGk8L3A+\r\n--b--\r\n";
    Stamped s = stamp(alternative);
    EXPECT_EQ(s.rc, OVMSG_ERR_PARSE);
    EXPECT_EQ(s.out, alternative);
}

TEST(StampDamagedMail, Base64ThatDecodesWholeIsStamped) {
    struct Case {
        const char* name;
        std::string body;
        std::string text;  // decoded, stamp included
    } cases[] = {
        {"padded, lines and blank lines after", "SGVsbG8K\r\nV29ybGQ=\r\n\r\n \r\n", "Hello\nWorld\nNote\n"},
        {"padded, no line break after", "SGVsbG8=", "Hello\r\nNote\r\n"},
        {"two padding bytes", "SGVsbA==\r\n", "Hell\r\nNote\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = std::string(kHead) +
                               "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                               c.body;
        Stamped s = stamp(in);
        ASSERT_EQ(s.rc, OVMSG_OK);
        mimetest::MessagePtr back = mimetest::parse(s.out);
        EXPECT_EQ(static_cast<ovmsg::EntityImpl*>(back->rootEntity())->decodedContent(), c.text);
    }
}

// Bytes the layout scan cannot match to GMime's parts are not rewritten part by part. Here GMime
// reads one empty part where the bytes hold two: written from that reading, both texts were lost.
TEST(StampDamagedMail, PartsTheLayoutScanCannotPlaceAreLeftAsTheyCame) {
    const std::string in = std::string(kHead) +
                           "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nnot a header\r\n--b\r\nsecond\r\n";
    for (int placement : {1, 2}) {
        SCOPED_TRACE(placement);
        Stamped s = stamp(in, placement);
        EXPECT_EQ(s.rc, OVMSG_ERR_PARSE);
        EXPECT_EQ(s.out, in);
    }
}

// Text put at the top of a message without a header block became its header: a stamp line
// "Content-Type: ..." turned the body into another type.
TEST(StampDamagedMail, AMessageWithoutHeaderBlockIsLeftAsItCame) {
    for (const std::string in : {"n", "hello world\r\n", "just text\nsecond line\n", ""}) {
        for (int placement : {1, 2}) {
            SCOPED_TRACE("\"" + in + "\", placement " + std::to_string(placement));
            Stamped s = stamp(in, placement, "Content-Type: image/png\r\n");
            EXPECT_EQ(s.rc, OVMSG_ERR_PARSE);
            EXPECT_EQ(s.out, in);
        }
    }
    // An empty header block is one: the text goes below it.
    Stamped s = stamp("\r\nbody\r\n", 1, "Content-Type: image/png");
    EXPECT_EQ(s.rc, OVMSG_OK);
    EXPECT_EQ(s.out, "\r\nContent-Type: image/png\r\nbody\r\n");
}

class StampDamagedMailAction : public ::testing::Test {
protected:
    void SetUp() override {
        ActionUtils::init(settings, log);
        ActStamp::init(settings, log);
        log.lines.clear();
    }
    void TearDown() override {
        fakes::MapSettings none;
        ActStamp::init(none, log);
        ActionUtils::reset();
    }

    fakes::MapSettings settings;
    fakes::CaptureLog log{3};
    fakes::RecordingAdapter adapter;
    KOLM::TokenMap<ScanToken> tokens;
    NamedObjMgrForScanner named;
};

TEST_F(StampDamagedMailAction, MalformedMailIsDeliveredUnstampedWithOneL2Line) {
    auto record = std::make_unique<uiStampArea>();
    record->placement = 2;
    record->signedTnefMode = 1;
    record->stampText = "Note";
    named.add(7, std::move(record));
    ActStamp action;
    ASSERT_TRUE(action.construct("1-7", 3));

    const std::string in = std::string(kHead) + "Content-Type: multipart/mixed\r\n\r\nHello body\r\n";
    mimetest::MessagePtr msg = mimetest::parse(in);
    bool consumed = false;
    EXPECT_TRUE(action.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
    EXPECT_FALSE(consumed);
    EXPECT_EQ(mimetest::write(msg.get()), in);
    EXPECT_EQ(log.lines, (std::vector<std::pair<int, std::string>>{
                             {2, "Stamp not inserted: the message is malformed and is left as it came. Error: " +
                                     std::string(OVMSGERR::I2A(OVMSG_ERR_PARSE)) + " (3), dst charset: us-ascii"}}));
}

}  // namespace
