// Stamp insertion by the message library: where the stamp goes, in which charset and transfer
// encoding the part is written, and that nothing else in the message changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "IcuConv.h"
#include "MimeModel.h"
#include "OvMsg.h"
#include "StampInsert.h"
#include "msgu.h"
#include "ovmsg/MimeTestUtil.h"

namespace {

using mimetest::MessagePtr;

// The stamp holds an ampersand and angle brackets so HTML escaping shows, a CRLF so line-break
// handling shows, and multi-byte UTF-8 so the choice of charset and transfer encoding is
// exercised.
const std::string kStamp = "Confidential & <internal>\r\nCaf\xC3\xA9 \xE2\x80\x94 end";
// Depth limit handed to every insertStamp call. BodyTextIsSoughtTwentyMultipartsDeep shows that
// body text nested 20 multiparts deep is still reached at this value, and at 21 it is not.
const int kDepth = 20;

// Reads a fixture from the stamp subdirectory of FA_TEST_DATA, as opposed to mimetest::fixture,
// which the tests use for the shared fixtures.
std::string stampFixture(const std::string& name) { return mimetest::readFile(std::string(FA_TEST_DATA) + "/stamp/" + name); }

// Keeps the return code of insertStamp together with the message as written afterwards, so a test
// can check both that a refused stamp reported its error and that the bytes stayed as they came.
struct Stamped {
    int rc = -1;
    std::string out;
};

// Parses the message, wraps the stamp bytes in a resource locator and stamps at the given
// placement (1 top, 2 bottom in these tests). The stamp is read in charset src, and dst names a
// destination charset or is null where a test has none.
Stamped stampBytes(const std::string& in, int placement, const std::string& stamp = kStamp,
                   const char* dst = nullptr, const char* src = "utf-8", int depth = kDepth) {
    Stamped s;
    MessagePtr m = mimetest::parse(in);
    // The locator is built over the bytes of `stamp`, so it is deleted before the function returns
    // and never outlives the string it reads.
    OvMsgResourceLocator* r = OvMsg_CreateResourceLocator(stamp.data(), 1, stamp.size(), stamp.size(), 1);
    s.rc = m->insertStamp(placement, r, depth, src, dst);
    OvMsg_DeleteResourceLocator(r);
    // The message is written whatever rc says, so refusal cases can compare the output with the
    // input byte for byte.
    s.out = mimetest::write(m.get());
    return s;
}

// One leaf of a message, read back.
struct Leaf {
    // path is the dotted position of the leaf: "1" for the root, "1.2" for the second child of the
    // root, and so on.
    std::string path, type, charset;
    ovmsg::Cte cte = ovmsg::Cte::SevenBit;
    std::string encoded;  // as it stands in the message
    std::string text;     // decoded into UTF-8 (text parts)
    // Only text/plain and text/html count as body text, and only when msgu::isBody agrees. A
    // text/calendar leaf, for example, is never body here.
    bool body = false;    // body text by the common library's rule, outside enclosed messages
    bool enclosed = false;
};

// Walks the parsed tree depth first and returns its leaves in document order. An entity with
// children contributes only its children, so multipart containers never appear in the result.
std::vector<Leaf> leaves(const std::string& bytes) {
    std::vector<Leaf> out;
    MessagePtr m = mimetest::parse(bytes);
    // The walker is a std::function rather than a plain lambda so that it can call itself for each
    // child.
    std::function<void(ovmsg::EntityImpl*, const std::string&, bool)> visit = [&](ovmsg::EntityImpl* e,
                                                                                  const std::string& path,
                                                                                  bool enclosed) {
        // Once an entity of kind 4 is met, it and everything below it carry enclosed=true, and
        // none of them can be body text.
        enclosed = enclosed || e->entityKind() == 4;
        if (!e->children().empty()) {
            for (size_t i = 0; i < e->children().size(); ++i)
                visit(e->children()[i], path + "." + std::to_string(i + 1), enclosed);
            return;
        }
        Leaf l;
        l.path = path;
        l.type = e->mediaType();
        l.charset = e->charset();
        l.cte = e->transferEncoding();
        l.encoded = e->encodedContent();
        l.enclosed = enclosed;
        // The message pointer from the outer scope is passed so isBody judges the part within this
        // parse of the bytes.
        l.body = !enclosed && msgu::isBody(m.get(), e) && (l.type == "text/plain" || l.type == "text/html");
        // Only text leaves are decoded. Transfer decoding comes first, then a charset conversion
        // through UTF-16 into UTF-8, with us-ascii assumed when there is no label, so texts in
        // different charsets compare as UTF-8.
        if (l.type.compare(0, 5, "text/") == 0) {
            std::string decoded = e->decodedContent();
            std::u16string u;
            ovmsg::toUnicode(decoded.data(), decoded.size(), l.charset.empty() ? "us-ascii" : l.charset.c_str(), u,
                             true);
            ovmsg::fromUnicode(u, "utf-8", l.text, true);
        }
        out.push_back(l);
    };
    // The root gets path "1", matching the numbering splitRaw uses, so paths from both can be
    // compared in expectOnlyBodyTextChanged.
    visit(static_cast<ovmsg::EntityImpl*>(m->rootEntity()), "1", false);
    return out;
}

// The form kStamp takes inside an HTML part: &, < and > become entities, and its line break
// becomes "<br>" followed by the part's own line break nl.
std::string htmlStamp(const std::string& nl) {
    return "Confidential &amp; &lt;internal&gt;<br>" + nl + "Caf\xC3\xA9 \xE2\x80\x94 end";
}

// The search restarts one byte after each hit, so overlapping hits count. For example, "aa" occurs
// 3 times in "aaaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Lines over 998 bytes that the input did not already have.
std::vector<std::string> newLongLines(const std::string& in, const std::string& out) {
    // Splits the output on LF, drops a trailing CR and keeps the first 60 bytes of each line
    // longer than 998 bytes that appears nowhere in the input. 998 is the line limit of RFC 5322,
    // and long lines already present in the input are not blamed on the stamp.
    std::vector<std::string> found;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // A last line without LF still counts up to the end of the text.
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 998 && in.find(line) == std::string::npos) found.push_back(line.substr(0, 60));
        // Moving past the LF ends the loop when the last line had no LF, because end was set to
        // out.size().
        start = end + 1;
    }
    return found;
}

