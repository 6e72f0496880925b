// The message model and GMime read the same bytes as the same parts: which Content-Type field
// counts, which lines are delimiters, and where a part ends before one. Where they differed, a
// changed message was written from a reading that the next reader did not share.
#include <gtest/gtest.h>

#include <gmime/gmime.h>

#include <string>
#include <vector>

#include "GObj.h"
#include "MimeModel.h"
#include "OvMsg.h"
#include "ovmsg/MimeTestUtil.h"

namespace {

using ovmsg::EntityImpl;
using ovmsg::GObj;

// GMime's own reading of a message: the top part and, below a multipart, its parts.
struct GMimeReading {
    std::string type, charset;
    std::vector<std::string> partTypes;
};

std::string typeOf(GMimeObject* o, std::string* charset = nullptr) {
    GMimeContentType* ct = g_mime_object_get_content_type(o);
    if (charset != nullptr) {
        const char* cs = g_mime_content_type_get_parameter(ct, "charset");
        *charset = cs != nullptr ? cs : "";
    }
    return std::string(g_mime_content_type_get_media_type(ct)) + "/" + g_mime_content_type_get_media_subtype(ct);
}

GMimeReading readWithGMime(const std::string& bytes) {
    ovmsg::ensureGMime();
    GObj<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GObj<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObj<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    GMimeReading r;
    if (!message) return r;
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    r.type = typeOf(top, &r.charset);
    if (GMIME_IS_MULTIPART(top)) {
        GMimeMultipart* mp = GMIME_MULTIPART(top);
        for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) r.partTypes.push_back(typeOf(g_mime_multipart_get_part(mp, i)));
    }
    return r;
}

EntityImpl* rootOf(const mimetest::MessagePtr& m) { return static_cast<EntityImpl*>(m->rootEntity()); }

// The model matched its byte layout to GMime's parts: a changed message is then written from the
// received pieces of every part.
bool layoutLost(const mimetest::MessagePtr& m) { return !rootOf(m)->_hasSpan; }

