// Stamp insertion into the body text of a message.
//
// The body text is the root when it is a text part, and below a multipart the first part
// (every part of multipart/alternative); text/plain and text/html parts count, attachments and
// enclosed messages never do. Each body part is decoded from its own charset, the stamp is put
// in (escaped, with <br> line breaks, inside an HTML body), and the part is written in the
// first charset that holds all of it: its own, the destination charset, UTF-8. Every part is
// prepared before any is changed, so a part that cannot be read leaves the message untouched.
// A message that was not read whole (its byte layout lost, no header block, a multipart in
// which no part was found, base64 with more behind its padding) is refused as malformed and
// left as it came.
#include "StampInsert.h"

#include <strings.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "IcuConv.h"
#include "MimeModel.h"
#include "TransferCoding.h"

namespace ovmsg {

namespace {

using Text = std::u16string;

bool attachmentLike(const EntityImpl* e) {
    std::string name;
    return e->dispositionType() == "attachment" || e->fileName(name);
}

bool isBodyTextType(const std::string& type) { return type == "text/plain" || type == "text/html"; }

// The body text parts below `e`; `depth` counts the multiparts above it.
void collectBodyText(EntityImpl* e, int depth, int maxNesting, std::vector<EntityImpl*>& out) {
    if (e->removed() || e->entityKind() == 3 || e->_opaque) return;  // enclosed messages are not ours
    if (e->isMultipart()) {
        if (depth >= maxNesting || e->children().empty()) return;
        if (e->mediaType() == "multipart/alternative") {
            for (EntityImpl* c : e->children()) collectBodyText(c, depth + 1, maxNesting, out);
        } else {
            // mixed, related (its root part), signed (the signed content) and unknown kinds.
            collectBodyText(e->children().front(), depth + 1, maxNesting, out);
        }
        return;
    }
    if (!attachmentLike(e) && isBodyTextType(e->mediaType())) out.push_back(e);
}

// --- text ---
//
// Where the stamp goes is found in the body's characters (UTF-16) or, for a body kept in its own
// bytes, in those bytes: every mark sought is ASCII, and no byte of a multi-byte UTF-8 character
// is, so both give the same places.

// What goes into a body text, and where.
struct Insertion {
    size_t at = 0;
    Text text;
};

template <class Str>
std::basic_string<typename Str::value_type> asciiLiteral(const char* ascii) {
    std::basic_string<typename Str::value_type> out;
    for (; *ascii; ++ascii) out.push_back(static_cast<typename Str::value_type>(*ascii));
    return out;
}

// The line break the text already uses (CR LF unless it has bare LFs only).
template <class Str>
Text lineBreakOf(const Str& text) {
    size_t lf = text.find('\n');
    if (lf == Str::npos) return u"\r\n";
    return lf > 0 && text[lf - 1] == '\r' ? u"\r\n" : u"\n";
}

// The stamp's line breaks (CR LF, lone CR or LF) as `nl`; `html` escapes the text and puts
// "<br>" before each line break.
Text stampLines(const Text& stamp, const Text& nl, bool html) {
    Text out;
    for (size_t i = 0; i < stamp.size(); ++i) {
        char16_t c = stamp[i];
        if (c == u'\r' || c == u'\n') {
            if (c == u'\r' && i + 1 < stamp.size() && stamp[i + 1] == u'\n') ++i;
            if (html) out += u"<br>";
            out += nl;
            continue;
        }
        if (!html) {
            out += c;
        } else if (c == u'&') {
            out += u"&amp;";
        } else if (c == u'<') {
            out += u"&lt;";
        } else if (c == u'>') {
            out += u"&gt;";
        } else if (c == u'"') {
            out += u"&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

bool endsWith(const Text& s, const Text& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// `text` with `inserted` put in at `at`. The text is read with room for the stamp, so it goes in
// where the text lies: a body may be tens of megabytes, and a second copy would double the peak.
Text spliced(Text text, const Insertion& insertion) {
    if (text.capacity() >= text.size() + insertion.text.size()) {
        text.insert(insertion.at, insertion.text);
        return text;
    }
    Text out;
    out.reserve(text.size() + insertion.text.size());
    out.append(text, 0, insertion.at);
    out += insertion.text;
    out.append(text, insertion.at, Text::npos);
    return out;
}

template <class Str>
Insertion plainInsertion(const Str& text, const Text& stamp, int placement) {
    const Text nl = lineBreakOf(text);
    Text lines = stampLines(stamp, nl, false);
    if (!endsWith(lines, nl)) lines += nl;
    if (placement == 1) return {0, std::move(lines)};
    const bool open = !text.empty() && text.back() != '\n' && text.back() != '\r';
    return {text.size(), open ? nl + lines : std::move(lines)};
}

template <class C>
C asciiLower(C c) {
    return c >= 'A' && c <= 'Z' ? static_cast<C>(c + 32) : c;
}

template <class Str>
bool matchesAt(const Str& s, size_t at, const char* ascii) {
    for (size_t i = 0; ascii[i]; ++i)
        if (at + i >= s.size() || asciiLower(s[at + i]) != static_cast<typename Str::value_type>(ascii[i]))
            return false;
    return true;
}

template <class Str>
bool endsTagName(const Str& s, size_t at) {
    if (at >= s.size()) return false;
    auto c = s[at];
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

// Position after the '>' that closes the tag beginning at `lt` (quoted values may hold '>').
template <class Str>
size_t tagEnd(const Str& s, size_t lt) {
    typename Str::value_type quote = 0;
    for (size_t i = lt + 1; i < s.size(); ++i) {
        auto c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    // A quote that never closes: the first '>' ends the tag after all.
    size_t gt = s.find('>', lt);
    return gt == Str::npos ? Str::npos : gt + 1;
}

// Every tag "<name" (or "</name" with `closing`) outside comments, in order.
template <class Str>
std::vector<size_t> findTags(const Str& s, const char* name, bool closing) {
    static const auto commentEnd = asciiLiteral<Str>("-->");
    std::vector<size_t> found;
    const std::string open = std::string(closing ? "</" : "<") + name;
    for (size_t i = s.find('<'); i != Str::npos; i = s.find('<', i + 1)) {
        if (matchesAt(s, i, "<!--")) {
            size_t end = s.find(commentEnd, i + 4);
            if (end == Str::npos) break;
            i = end + 2;
            continue;
        }
        if (matchesAt(s, i, open.c_str()) && endsTagName(s, i + open.size())) found.push_back(i);
    }
    return found;
}

// Puts the stamp just inside the body element: after its opening tag (top) or before its
// closing tag (bottom); at the very start or end of the text where the tag is missing.
template <class Str>
Insertion htmlInsertion(const Str& html, const Text& stamp, int placement) {
    static const Text kBreak = u"<br>";
    const Text nl = lineBreakOf(html);
    const Text lines = stampLines(stamp, nl, true);
    if (placement == 1) {
        std::vector<size_t> body = findTags(html, "body", false);
        size_t at = body.empty() ? 0 : tagEnd(html, body.front());
        if (at == Str::npos) at = 0;
        return {at, nl + lines + kBreak + nl};
    }
    std::vector<size_t> close = findTags(html, "body", true);
    return {close.empty() ? html.size() : close.back(), nl + kBreak + lines + nl};
}

template <class Str>
Insertion insertion(const Str& text, const Text& stamp, int placement, bool html) {
    return html ? htmlInsertion(text, stamp, placement) : plainInsertion(text, stamp, placement);
}

bool isCharsetNameChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
           c == u'_' || c == u'.' || c == u':';
}

// Makes the charset that <meta> tags declare agree with the part's new charset.
void updateMetaCharset(Text& html, const std::string& charset) {
    const Text name(charset.begin(), charset.end());
    std::vector<size_t> metas = findTags(html, "meta", false);
    for (size_t k = metas.size(); k-- > 0;) {
        const size_t lt = metas[k];
        const size_t end = tagEnd(html, lt);
        if (end == Text::npos) continue;
        for (size_t i = lt; i + 7 < end; ++i) {
            if (!matchesAt(html, i, "charset")) continue;
            size_t v = i + 7;
            while (v < end && (html[v] == u' ' || html[v] == u'\t')) ++v;
            if (v >= end || html[v] != u'=') continue;
            ++v;
            while (v < end && (html[v] == u' ' || html[v] == u'\t' || html[v] == u'"' || html[v] == u'\'')) ++v;
            size_t stop = v;
            while (stop < end && isCharsetNameChar(html[stop])) ++stop;
            if (stop > v) html.replace(v, stop - v, name);
            break;
        }
    }
}

// --- charsets ---

// The text in `charset` when the charset holds every character of it unchanged.
bool encodeExactly(const Text& text, const char* charset, std::string& out) {
    if (!charset || !*charset) return false;
    return fromUnicode(text, charset, out, false) == OVMSG_OK && decodesTo(out.data(), out.size(), charset, text);
}

// Reads a part's text. `charset` receives what it was read as; `labelled` whether that is the
// part's own label (a part without a usable label that holds 8-bit bytes is read as UTF-8 when
// it is valid UTF-8, else byte for byte as ISO-8859-1).
// `room`: characters to keep spare after the text, for what goes in later.
int readPartText(const EntityImpl* e, const std::string& bytes, Text& text, std::string& charset, bool& labelled,
                 size_t room) {
    const std::string label = e->charset();
    const bool ascii = isAscii(bytes.data(), bytes.size());
    labelled = !label.empty();
    charset = label;
    if (!label.empty() && charsetKnown(label.c_str())) {
        if (toUnicode(bytes.data(), bytes.size(), label.c_str(), text, false, room) == OVMSG_OK) return OVMSG_OK;
        // 8-bit bytes under an ASCII label are read as if unlabelled; any other label is trusted.
        if (!sameName(label.c_str(), "us-ascii")) return OVMSG_ERR_CONVERSION;
    } else if (!label.empty() && !ascii) {
        return OVMSG_ERR_UNKNOWN_CHARSET;
    }
    // Unlabelled, or 8-bit under an ASCII label, or ASCII under a label ICU does not know (which
    // stays while the text is ASCII).
    labelled = labelled && ascii;
    charset = ascii ? "us-ascii" : isValidUtf8(bytes.data(), bytes.size()) ? "utf-8" : "iso-8859-1";
    return toUnicode(bytes.data(), bytes.size(), charset.c_str(), text, false, room) == OVMSG_OK
               ? OVMSG_OK
               : OVMSG_ERR_CONVERSION;
}

// --- what was not read whole ---
//
// The stamp goes only where the received bytes were read part by part and whole. A part
// rewritten from less than it holds loses the rest; a part added beside bytes that no part
// holds repeats them. Such a message is left as it came (OVMSG_ERR_PARSE).

bool blankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool onlyBlank(const char* data, size_t len) { return std::all_of(data, data + len, blankOrBreak); }

// A multipart in which no part was found: its boundary parameter is missing, or no delimiter
// line of it occurs. Its body is then one lump that the writer keeps both as preamble and as
// what follows the parts, so a part added to it would write the lump twice.
bool partsUnplaced(const EntityImpl* e) {
    if (!e->isMultipart() || !e->children().empty()) return false;
    std::string boundary;
    if (!paramRaw(e->contentTypeValue(), "boundary", boundary) || boundary.empty()) return true;
    const Piece& body = e->_closing;
    if (body.kind == Piece::Source && e->_buf && body.fits(e->_buf->size))
        return !onlyBlank(e->_buf->data + body.begin, body.end - body.begin);
    return !onlyBlank(e->_prologue.data(), e->_prologue.size()) || !onlyBlank(e->_epilogue.data(), e->_epilogue.size());
}

// A message without a header block (no field, no empty line before its text): whatever goes in
// at its top would be read as header fields.
bool headerless(const MessageImpl& msg) {
    const EntityImpl* root = msg.root();
    const Piece& head = root->_headTail;
    return msg._input && root->fields().empty() && head.kind == Piece::Source && head.begin == head.end;
}

// What each byte is in base64 text.
enum Base64Byte : unsigned char { kOther, kLetter, kPad, kSpace };

struct Base64Table {
    Base64Byte kind[256];
    Base64Table() : kind() {
        for (int c = 'A'; c <= 'Z'; ++c) kind[c] = kLetter;
        for (int c = 'a'; c <= 'z'; ++c) kind[c] = kLetter;
        for (int c = '0'; c <= '9'; ++c) kind[c] = kLetter;
        kind[static_cast<unsigned char>('+')] = kind[static_cast<unsigned char>('/')] = kLetter;
        kind[static_cast<unsigned char>('=')] = kPad;
        for (char c : {' ', '\t', '\r', '\n'}) kind[static_cast<unsigned char>(c)] = kSpace;
    }
};

// Base64 that decodes whole: letters, line breaks and blanks, whole groups of four with padding
// at the very end only. The decoder, GMime's as most others, stops at the first padding, passes
// over bytes outside the alphabet and drops an unfinished last group, so whatever else a part
// holds (a second base64 text joined on behind the first, a footer a list appended, the last
// bytes of a text whose padding was cut off) would be gone once the part is written from its
// decoded bytes.
bool base64Whole(const char* data, size_t len) {
    static const Base64Table table;
    size_t letters = 0, pads = 0;
    for (size_t i = 0; i < len; ++i) {
        switch (table.kind[static_cast<unsigned char>(data[i])]) {
            case kLetter:
                if (pads > 0) return false;
                ++letters;
                break;
            case kPad: ++pads; break;
            case kSpace: break;
            case kOther: return false;
        }
    }
    return pads <= 2 && (letters + pads) % 4 == 0;
}

bool decodesWhole(const EntityImpl* e) {
    if (e->transferEncoding() != Cte::Base64) return true;
    const Piece& content = e->_content;
    if (e->hasContent() && content.kind == Piece::Source && e->_buf && content.fits(e->_buf->size))
        return base64Whole(e->_buf->data + content.begin, content.end - content.begin);
    const std::string encoded = e->encodedContent();
    return base64Whole(encoded.data(), encoded.size());
}

// --- parts ---

struct PartChange {
    EntityImpl* part = nullptr;
    bool inPlace = false;  // `bytes` go into the received content at `at`, all else stays
    size_t at = 0;
    std::string bytes;    // the new decoded content
    std::string charset;  // the charset parameter to write; empty: leave the field as it is
    Cte cte = Cte::SevenBit;
};

// Charsets in which every byte below 0x80 is that ASCII character and no byte belongs to
// another: the stamp can go in beside bytes that do not read as the label says.
bool byteForByteAscii(const std::string& charset) {
    UConverterPtr c = openConverter(charset.c_str());
    if (!c) return false;
    const UConverterType type = ucnv_getType(c.get());
    return (type == UCNV_UTF8 || type == UCNV_LATIN_1 || type == UCNV_US_ASCII || type == UCNV_SBCS) &&
           asciiCompatible(charset.c_str());
}

Text widen(const std::string& bytes) {
    Text out(bytes.size(), u'\0');
    for (size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<unsigned char>(bytes[i]);
    return out;
}

std::string narrow(const Text& chars) {
    std::string out(chars.size(), '\0');
    for (size_t i = 0; i < chars.size(); ++i) out[i] = static_cast<char>(chars[i]);
    return out;
}

// Lines must stay within 998 bytes: 7bit and 8bit stay only while the text fits them
// (replaceDecodedContent sees to that), and a bare CR survives only in base64.
Cte transferEncodingFor(Cte received, const std::string& bytes) {
    if (analyse(bytes).bareCr) return Cte::Base64;
    return received == Cte::Binary ? Cte::EightBit : received;
}

// A part whose bytes do not read as its label says: the stamp goes in beside them, in the
// label's charset, and every received byte stays as it was.
int preparePartBytes(EntityImpl* e, const std::string& bytes, const Text& stamp, int placement, PartChange& change) {
    const std::string label = e->charset();
    std::string stampBytes;
    if (!byteForByteAscii(label) || !encodeExactly(stamp, label.c_str(), stampBytes)) return OVMSG_ERR_CONVERSION;
    const Insertion in = insertion(bytes, widen(stampBytes), placement, e->mediaType() == "text/html");
    const std::string inserted = narrow(in.text);
    change.part = e;
    change.bytes.reserve(bytes.size() + inserted.size());
    change.bytes.append(bytes, 0, in.at).append(inserted).append(bytes, in.at, std::string::npos);
    change.cte = transferEncodingFor(e->transferEncoding(), change.bytes);
    return OVMSG_OK;
}

// The charset a body's own bytes can take the stamp in without being read as characters: a
// valid UTF-8 body under a UTF-8 label, an ASCII body under an ASCII label or none. Null when
// the body must go through the characters.
const char* ownBytesCharset(const EntityImpl* e, const char* data, size_t len, const ContentFacts& facts) {
    const std::string label = e->charset();
    if (label.empty()) return facts.eightBit ? nullptr : "us-ascii";
    UConverterPtr c = openConverter(label.c_str());
    if (!c) return nullptr;
    const UConverterType type = ucnv_getType(c.get());
    if (type == UCNV_US_ASCII && !facts.eightBit) return "us-ascii";
    if (type == UCNV_UTF8 && (!facts.eightBit || isValidUtf8(data, len))) return "utf-8";
    return nullptr;
}

// Whether `text` put in at `at` leaves every line of the content writable as it stands: no line
// over 998 bytes (where the stamp splits a line or joins one), no bare CR, and 8-bit bytes only
// under 8bit.
bool fitsAround(const char* data, size_t len, size_t at, const std::string& text, Cte cte) {
    size_t lineStart = at;
    while (lineStart > 0 && data[lineStart - 1] != '\n') --lineStart;
    size_t lineEnd = at;
    while (lineEnd < len && data[lineEnd++] != '\n') {
    }
    std::string joined(data + lineStart, at - lineStart);
    joined.append(text).append(data + at, lineEnd - at);
    const ContentFacts f = analyse(joined);
    return f.longestLine <= 998 && !f.bareCr && !f.nul && (cte == Cte::EightBit || !f.eightBit);
}

// The stamp put into the body where its bytes lie, when the result is what reading the body as
// characters would give: the charset stays, the transfer encoding stays 7bit or 8bit, and every
// line break already is the message's own. A large body is then never copied, only pointed at.
bool prepareInOwnBytes(EntityImpl* e, const Text& stamp, int placement, PartChange& change) {
    const Cte cte = e->transferEncoding();
    if ((cte != Cte::SevenBit && cte != Cte::EightBit) || !e->hasContent() || e->_content.kind != Piece::Source ||
        !e->_buf || !e->_content.fits(e->_buf->size))
        return false;
    const std::string& nl = e->nl();
    const char* data = e->_buf->data + e->_content.begin;
    const size_t len = e->_content.end - e->_content.begin;
    const ContentFacts facts = analyse(data, len);
    if (facts.nul || facts.bareCr || facts.longestLine > 998 || (cte == Cte::SevenBit && facts.eightBit) ||
        (nl == "\r\n" ? facts.bareLf : facts.crLf))
        return false;
    const char* charset = ownBytesCharset(e, data, len, facts);
    if (!charset) return false;
    const std::string_view body(data, len);
    const Insertion in = insertion(body, stamp, placement, e->mediaType() == "text/html");
    std::string text;
    if (!encodeExactly(in.text, charset, text)) return false;
    text = normaliseNewlines(text.data(), text.size(), nl);
    if (!fitsAround(data, len, in.at, text, cte)) return false;
    change.part = e;
    change.inPlace = true;
    change.at = in.at;
    change.bytes = std::move(text);
    return true;
}

// Whether the stamp holds the delimiter of a multipart around `e`. Its text (tokens of the mail
// included) would then split the part where it stands as a line of its own; in base64 it cannot.
bool holdsDelimiterAround(const EntityImpl* e, const Text& stamp) {
    for (const EntityImpl* p = e->parent(); p != nullptr; p = p->parent()) {
        if (!p->isMultipart() || p->_boundary.empty()) continue;
        Text dash = u"--";
        for (char c : p->_boundary) dash.push_back(static_cast<unsigned char>(c));
        if (stamp.find(dash) != Text::npos) return true;
    }
    return false;
}

int preparePartAnyForm(EntityImpl* e, const Text& stamp, int placement, const char* dstCharset, StampMethod method,
                       PartChange& change) {
    const Cte received = e->transferEncoding();
    if (received == Cte::Other) return OVMSG_ERR_NOT_ALLOWED;  // content we cannot decode
    if (!decodesWhole(e)) return OVMSG_ERR_PARSE;
    if (method == StampMethod::InOwnBytesWhereItCan && prepareInOwnBytes(e, stamp, placement, change)) return OVMSG_OK;
    std::string readAs;
    bool labelled = false;
    const bool html = e->mediaType() == "text/html";
    Text stamped;
    {
        // The decoded bytes go once they are read as characters, and the characters once the
        // stamped text exists: a large body is never held in more than two forms at once.
        std::string content = e->decodedContent();
        Text text;
        // Room for the stamp's lines (each may gain a line break) lets it go in without a copy.
        int rc = readPartText(e, content, text, readAs, labelled, 2 * stamp.size() + 64);
        if (rc == OVMSG_ERR_CONVERSION) return preparePartBytes(e, content, stamp, placement, change);
        if (rc != OVMSG_OK) return rc;
        std::string().swap(content);
        const Insertion in = insertion(text, stamp, placement, html);
        stamped = spliced(std::move(text), in);
    }

    change.part = e;
    const std::string label = e->charset();
    std::string written;
    if (labelled && !charsetKnown(label.c_str())) {
        if (encodeExactly(stamped, "us-ascii", change.bytes)) written = label;  // ASCII reads the same in it
    } else if (encodeExactly(stamped, readAs.c_str(), change.bytes)) {
        written = readAs;
    }
    if (written.empty()) {
        if (dstCharset && charsetKnown(dstCharset) && encodeExactly(stamped, dstCharset, change.bytes))
            written = dstCharset;
        else if (encodeExactly(stamped, "utf-8", change.bytes))
            written = "utf-8";
        else
            return OVMSG_ERR_CONVERSION;
    }
    // A new charset, or the label that an 8-bit part lacked, goes into the header (and into the
    // HTML's own declaration); US-ASCII is what an unlabelled part means anyway.
    if (labelled ? written != label : written != "us-ascii") {
        change.charset = written;
        if (html) {
            updateMetaCharset(stamped, written);
            if (!encodeExactly(stamped, written.c_str(), change.bytes)) return OVMSG_ERR_CONVERSION;
        }
    }

    change.cte = transferEncodingFor(received, change.bytes);
    return OVMSG_OK;
}

int preparePart(EntityImpl* e, const Text& stamp, int placement, const char* dstCharset, StampMethod method,
                PartChange& change) {
    const int rc = preparePartAnyForm(e, stamp, placement, dstCharset, method, change);
    if (rc == OVMSG_OK && holdsDelimiterAround(e, stamp)) {
        if (change.inPlace) {
            // The received bytes around the stamp go into base64 with it.
            std::string content = e->decodedContent();
            change.bytes = content.insert(change.at, change.bytes);
            change.inPlace = false;
        }
        change.cte = Cte::Base64;
    }
    return rc;
}

int applyPart(const PartChange& change) {
    EntityImpl* e = change.part;
    if (change.inPlace) {
        const Piece& received = e->_content;
        e->_content = Piece::splice(received.begin, received.end, received.begin + change.at, change.bytes);
        e->markBodyChanged();
        return OVMSG_OK;
    }
    if (!change.charset.empty()) {
        if (HeaderFieldImpl* ct = e->contentTypeField()) {
            // A value that names no usable type (`"/`) is read as text/plain. Said so, the part
            // stays text; a charset added behind such a value could not be read back (an open
            // quote swallows it) and the part would read as some other type.
            int rc = mediaType(e->contentTypeValue()).empty()
                         ? ct->setValue(("text/plain; charset=" + change.charset).c_str(), nullptr)
                         : ct->setParameter("charset", change.charset.c_str(), nullptr);
            if (rc != OVMSG_OK) return rc;
        } else if (!e->addHeader(-1, "Content-Type", ("text/plain; charset=" + change.charset).c_str(), nullptr)) {
            return OVMSG_ERR_INTERNAL;
        }
    }
    return e->replaceDecodedContent(change.bytes, change.cte);
}

// --- a text part of its own, for a message without body text ---

bool isContentField(const std::string& name) { return strncasecmp(name.c_str(), "Content-", 8) == 0; }

// Moves the content of `e` (its Content-* fields and its parts, or the message it encloses)
// into a new entity below it, and makes `e` a multipart/mixed around that one part: signed,
// encrypted, related and alternative structures and enclosed messages stay whole beside the
// stamp.
void wrapInMixed(MessageImpl& msg, EntityImpl* e) {
    EntityImpl* inner = msg.newEntity(e->isMultipart() ? 1 : 3);
    inner->_parent = e;
    inner->_multipart = e->_multipart;
    inner->_buf = e->_buf;
    inner->_children = std::move(e->_children);
    for (EntityImpl* c : inner->_children) c->_parent = inner;
    inner->_delims = std::move(e->_delims);
    inner->_closing = e->_closing;
    inner->_prologue = e->_prologue;
    inner->_epilogue = e->_epilogue;
    inner->_boundary = e->_boundary;
    inner->_hasCloseDelimiter = e->_hasCloseDelimiter;
    inner->_hasContent = e->_hasContent;
    inner->_content = e->_content;

    // The new Content-Type goes where the content fields were.
    size_t ctPos = SIZE_MAX;
    std::vector<std::unique_ptr<HeaderFieldImpl>> keep;
    for (auto& f : e->_fields) {
        if (isContentField(f->name())) {
            ctPos = std::min(ctPos, keep.size());
            f->_owner = inner;
            f->_tail.clear();
            inner->_fields.push_back(std::move(f));
        } else {
            keep.push_back(std::move(f));
        }
    }
    e->_fields = std::move(keep);
    e->_multipart = true;
    e->_hasContent = false;
    e->_content = Piece();
    e->_children = {inner};
    e->_delims.clear();
    e->_closing = Piece();
    e->_prologue.clear();
    e->_epilogue.clear();
    e->_hasCloseDelimiter = true;
    const std::string innerText = serialiseEntity(inner);
    e->_boundary = makeBoundary({&innerText});
    e->addHeader(static_cast<int>(std::min(ctPos, e->_fields.size())), "Content-Type",
                 ("multipart/mixed; boundary=\"" + e->_boundary + "\"").c_str(), nullptr);
    inner->markHeadersChanged();
    inner->markBodyChanged();
    e->markBodyChanged();
}

int addStampPart(MessageImpl& msg, const Text& stamp, int placement, const char* dstCharset) {
    Text content = stampLines(stamp, u"\r\n", false);
    if (!endsWith(content, u"\r\n")) content += u"\r\n";
    std::string bytes, charset;
    if (dstCharset && charsetKnown(dstCharset) && encodeExactly(content, dstCharset, bytes))
        charset = dstCharset;
    else if (encodeExactly(content, "us-ascii", bytes))
        charset = "us-ascii";
    else if (encodeExactly(content, "utf-8", bytes))
        charset = "utf-8";
    else
        return OVMSG_ERR_CONVERSION;

    EntityImpl* root = msg.root();
    EntityImpl* part = parsePart(msg, "Content-Type: text/plain" + msg.nl() + msg.nl());
    if (!part) return OVMSG_ERR_INTERNAL;
    int rc = part->setContentBytes(bytes, "text/plain", charset.c_str(), nullptr);
    if (rc == OVMSG_OK) {
        // A multipart/mixed (or a kind we do not know, which reads as mixed) takes the part as
        // it is; a single part becomes the first part of a new multipart/mixed.
        const std::string type = root->mediaType();
        const bool mixed = type == "multipart/mixed" ||
                           (type.compare(0, 10, "multipart/") == 0 && type != "multipart/alternative" &&
                            type != "multipart/related" && type != "multipart/signed" &&
                            type != "multipart/encrypted" && type != "multipart/report" && type != "multipart/digest");
        // A multipart of another kind, or an enclosed message, moves down whole.
        if (root->isMultipart() ? !mixed : !root->children().empty()) wrapInMixed(msg, root);
        rc = root->insertChildEntity(part, placement == 1 ? 0 : -1);
    }
    msg.retire(part);  // the parsed original; the message holds a copy of it
    return rc;
}

}  // namespace

int insertStampIntoMessage(MessageImpl& msg, int placement, const OvMsgResourceLocator& stamp, int maxNesting,
                           const char* srcCharset, const char* dstCharset, StampMethod method) {
    if (placement != 1 && placement != 2) return OVMSG_ERR_INVALID_ARGUMENT;
    if (stamp.length() && !stamp.data()) return OVMSG_ERR_INVALID_ARGUMENT;
    EntityImpl* root = msg.root();
    if (!root) return OVMSG_ERR_PARSE;
    if (!srcCharset || !*srcCharset) srcCharset = "utf-8";
    Text text;
    // Bytes that are not valid in the stamp's charset become U+FFFD: the stamp is ours, not the mail's.
    int rc = toUnicode(stamp.data(), stamp.length(), srcCharset, text, true);
    if (rc != OVMSG_OK) return rc;
    if (text.empty()) return OVMSG_OK;
    if (dstCharset && !*dstCharset) dstCharset = nullptr;
    // Bytes whose parts are not known one by one cannot be rewritten part by part.
    if (msg._layoutLost || headerless(msg)) return OVMSG_ERR_PARSE;

    std::vector<EntityImpl*> body;
    collectBodyText(root, 0, maxNesting, body);
    if (body.empty()) {
        if (partsUnplaced(root)) return OVMSG_ERR_PARSE;
        rc = addStampPart(msg, text, placement, dstCharset);
        if (rc != OVMSG_OK) return rc;
    } else {
        std::vector<PartChange> changes(body.size());
        for (size_t i = 0; i < body.size(); ++i) {
            rc = preparePart(body[i], text, placement, dstCharset, method, changes[i]);
            if (rc != OVMSG_OK) return rc;
        }
        for (const PartChange& change : changes) {
            rc = applyPart(change);
            if (rc != OVMSG_OK) return rc;
        }
    }
    // Content fields mean nothing to a reader without MIME-Version.
    if (!root->field("MIME-Version") &&
        (root->field("Content-Type") || root->field("Content-Transfer-Encoding") || root->isMultipart()))
        root->addHeader(-1, "MIME-Version", "1.0", nullptr);
    return OVMSG_OK;
}

}  // namespace ovmsg