// The message as bytes, split without the message library: a check of what the library writes
// must not lean on how the library reads. Each part keeps its header block as received (blank
// line included); a multipart keeps its preamble, delimiter lines and epilogue as `frame`, and a
// leaf (an enclosed message included) its body.
struct RawPart {
    // `frame` keeps the preamble, each delimiter line with the break before it, and the epilogue,
    // each delimiter marked by a leading "|". `body` is emptied for multiparts, so their bytes
    // live only in `frame` and `children`.
    std::string path, header, body, frame;
    std::vector<RawPart> children;
};

// The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values,
// which it does not accept.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The header fields of a block, each with its continuation lines; the blank line is the last.
std::vector<std::pair<std::string, std::string>> rawFields(const std::string& header) {
    // Each entry is the lowered name before the first colon and the field's full bytes, line ends
    // included. A line without a colon, such as the closing blank line, is named by its whole
    // lowered bytes, so it stays a distinct entry and takes part in comparisons.
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find('\n', at);
        end = end == std::string::npos ? header.size() : end + 1;
        std::string line = header.substr(at, end - at);
        // A line that starts with a space or tab continues the previous field. One at the very
        // start, with no field before it, becomes a field of its own.
        if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
            out.back().second += line;
        } else {
            out.emplace_back(lower(line.substr(0, line.find(':'))), line);
        }
        at = end;
    }
    return out;
}

// The unfolded value of the first field of a name; `found` says whether there is one.
std::string fieldValue(const std::string& header, const std::string& name, bool& found) {
    // Only the first field with that name counts. The value keeps everything after the first
    // colon, with runs of white space and line breaks folded into one space, so it keeps a leading
    // space: " multipart/mixed".
    found = false;
    for (const auto& f : rawFields(header)) {
        if (f.first != name) continue;
        found = true;
        std::string v = f.second.substr(f.second.find(':') + 1);
        return std::regex_replace(v, std::regex("[ \t\r\n]+"), " ");
    }
    return "";
}

// Splits bytes into header block and body without the message library, then recurses into
// multipart children found by scanning for delimiter lines. Children are numbered from 1 under the
// parent's path.
RawPart splitRaw(const std::string& bytes, const std::string& path) {
    RawPart p;
    p.path = path;
    size_t end = 0;
    // A message that starts with a blank line has an empty header block made of that line alone.
    if (bytes.compare(0, 1, "\n") == 0) end = 1;
    else if (bytes.compare(0, 2, "\r\n") == 0) end = 2;
    else {
        size_t lf = bytes.find("\n\n"), crlf = bytes.find("\n\r\n");
        // The header block ends after the first blank line, whether LF or CRLF. For example, "A:
        // b\r\n\r\nx" finds "\n\r\n" at 5, so the header is the first 8 bytes and the body is "x".
        // Without a blank line, everything is header and the body is empty.
        end = std::min(lf == std::string::npos ? bytes.size() : lf + 2, crlf == std::string::npos ? bytes.size() : crlf + 3);
    }
    p.header = bytes.substr(0, end);
    p.body = bytes.substr(end);
    bool found = false;
    const std::string type = fieldValue(p.header, "content-type", found);
    std::smatch m;
    // Only a multipart type with a boundary parameter is split. Anything else stays a leaf with
    // its body, which is how a multipart without boundary is compared whole.
    if (!std::regex_search(type, std::regex("^ *multipart/", std::regex::icase)) ||
        !std::regex_search(type, m, std::regex("boundary *= *(\"([^\"]*)\"|([^; ]+))", std::regex::icase))) {
        return p;
    }
    // Group 2 holds a quoted boundary and group 3 an unquoted one. Either way, "--" is put in
    // front to form the delimiter.
    const std::string delimiter = "--" + (m[2].matched ? m[2].str() : m[3].str());
    // Lines are delimiters when they start with the boundary; parts lie between them.
    size_t at = 0, partStart = std::string::npos;
    bool closed = false;
    int n = 0;
    // Scanning stops at the closing delimiter, so an epilogue that happens to hold delimiter-like
    // lines is not split.
    while (at < p.body.size() && !closed) {
        size_t lineEnd = p.body.find('\n', at);
        lineEnd = lineEnd == std::string::npos ? p.body.size() : lineEnd + 1;
        // A delimiter line is the boundary, "--" when it closes, and nothing but white space: a
        // longer boundary that starts with this one belongs to a nested part.
        std::string rest = p.body.substr(at, lineEnd - at);
        const bool startsWithBoundary = rest.compare(0, delimiter.size(), delimiter) == 0;
        // For lines that do not start with the boundary, `rest` is made empty, so `closing` is
        // false and the delimiter test below fails on startsWithBoundary.
        rest = startsWithBoundary ? rest.substr(delimiter.size()) : std::string();
        const bool closing = rest.compare(0, 2, "--") == 0;
        if (closing) rest = rest.substr(2);
        if (startsWithBoundary && rest.find_first_not_of(" \t\r\n") == std::string::npos) {
            // The line break before a delimiter belongs to it.
            size_t breakAt = at >= 2 && p.body.compare(at - 2, 2, "\r\n") == 0 ? at - 2 : at >= 1 ? at - 1 : at;
            if (partStart != std::string::npos) {
                p.children.push_back(splitRaw(p.body.substr(partStart, breakAt - partStart),
                                              path + "." + std::to_string(++n)));
            } else {
                // Bytes before the first delimiter are the preamble and go into the frame unsplit.
                p.frame += p.body.substr(0, breakAt);
            }
            // The "|" marks where each delimiter begins, so a line break or byte shifted between a
            // part and its delimiter changes the frame and shows up in the comparison.
            p.frame += "|" + p.body.substr(breakAt, lineEnd - breakAt);
            closed = closing;
            // The next part starts after the delimiter line, its line break included.
            partStart = lineEnd;
        }
        at = lineEnd;
    }
    // Bytes after the last delimiter of an unclosed multipart form a final child. After a closing
    // delimiter they are the epilogue and join the frame.
    if (!closed && partStart != std::string::npos && partStart < p.body.size()) {
        p.children.push_back(splitRaw(p.body.substr(partStart), path + "." + std::to_string(++n)));
    } else if (partStart != std::string::npos) {
        p.frame += "|" + p.body.substr(partStart);
    }
    p.body.clear();
    return p;
}