TEST(LayoutAgreement, TheLastContentTypeFieldDecidesAsInGMime) {
    struct Case {
        const char* name;
        std::string fields;
        std::string body;
    } cases[] = {
        {"a leaf type, then a multipart", "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=x\r\n",
         "--x\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n--x--\r\n"},
        {"a multipart, then a leaf type", "Content-Type: multipart/mixed; boundary=x\r\nContent-Type: text/plain\r\n",
         "--x\r\nContent-Type: text/html\r\n\r\n<p>hi</p>\r\n--x--\r\n"},
        {"two multiparts, the boundary of the last", "Content-Type: multipart/mixed; boundary=x\r\n"
         "Content-Type: multipart/alternative; boundary=y\r\n",
         "--y\r\nContent-Type: text/plain\r\n\r\nhi\r\n--y\r\nContent-Type: text/html\r\n\r\nhi\r\n--y--\r\n"},
        {"two charsets, another field between", "Content-Type: text/plain; charset=utf-8\r\nX-Note: between\r\n"
         "Content-Type: text/html; charset=iso-8859-1\r\n", "<p>caf\xE9</p>\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = "From: a@example.org\r\nMIME-Version: 1.0\r\n" + c.fields + "\r\n" + c.body;
        const GMimeReading gmime = readWithGMime(in);
        mimetest::MessagePtr m = mimetest::parse(in);
        EntityImpl* root = rootOf(m);
        EXPECT_FALSE(layoutLost(m));
        EXPECT_EQ(root->mediaType(), gmime.type);
        EXPECT_EQ(root->charset(), gmime.charset);
        std::vector<std::string> partTypes;
        for (EntityImpl* child : root->children()) partTypes.push_back(child->mediaType());
        EXPECT_EQ(partTypes, gmime.partTypes);
    }
}

// A charset that stamping gives a part goes into the field that readers go by.
TEST(LayoutAgreement, ANewCharsetGoesIntoTheContentTypeThatCounts) {
    const std::string in = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                           "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello\r\n";
    mimetest::MessagePtr m = mimetest::parse(in);
    const std::string stamp = "Caf\xC3\xA9";
    OvMsgResourceLocator* r = OvMsg_CreateResourceLocator(stamp.data(), 1, stamp.size(), stamp.size(), 1);
    ASSERT_EQ(m->insertStamp(2, r, 20, "utf-8", nullptr), OVMSG_OK);
    OvMsg_DeleteResourceLocator(r);
    const std::string out = mimetest::write(m.get());
    EXPECT_EQ(readWithGMime(out).charset, "utf-8") << out;
    mimetest::MessagePtr back = mimetest::parse(out);
    EXPECT_EQ(rootOf(back)->charset(), "utf-8");
    EXPECT_EQ(rootOf(back)->decodedContent(), "Hello\r\nCaf\xC3\xA9\r\n");
}

// GMime takes the line break before a delimiter to be the one that ends the delimiter line, so
// in mail with mixed line ends it reads one byte more or less into the part before. The model
// must still place every part, or a changed message is written from GMime's reading and the
// next reader splits it differently. A CR before an LF delimiter line is text, as for GMime (a
// part ending in a CR keeps it when a delimiter is written after it with a bare LF); a byte
// GMime reads into a CR LF break that is not there stays the part's.
TEST(LayoutAgreement, MixedLineEndsBeforeADelimiterKeepTheLayout) {
    struct Case {
        const char* name;
        std::string part;  // the attachment's bytes, with what follows them up to its delimiter line
        std::string content;
    } cases[] = {
        {"LF text before a CR LF delimiter", "ABx\n--b\r\n", "ABx"},
        {"CR LF text before an LF delimiter: the CR is text", "ABx\r\n--b\n", "ABx\r"},
        {"one byte before a CR LF delimiter", "A\n--b\r\n", "A"},
        {"a control byte after a boundary-like line", "--b\x1d\n--b\r\n", "--b\x1d"},
        {"LF text before a CR LF close delimiter", "ABx\n--b--\r\n", "ABx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                         "--b\r\nContent-Type: application/octet-stream\r\n\r\n" + c.part;
        if (c.part.find("--b--") == std::string::npos) in += "Content-Type: application/pdf\r\n\r\n%PDF\r\n--b--\r\n";
        mimetest::MessagePtr m = mimetest::parse(in);
        ASSERT_FALSE(layoutLost(m));
        EXPECT_EQ(rootOf(m)->children().at(0)->encodedContent(), c.content);
        EXPECT_EQ(mimetest::write(m.get()), in);

        // A part added beside it leaves it as it was, read back the same way.
        OvMsgResourceLocator* r = OvMsg_CreateResourceLocator("Note", 1, 4, 4, 1);
        ASSERT_EQ(m->insertStamp(2, r, 20, "utf-8", nullptr), OVMSG_OK);
        OvMsg_DeleteResourceLocator(r);
        const std::string out = mimetest::write(m.get());
        mimetest::MessagePtr back = mimetest::parse(out);
        EXPECT_FALSE(layoutLost(back));
        std::vector<std::string> types;
        for (EntityImpl* child : rootOf(back)->children()) types.push_back(child->mediaType());
        EXPECT_EQ(types, readWithGMime(out).partTypes);
        EXPECT_EQ(rootOf(back)->children().at(0)->encodedContent(), c.content) << out;
    }
}

// A part that is all header gives the line break of its last field to the delimiter after it.
TEST(LayoutAgreement, APartThatIsAllHeaderKeepsTheLayout) {
    for (const std::string nl : {"\n", "\r\n"}) {
        SCOPED_TRACE(nl == "\n" ? "LF" : "CR LF");
        const std::string in = "From: a@example.org" + nl + "Content-Type: multipart/mixed; boundary=b" + nl + nl +
                               "--b" + nl + "Content-Type: application/octet-stream" + nl + "X-Note: no body" + nl +
                               "--b" + nl + "Content-Type: image/png" + nl + nl + "iVBORw0KGgo=" + nl + "--b--" + nl;
        mimetest::MessagePtr m = mimetest::parse(in);
        EXPECT_FALSE(layoutLost(m));
        OvMsgEntity* png = rootOf(m)->children().at(1);
        ASSERT_TRUE(png->addHeader(-1, "X-Added", "1", nullptr));
        const std::string out = mimetest::write(m.get());
        // Only the field added changed: the part before stays exactly as it came.
        std::string expected = in;
        const std::string pngType = "Content-Type: image/png" + nl;
        expected.insert(in.find(pngType) + pngType.size(), "X-Added: 1" + nl);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(rootOf(mimetest::parse(out))->children().size(), readWithGMime(out).partTypes.size());
    }
}

// Which lines are delimiters: a boundary followed by any one byte, against GMime's answer.
TEST(LayoutAgreement, DelimiterLinesAreThoseGMimeFinds) {
    for (int byte = 0; byte < 256; ++byte) {
        if (byte == '\n') continue;
        SCOPED_TRACE("byte " + std::to_string(byte));
        std::string in = "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                         "--b\nContent-Type: text/plain\n\nAB\n--b";
        in.push_back(static_cast<char>(byte));
        in += "\nContent-Type: text/html\n\nCD\n--b--\n";
        mimetest::MessagePtr m = mimetest::parse(in);
        EXPECT_FALSE(layoutLost(m));
        EXPECT_EQ(rootOf(m)->children().size(), readWithGMime(in).partTypes.size());
    }
}

}  // namespace