// A header block after stamping: the same fields, in the same order and bytes, except the
// charset parameter and the transfer encoding of a part whose text was rewritten, a Content-Type
// given to a part that had none, and at the top one MIME-Version when it was missing.
void expectHeaderKept(const std::string& in, const std::string& out, bool top) {
    auto strip = [](const std::string& header, bool& hadType) {
        std::vector<std::string> kept;
        hadType = false;
        for (const auto& f : rawFields(header)) {
            if (f.first == "content-transfer-encoding") continue;
            if (f.first == "content-type") {
                hadType = true;
                std::string v = std::regex_replace(f.second, std::regex("[ \t\r\n]+"), " ");
                v = std::regex_replace(v, std::regex("; *charset *= *(\"[^\"]*\"|[^; ]*)", std::regex::icase), "");
                kept.push_back(std::regex_replace(v, std::regex(" *;? *$"), ""));
                continue;
            }
            kept.push_back(f.second);
        }
        return kept;
    };
    bool inType = false, outType = false;
    std::vector<std::string> before = strip(in, inType), after = strip(out, outType);
    // Counts fields whose name is MIME-Version, in any case, after stripping.
    const auto mimeVersions = [](const std::vector<std::string>& fields) {
        return std::count_if(fields.begin(), fields.end(),
                             [](const std::string& f) { return lower(f.substr(0, 13)) == "mime-version:"; });
    };
    const auto inVersions = mimeVersions(before), outVersions = mimeVersions(after);
    // At the top of a message that had no MIME-Version, the stamp may add at most one. It is
    // removed before comparing, so its position does not matter.
    if (top && inVersions == 0) {
        EXPECT_LE(outVersions, 1) << out;
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [](const std::string& f) { return lower(f.substr(0, 13)) == "mime-version:"; }),
                    after.end());
    }
    // Anywhere else, or when the input already had one, the count must stay the same.
    EXPECT_EQ(outVersions == inVersions || (top && inVersions == 0), true) << "MIME-Version fields: " << outVersions;
    // A part without Content-Type that gains one must gain exactly text/plain (its charset was
    // already stripped). That field is removed, and the rest must then match.
    if (!inType && outType) {
        auto added = std::find_if(after.begin(), after.end(),
                                  [](const std::string& f) { return lower(f.substr(0, 13)) == "content-type:"; });
        ASSERT_NE(added, after.end());
        EXPECT_EQ(lower(*added), "content-type: text/plain") << "a part without a type became another type";
        after.erase(added);
    }
    // The remaining fields, including the closing blank line, must match in order and in bytes.
    EXPECT_EQ(after, before) << "header block changed beyond charset and transfer encoding";
}

// Every part's bytes around the stamped text: the top-level header block, the header block of
// each body text part, and everything else (header blocks, preambles, delimiter lines,
// epilogues, bodies) byte for byte.
void expectOnlyBodyTextChanged(const RawPart& in, const RawPart& out, const std::set<std::string>& bodyPaths) {
    // Paths of in and out agree because the child counts are asserted equal before recursing.
    SCOPED_TRACE("part " + in.path);
    const bool body = bodyPaths.count(in.path) != 0;
    // The top-level header and body text headers may change within expectHeaderKept's limits.
    // Every other header block must be unchanged byte for byte.
    if (in.path == "1" || body) {
        expectHeaderKept(in.header, out.header, in.path == "1");
    } else {
        EXPECT_EQ(out.header, in.header) << "the header block of a part that is not body text changed";
    }
    // The body of a body text leaf is not compared here; checkStamped checks its text through
    // leaves instead.
    if (in.children.empty()) {
        if (!body) {
            EXPECT_EQ(out.body, in.body) << "a part that is not body text changed";
        }
        return;
    }
    // The frame is compared before the child counts, so a moved or duplicated delimiter is
    // reported even when the counts differ.
    EXPECT_EQ(out.frame, in.frame) << "preamble, delimiter lines or epilogue changed";
    ASSERT_EQ(out.children.size(), in.children.size());
    for (size_t i = 0; i < in.children.size(); ++i) expectOnlyBodyTextChanged(in.children[i], out.children[i], bodyPaths);
}

// What must hold for every stamped message: the stamp once in every body text part, at the
// placement, valid charsets, short lines, and every other leaf exactly as received.
void checkStamped(const std::string& name, const std::string& in, int placement) {
    // Stamps the message at one placement and checks the result through the library's reading
    // (leaves) and, separately, through the raw split.
    SCOPED_TRACE(name + (placement == 1 ? " top" : " bottom"));
    Stamped s = stampBytes(in, placement);
    ASSERT_EQ(s.rc, OVMSG_OK);
    EXPECT_EQ(newLongLines(in, s.out), std::vector<std::string>());

    const std::vector<Leaf> before = leaves(in), after = leaves(s.out);
    // A multiset, because identical attachments can occur more than once. Each output leaf
    // consumes one match, so a duplicated or lost copy is noticed.
    std::multiset<std::string> untouched;
    for (const Leaf& l : before)
        if (!l.body) untouched.insert(l.encoded);
    size_t bodies = 0;
    for (const Leaf& l : after) {
        SCOPED_TRACE(l.path + " " + l.type);
        // A leaf whose whole text is the stamp plus a line break is the part added to a message
        // without body text. It is checked like a body even though it did not exist before.
        const bool stampPart = l.text == "Confidential & <internal>\r\nCaf\xC3\xA9 \xE2\x80\x94 end\r\n" ||
                               l.text == "Confidential & <internal>\nCaf\xC3\xA9 \xE2\x80\x94 end\n";
        if (!l.body && !stampPart) {
            // Leaves that are not body text are matched by their encoded bytes regardless of
            // position; their order is checked by the raw comparison below.
            auto same = untouched.find(l.encoded);
            EXPECT_NE(same, untouched.end()) << "a part that is not body text changed";
            if (same != untouched.end()) untouched.erase(same);
            continue;
        }
        ++bodies;
        EXPECT_TRUE(l.charset.empty() || ovmsg::charsetKnown(l.charset.c_str())) << l.charset;
        // nl is CRLF when the text has any CRLF or no line break at all, and LF only when it has
        // LFs and no CRLF. For example, "a\nb" gives "\n".
        const std::string nl = l.text.find("\r\n") != std::string::npos || l.text.find('\n') == std::string::npos
                                   ? "\r\n"
                                   : "\n";
        if (l.type == "text/html") {
            EXPECT_EQ(count(l.text, htmlStamp(nl)), 1u) << l.text;
        } else {
            const std::string plain = "Confidential & <internal>" + nl + "Caf\xC3\xA9 \xE2\x80\x94 end" + nl;
            EXPECT_EQ(count(l.text, plain), 1u) << l.text;
            // For the bottom placement the stamp must end the text, so the check starts
            // plain.size() bytes from the end, clamped at 0 for a text shorter than the stamp.
            const size_t at = placement == 1 ? 0 : l.text.size() - std::min(l.text.size(), plain.size());
            EXPECT_EQ(l.text.substr(at, plain.size()), plain) << "the stamp is not at the " << (placement == 1 ? "top" : "bottom");
        }
    }
    // Every stamped message holds at least one stamped part, whether an existing body or an added
    // one.
    EXPECT_GE(bodies, 1u);
    // Any entry left here is a non-body leaf of the input that no longer appears in the output.
    EXPECT_TRUE(untouched.empty()) << untouched.size() << " parts went missing";

    std::set<std::string> bodyPaths;
    for (const Leaf& l : before)
        if (l.body) bodyPaths.insert(l.path);
    // A message without body text gets a part of its own, and its structure changes with it.
    if (!bodyPaths.empty()) expectOnlyBodyTextChanged(splitRaw(in, "1"), splitRaw(s.out, "1"), bodyPaths);
}

// Runs the shared fixtures and the stamp fixtures through both placements. ASSERT_FALSE guards
// against an empty test data directory passing without checking anything.
TEST(StampInsert, EveryBodyTextPartOfTheFixturesGetsTheStamp) {
    std::vector<std::string> files = mimetest::fixtureFiles();
    for (const std::string& f : mimetest::listDir(std::string(FA_TEST_DATA) + "/stamp")) files.push_back(f);
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) {
        const std::string in = mimetest::readFile(f);
        checkStamped(f, in, 1);
        checkStamped(f, in, 2);
    }
}

TEST(StampInsert, EveryBodyTextPartOfTheRealMailCorpusGetsTheStamp) {
    std::vector<std::string> files = mimetest::listDir(mimetest::corpusDir());
    // FA_NEED_CORPUS receives whether any corpus file was listed.
    FA_NEED_CORPUS(!files.empty());
    for (const std::string& f : files) {
        const std::string in = mimetest::readFile(f);
        checkStamped(f, in, 1);
        checkStamped(f, in, 2);
        // HasFailure stays true once any check in this test has failed, so the loop stops after
        // the first failing mail instead of repeating errors across the corpus.
        if (::testing::Test::HasFailure()) break;
    }
}

// The stamp always ends in a line break. Text without a final break gets one before a bottom
// stamp, so "Hello" becomes "Hello\r\nNote\r\nline 2\r\n", and an empty body becomes the stamp
// alone.
TEST(StampInsert, PlainTextGetsTheStampAsItsFirstOrLastLines) {
    struct Case {
        const char* name;
        std::string body;
        int placement;
        std::string expected;
    } cases[] = {
        {"top", "Hello\r\n", 1, "Note\r\nline 2\r\nHello\r\n"},
        {"bottom", "Hello\r\n", 2, "Hello\r\nNote\r\nline 2\r\n"},
        {"bottom of text without a final break", "Hello", 2, "Hello\r\nNote\r\nline 2\r\n"},
        {"empty body", "", 1, "Note\r\nline 2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = "From: a@example.org\r\nSubject: t\r\n\r\n" + c.body;
        Stamped s = stampBytes(in, c.placement, "Note\r\nline 2");
        ASSERT_EQ(s.rc, OVMSG_OK);
        EXPECT_EQ(s.out, "From: a@example.org\r\nSubject: t\r\n\r\n" + c.expected);
    }
    // A message written with bare LFs keeps them, stamp included.
    Stamped lf = stampBytes("From: a@example.org\n\nHello\n", 2, "Note\r\nline 2");
    // The stamp's own CRLF is rewritten to LF to match the message.
    EXPECT_EQ(lf.out, "From: a@example.org\n\nHello\nNote\nline 2\n");
    // A message without MIME fields gets them once its text needs a charset.
    Stamped mime = stampBytes("From: a@example.org\r\n\r\nHello\r\n", 2, "Caf\xC3\xA9");
    // The new fields follow the existing From field, MIME-Version last. The non-ASCII bytes go out
    // as quoted-printable under a utf-8 label.
    EXPECT_EQ(mime.out,
              "From: a@example.org\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\nMIME-Version: 1.0\r\n\r\nHello\r\nCaf=C3=A9\r\n");
}

TEST(StampInsert, HtmlGetsTheStampInsideItsBody) {
    // The stamp is escaped as text, not inserted as markup, and each of its line breaks becomes
    // "<br>" plus CRLF.
    const std::string s = "&lt;b&gt;Note&lt;/b&gt;<br>\r\nline 2";
    struct Case {
        const char* name;
        std::string html;
        int placement;
        // At the top, the stamp goes after the opening body tag, followed by "<br>" and a break.
        // At the bottom, it goes before the last closing body tag, preceded by a break and "<br>".
        // Comments and tags whose names only start with "body" are ignored.
        std::string expected;
    } cases[] = {
        {"after the opening tag, whose attribute holds '>'", "<html><BODY class=\"a>b\">x</BODY></html>", 1,
         "<html><BODY class=\"a>b\">\r\n" + s + "<br>\r\nx</BODY></html>"},
        {"before the last closing tag", "<html><body>x</body><!-- </body> --></body></html>", 2,
         "<html><body>x</body><!-- </body> -->\r\n<br>" + s + "\r\n</body></html>"},
        {"a body tag inside a comment does not count", "<!-- <body> --><body>x</body>", 1,
         "<!-- <body> --><body>\r\n" + s + "<br>\r\nx</body>"},
        {"<bodyx> is another tag", "<bodyx>x", 1, "\r\n" + s + "<br>\r\n<bodyx>x"},
        {"no body tag: at the very start", "<p>x</p>", 1, "\r\n" + s + "<br>\r\n<p>x</p>"},
        {"no body tag: at the very end", "<p>x</p>", 2, "<p>x</p>\r\n<br>" + s + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n" + c.html;
        Stamped st = stampBytes(in, c.placement, "<b>Note</b>\r\nline 2");
        ASSERT_EQ(st.rc, OVMSG_OK);
        // The message has a single part, so the first leaf is the stamped HTML.
        EXPECT_EQ(leaves(st.out).at(0).text, c.expected);
    }
}

// The part goes out in the first charset that holds old text and stamp together: its own, then the
// destination charset, then UTF-8. A 7bit encoding gives way to quoted-printable when 8-bit bytes
// arrive, while base64 and 8bit are kept.
TEST(StampInsert, ThePartIsWrittenInTheFirstCharsetThatHoldsAll) {
    const std::string kanji = "\xE6\x97\xA5\xE6\x9C\xAC";  // 日本
    const std::string euro = "\xE2\x82\xAC";               // €
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        std::string stamp;
        const char* dst;
        std::string charset;  // expected label
        ovmsg::Cte cte;       // expected transfer encoding
        std::string text;     // expected text before the stamp, in UTF-8
    } cases[] = {
        {"ASCII stays ASCII and 7bit", "Content-Type: text/plain; charset=us-ascii\r\n", "Hi\r\n", "Note", nullptr,
         "us-ascii", ovmsg::Cte::SevenBit, "Hi\r\n"},
        {"the part's own charset first", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n",
         "Gr\xFC\xDF" "e\r\n", "Caf\xC3\xA9", "utf-8", "iso-8859-1", ovmsg::Cte::EightBit, "Gr\xC3\xBC\xC3\x9F" "e\r\n"},
        {"then the destination charset; 7bit gives way", "Content-Type: text/plain; charset=us-ascii\r\n", "Hi\r\n",
         "Caf\xC3\xA9", "iso-8859-15", "iso-8859-15", ovmsg::Cte::QuotedPrintable, "Hi\r\n"},
        {"then UTF-8", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n",
         "Gr=FC=DFe\r\n", kanji, "shift_jis", "utf-8", ovmsg::Cte::QuotedPrintable, "Gr\xC3\xBC\xC3\x9F" "e\r\n"},
        {"iso-2022-jp stays 7bit", "Content-Type: text/plain; charset=ISO-2022-JP\r\n",
         "\x1B$BF|K\\\x1B(B\r\n", kanji, nullptr, "ISO-2022-JP", ovmsg::Cte::SevenBit, kanji + "\r\n"},
        {"Shift_JIS stays 8bit", "Content-Type: text/plain; charset=Shift_JIS\r\nContent-Transfer-Encoding: 8bit\r\n",
         "\x93\xFA\x96\x7B\r\n", kanji, nullptr, "Shift_JIS", ovmsg::Cte::EightBit, kanji + "\r\n"},
        {"base64 stays base64", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n",
         "SGkNCg==\r\n", euro, nullptr, "utf-8", ovmsg::Cte::Base64, "Hi\r\n"},
        {"an unlabelled 8-bit body gets its label", "", "Gr\xC3\xBC\xC3\x9F" "e\r\n", "Note", nullptr, "utf-8",
         ovmsg::Cte::Base64, "Gr\xC3\xBC\xC3\x9F" "e\r\n"},
        {"an unknown label over ASCII stays while the text is ASCII", "Content-Type: text/plain; charset=x-private\r\n",
         "Hi\r\n", "Note", nullptr, "x-private", ovmsg::Cte::SevenBit, "Hi\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case already has MIME-Version, so only the charset and transfer encoding can
        // change in the header.
        const std::string in = "From: a@example.org\r\nMIME-Version: 1.0\r\n" + c.headers + "\r\n" + c.body;
        Stamped s = stampBytes(in, 2, c.stamp, c.dst);
        ASSERT_EQ(s.rc, OVMSG_OK);
        const std::vector<Leaf> all = leaves(s.out);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].charset, c.charset);
        EXPECT_EQ(all[0].cte, c.cte);
        // Text under the x-private label cannot be converted back to UTF-8 for comparison, so that
        // case checks only the label and transfer encoding.
        if (all[0].charset != "x-private") {
            EXPECT_EQ(all[0].text, c.text + c.stamp + "\r\n");
        }
    }
}

TEST(StampInsert, HtmlThatChangesCharsetDeclaresItInsideToo) {
    // Per the assertions below, the stamp must go after a BODY tag whose attribute holds ">", and
    // the HTML's own charset declaration must change along with the part's label.
    Stamped s = stampBytes(stampFixture("html-base64.eml"), 1, "\xE6\x97\xA5\xE6\x9C\xAC");
    ASSERT_EQ(s.rc, OVMSG_OK);
    const Leaf l = leaves(s.out).at(0);
    EXPECT_EQ(l.charset, "utf-8");
    EXPECT_EQ(l.cte, ovmsg::Cte::Base64);
    EXPECT_NE(l.text.find("content=\"text/html; charset=utf-8\""), std::string::npos);
    EXPECT_NE(l.text.find("<BODY class=\"note\" data-x=\"a>b\">\r\n\xE6\x97\xA5\xE6\x9C\xAC<br>\r\n\r\n<p>Sch\xC3\xB6ne"),
              std::string::npos)
        << l.text;
}

TEST(StampInsert, BytesThatDoNotReadAsTheirLabelSayStayAsTheyAre) {
    // Labelled UTF-8, written in ISO-8859-1: the stamp goes in beside the received bytes.
    Stamped s = stampBytes(stampFixture("mislabelled-utf8.eml"), 2, "Caf\xC3\xA9");
    ASSERT_EQ(s.rc, OVMSG_OK);
    MessagePtr m = mimetest::parse(s.out);
    auto* root = static_cast<ovmsg::EntityImpl*>(m->rootEntity());
    EXPECT_EQ(root->charset(), "UTF-8");
    EXPECT_EQ(root->decodedContent(), "Die Hasen und die Fr\xF6sche\r\nCaf\xC3\xA9\r\n");

    // A label ICU does not know over 8-bit text: nothing can be read, nothing is changed.
    const std::string unknown =
        "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nHi\r\n"
        "--b\r\nContent-Type: text/html; charset=x-private\r\nContent-Transfer-Encoding: 8bit\r\n\r\n<p>\xE9</p>\r\n--b--\r\n";
    // One part with an unknown label over 8-bit bytes refuses the whole message: the plain part
    // beside it is not stamped either.
    Stamped refused = stampBytes(unknown, 1);
    EXPECT_EQ(refused.rc, OVMSG_ERR_UNKNOWN_CHARSET);
    EXPECT_EQ(refused.out, unknown);
}

// A 2000-byte stamp line would exceed the 998-byte limit under 7bit. Quoted-printable soft breaks
// keep the written lines short while the decoded text keeps the line whole.
TEST(StampInsert, LongStampLinesMoveTheTextOutOf7bit) {
    const std::string longLine(2000, 'x');
    const std::string in = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nHi\r\n";
    Stamped s = stampBytes(in, 1, longLine);
    ASSERT_EQ(s.rc, OVMSG_OK);
    EXPECT_LE(mimetest::longestLine(s.out), 998u);
    const Leaf l = leaves(s.out).at(0);
    EXPECT_EQ(l.cte, ovmsg::Cte::QuotedPrintable);
    EXPECT_EQ(l.text, longLine + "\r\nHi\r\n");
}

// Without body text, the root becomes multipart/mixed and a text/plain part holding only the stamp
// is placed first or last according to placement. The received parts keep their type and encoded
// bytes.
TEST(StampInsert, AMessageWithoutBodyTextGetsATextPart) {
    struct Case {
        const char* name;
        std::string in;
        int placement;
        std::vector<std::string> types;  // leaf types afterwards, in order
    } cases[] = {
        {"a document alone, stamp first", stampFixture("pdf-only.eml"), 1, {"text/plain", "application/pdf"}},
        {"a document alone, stamp last", stampFixture("pdf-only.eml"), 2, {"application/pdf", "text/plain"}},
        {"alternative without plain or HTML stays whole beside it", stampFixture("calendar-alternative.eml"), 1,
         {"text/plain", "text/calendar", "application/ics"}},
        {"encrypted", mimetest::fixture("smime-encrypted.eml"), 2, {"application/pkcs7-mime", "text/plain"}},
        {"a forwarded message alone stays enclosed", stampFixture("forwarded-only.eml"), 2, {"text/plain", "text/plain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stamped s = stampBytes(c.in, c.placement, "Note");
        ASSERT_EQ(s.rc, OVMSG_OK);
        std::vector<Leaf> all = leaves(s.out);
        std::vector<std::string> types;
        for (const Leaf& l : all) types.push_back(l.type);
        EXPECT_EQ(types, c.types);
        const Leaf* stamp = nullptr;
        for (const Leaf& l : all)
            if (l.type == "text/plain" && !l.enclosed && !stamp) stamp = &l;
        ASSERT_NE(stamp, nullptr);
        EXPECT_EQ(stamp->text, "Note\r\n");
        MessagePtr m = mimetest::parse(s.out);
        EXPECT_EQ(static_cast<ovmsg::EntityImpl*>(m->rootEntity())->mediaType(), "multipart/mixed");
        // The received parts are carried over byte for byte.
        for (const Leaf& before : leaves(c.in)) {
            bool kept = false;
            for (const Leaf& l : all) kept = kept || (l.type == before.type && l.encoded == before.encoded);
            EXPECT_TRUE(kept) << before.type;
        }
    }
}

TEST(StampInsert, BodyTextIsSoughtTwentyMultipartsDeep) {
    // Builds depth levels of multipart/mixed, each holding one part, around a text/plain "deep"
    // without a final break. The boundaries b0, b1, … make "b1" a prefix of "b10" to "b19", so
    // nesting with prefix boundaries is exercised too.
    auto nested = [](int depth) {
        std::string head, tail;
        for (int i = 0; i < depth; ++i) {
            const std::string b = "b" + std::to_string(i);
            head += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
            tail = "\r\n--" + b + "--\r\n" + tail;
        }
        return "From: a@example.org\r\nMIME-Version: 1.0\r\n" + head + "Content-Type: text/plain\r\n\r\ndeep" + tail;
    };
    Stamped reached = stampBytes(nested(20), 1, "Note");
    ASSERT_EQ(reached.rc, OVMSG_OK);
    EXPECT_EQ(leaves(reached.out).size(), 1u);
    // At 20 levels the existing text is stamped in place. The top placement needs no break after
    // the text, since the stamp ends in one.
    EXPECT_EQ(leaves(reached.out)[0].text, "Note\r\ndeep");

    // At 21 levels the text lies beyond the depth limit, so it stays as it was and a separate
    // stamp part is added first.
    Stamped beyond = stampBytes(nested(21), 1, "Note");
    ASSERT_EQ(beyond.rc, OVMSG_OK);
    std::vector<Leaf> all = leaves(beyond.out);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, "Note\r\n");
    EXPECT_EQ(all[1].text, "deep");
}

// Per the assertions, the outer body is stamped at the bottom, while the text inside the enclosed
// message keeps "inner body" exactly, without the stamp.
TEST(StampInsert, EnclosedMessagesAndAttachedTextStayUnstamped) {
    Stamped s = stampBytes(mimetest::fixture("nested-rfc822.eml"), 2, "Note");
    ASSERT_EQ(s.rc, OVMSG_OK);
    std::vector<Leaf> all = leaves(s.out);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].text, "See the forwarded message.\r\nNote\r\n");
    EXPECT_EQ(all[1].text, "inner body");
    EXPECT_TRUE(all[1].enclosed);
}

// Placement must be 1 or 2, and the stamp's source charset must be known. An empty stamp returns
// OK and still leaves every byte unchanged.
TEST(StampInsert, RefusesWhatItCannotDoWithoutChangingTheMessage) {
    const std::string in = mimetest::fixture("plain-crlf.eml");
    struct Case {
        const char* name;
        int placement;
        std::string stamp;
        const char* src;
        int rc;
    } cases[] = {
        {"placement 0", 0, "Note", "utf-8", OVMSG_ERR_INVALID_ARGUMENT},
        {"placement 3", 3, "Note", "utf-8", OVMSG_ERR_INVALID_ARGUMENT},
        {"unknown stamp charset", 1, "Note", "x-no-such-charset", OVMSG_ERR_UNKNOWN_CHARSET},
        {"empty stamp", 1, "", "utf-8", OVMSG_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stamped s = stampBytes(in, c.placement, c.stamp, nullptr, c.src);
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.out, in);
    }
}

}  // namespace

// A body that takes the stamp in its own bytes (no copy of a large body) must come out byte for
// byte as it would through its characters; where that cannot be promised it must go the long way.
TEST(StampInsert, TheStampInABodysOwnBytesEqualsTheStampThroughItsCharacters) {
    // 990 bytes plus a short stamp stays under the 998-byte limit. The halfLine pair puts the body
    // tag mid-line, so the stamp splits that line. tooLong and wideStamp each exceed the limit on
    // their own.
    const std::string longLine(990, 'x'), halfLine(480, 'x'), tooLong(1200, 'y');
    const std::string wideStamp(1500, 'z');
    struct Case {
        const char* name;
        std::string message;
        std::string stamp;
        bool ownBytes;  // whether the body can take it in its own bytes
    } cases[] = {
        {"unlabelled ASCII", "From: a@example.org\r\n\r\nHello\r\nworld\r\n", "Note\r\nline 2", true},
        {"ASCII label", "Content-Type: text/plain; charset=US-ASCII\r\n\r\nHello", "Note", true},
        {"UTF-8, 8bit", "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nGr\xC3\xBC\xC3\x9F" "e\r\n",
         kStamp, true},
        {"bare LFs throughout", "From: a@example.org\nContent-Type: text/plain; charset=utf-8\n\nHello\nworld", "Note\r\nx", true},
        {"empty body", "From: a@example.org\r\n\r\n", "Note", true},
        {"a line of 990 bytes", "From: a@example.org\r\n\r\n" + longLine + "\r\n", "Note", true},
        {"HTML", "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n<html><BODY class=\"a>b\">x\r\n</body></html>\r\n", kStamp,
         true},
        {"HTML, the stamp splits a line", "Content-Type: text/html\r\n\r\n<p>" + halfLine + "<body>" + halfLine + "</body>",
         "Note", true},
        {"alternative", "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nHi\r\n"
         "--b\r\nContent-Type: text/html\r\n\r\n<body>Hi</body>\r\n--b--\r\n", "Note", true},
        {"UTF-8 under 7bit", "Content-Type: text/plain; charset=utf-8\r\n\r\nGr\xC3\xBC\xC3\x9F" "e\r\n", "Note", false},
        {"8-bit stamp into ASCII", "From: a@example.org\r\n\r\nHello\r\n", kStamp, false},
        {"mixed line breaks", "From: a@example.org\r\n\r\nHello\nworld\r\n", "Note", false},
        {"bare CR", "From: a@example.org\r\n\r\nHello\rworld\r\n", "Note", false},
        {"a line over 998 bytes", "From: a@example.org\r\n\r\n" + tooLong + "\r\n", "Note", false},
        {"a stamp line over 998 bytes", "From: a@example.org\r\n\r\nHello\r\n", wideStamp, false},
        {"HTML, a stamp line over 998 bytes", "Content-Type: text/html\r\n\r\n<body>x</body>", wideStamp, false},
        {"NUL", std::string("From: a@example.org\r\n\r\nHel\0lo\r\n", 29), "Note", false},
        {"Latin-1", "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\ncaf\xE9\r\n", "Note",
         false},
        {"quoted-printable", "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nHi=\r\n", "Note",
         false},
    };
    // Calls insertStampIntoMessage with an explicit method. Afterwards it walks every entity via
    // nextEntity, and any content piece of kind Splice shows that the body took the stamp in its
    // own bytes. The return code and written bytes are joined into one string, so both are
    // compared at once.
    auto stampWith = [](const std::string& in, int placement, const std::string& stamp, ovmsg::StampMethod method,
                        bool& ownBytes) {
        MessagePtr m = mimetest::parse(in);
        auto* msg = dynamic_cast<ovmsg::MessageImpl*>(m.get());
        OvMsgResourceLocator* r = OvMsg_CreateResourceLocator(stamp.data(), 1, stamp.size(), stamp.size(), 1);
        int rc = ovmsg::insertStampIntoMessage(*msg, placement, *r, kDepth, "utf-8", nullptr, method);
        OvMsg_DeleteResourceLocator(r);
        ownBytes = false;
        for (OvMsgEntity* e = msg->root(); e; e = e->nextEntity())
            ownBytes = ownBytes || static_cast<ovmsg::EntityImpl*>(e)->_content.kind == ovmsg::Piece::Splice;
        return std::to_string(rc) + "\n" + mimetest::write(m.get());
    };
    for (const auto& c : cases) {
        for (int placement : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", placement " + std::to_string(placement));
            bool ownBytes = false, unused = false;
            // Both methods must give the same code and bytes. ownBytes must match the case, so
            // inputs that cannot be promised equal output must take the character path even under
            // InOwnBytesWhereItCan.
            const std::string fast = stampWith(c.message, placement, c.stamp, ovmsg::StampMethod::InOwnBytesWhereItCan, ownBytes);
            const std::string slow = stampWith(c.message, placement, c.stamp, ovmsg::StampMethod::AsCharacters, unused);
            EXPECT_EQ(ownBytes, c.ownBytes);
            EXPECT_EQ(fast, slow);
        }
    }
}

// The check that a stamped text survives its charset compares as it converts; it must still see
// every difference, wherever in a long text it lies.
TEST(StampInsert, TheRoundTripCheckSeesEveryDifference) {
    // 20000 characters make a text long enough that the single differing last character, at index
    // 19999, sits far from the start of the comparison.
    std::u16string longText(20000, u'a');
    std::string longBytes(20000, 'a');
    struct Case {
        const char* name;
        std::string bytes;
        const char* charset;
        std::u16string expected;
        bool same;
    } cases[] = {
        {"latin-1", "caf\xe9", "iso-8859-1", u"caf\u00e9", true},
        {"illegal utf-8", "caf\xe9", "utf-8", u"caf\u00e9", false},
        {"text shorter than expected", "caf", "us-ascii", u"cafe", false},
        {"text longer than expected", "cafes", "us-ascii", u"cafe", false},
        {"empty", "", "utf-8", u"", true},
        {"long, same", longBytes, "us-ascii", longText, true},
        {"long, last character differs", longBytes.substr(0, 19999) + "b", "us-ascii", longText, false},
        {"unknown charset", "a", "x-no-such-charset", u"a", false},
    };
    for (const auto& c : cases) {
        // decodesTo is true only when the bytes read in the charset equal the expected UTF-16 text
        // exactly. Shorter or longer text, invalid bytes and an unknown charset all give false.
        EXPECT_EQ(ovmsg::decodesTo(c.bytes.data(), c.bytes.size(), c.charset, c.expected), c.same) << c.name;
    }
}

// A stamp's text (tokens from the mail included) that holds a delimiter line of a multipart
// around the body split the part where it stood: the part goes out in base64 instead.
TEST(StampInsert, AStampHoldingADelimiterLineDoesNotSplitThePart) {
    // The stamp holds a line equal to the outer delimiter, followed by header and HTML lines.
    // Written as plain lines, it would end the text part and open a new one.
    const std::string stamp = "Note\r\n--outer\r\nContent-Type: text/html\r\n\r\n<b>injected</b>";
    struct Case {
        const char* name;
        std::string body;  // the text part's header fields and body
    } cases[] = {
        {"ASCII, taken in the body's own bytes", "Content-Type: text/plain\r\n\r\nHello\r\n"},
        {"Latin-1, through the characters",
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\nGr\xFC\xDF" "e\r\n"},
        {"HTML", "Content-Type: text/html\r\n\r\n<body>Hello</body>\r\n"},
    };
    for (const auto& c : cases) {
        for (int placement : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (placement == 1 ? ", top" : ", bottom"));
            const std::string in = "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=outer\r\n\r\n"
                                   "--outer\r\n" + c.body + "--outer\r\nContent-Type: application/pdf\r\n\r\n%PDF\r\n--outer--\r\n";
            Stamped s = stampBytes(in, placement, stamp);
            ASSERT_EQ(s.rc, OVMSG_OK);
            const std::vector<Leaf> all = leaves(s.out);
            ASSERT_EQ(all.size(), 2u) << s.out;
            // Per the assertions, base64 keeps the delimiter from appearing as a line in the
            // bytes, while the decoded text still holds it. All three cases, including text taken
            // in its own bytes, end up base64.
            EXPECT_EQ(all[0].cte, ovmsg::Cte::Base64);
            EXPECT_NE(all[0].text.find("--outer"), std::string::npos) << all[0].text;
            EXPECT_EQ(all[1].type, "application/pdf");
            // The encoded PDF body is "%PDF" without its CRLF, because the break before a
            // delimiter belongs to the delimiter.
            EXPECT_EQ(all[1].encoded, "%PDF");
        }
    }
}
