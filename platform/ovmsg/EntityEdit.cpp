/*
 * Structural edits on the entity tree: setting a leaf's content, inserting parts or whole messages
 * as children, and removing entities. An entity that gains a child while single-part is first
 * turned into multipart/mixed by toMultipart, which moves its body and content fields into a new
 * first part. Inserted parts are serialised, converted to this message's line ends and reparsed
 * through parsePart, then placed by addChild, which checks the new bytes against the boundary.
 * Removal inside a removal batch only retires an entity and leaves compactChildren to close the
 * gaps later; outside a batch it erases at once. Helpers for boundaries, UUIDs, header-value
 * checks and folding sit alongside.
 */
#include "IcuConv.h"
#include "MimeModel.h"
#include "ResourceLocator.h"

#include <random>
#include <strings.h>

namespace ovmsg {

namespace {

// One generator per thread, seeded once from four random_device values, so concurrent callers
// never share generator state.
std::mt19937_64& rng() {
    thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    return gen;
}

// Each 64-bit draw gives up to 16 hex digits, lowest nibble first; 28 digits take two draws, the
// second used for 12 of them.
std::string randomHex(size_t digits) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    while (s.size() < digits) {
        uint64_t v = rng()();
        for (int i = 0; i < 16 && s.size() < digits; ++i, v >>= 4) s.push_back(hex[v & 15]);
    }
    return s;
}

// The part before the first slash; a type without a slash comes back whole.
std::string topLevel(const std::string& mediaType) { return mediaType.substr(0, mediaType.find('/')); }

// Exactly one slash, neither first nor last, and otherwise only printable ASCII outside the MIME
// tspecials: "text/plain" passes, "text" and "text/" do not.
bool validMediaType(const char* t) {
    if (!t) return false;
    int slashes = 0;
    for (const char* p = t; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/') {
            ++slashes;
            continue;
        }
        if (c <= 0x20 || c >= 0x7F || strchr("()<>@,;:\\\"[]?=", c)) return false;
    }
    return slashes == 1 && t[0] != '/' && t[strlen(t) - 1] != '/';
}

// Any field whose name starts with Content-, compared without case.
bool isContentField(const std::string& name) { return strncasecmp(name.c_str(), "Content-", 8) == 0; }

// Converts the line breaks of text written in `from` into `to`.
std::string convertNl(std::string bytes, const std::string& from, const std::string& to) {
    // Equal styles return the bytes untouched; otherwise every line break is rewritten to `to`.
    if (from == to) return bytes;
    return normaliseNewlines(bytes.data(), bytes.size(), to);
}

// Turns a single-part entity into multipart/mixed whose first part is the former content.
void toMultipart(EntityImpl* e) {
    // ctPos is the first Content-Type's index, or the end when there is none; the new multipart
    // Content-Type is put back into that slot.
    MessageImpl* msg = e->_msg;
    size_t ctPos = e->_fields.size();
    for (size_t i = 0; i < e->_fields.size(); ++i)
        if (strcasecmp(e->_fields[i]->name().c_str(), "Content-Type") == 0) {
            ctPos = i;
            break;
        }
    // An enclosed message (message/rfc822 content) is a body too: it moves into the new first
    // part with its whole subtree.
    bool enclosed = !e->_children.empty();
    // A body is kept when there is an enclosed subtree, or content that is non-empty or described
    // by a Content-Type field; otherwise no first part is made and the content fields are dropped.
    bool keepBody = enclosed || (e->_hasContent && (!e->encodedContent().empty() || e->field("Content-Type")));
    EntityImpl* first = nullptr;
    if (keepBody) {
        // The first part shares the same buffer and Piece, so no bytes are copied; for an enclosed
        // message it also takes over the children and becomes their parent.
        first = msg->newEntity(enclosed ? 3 : 0);
        first->_parent = e;
        first->_buf = e->_buf;
        first->_hasContent = e->_hasContent || !enclosed;
        first->_content = e->_content;
        if (enclosed) {
            first->_children = e->_children;
            for (EntityImpl* child : first->_children) child->_parent = first;
        }
    }
    // The fields that describe the content go with it.
    std::vector<std::unique_ptr<HeaderFieldImpl>> keep;
    // removedBefore counts content fields ahead of ctPos that leave this entity, so ctPos -
    // removedBefore is the old slot among the fields that stay. Example: Subject, Content-Type,
    // Content-Transfer-Encoding, Date gives ctPos 1 and removedBefore 0, so the new Content-Type
    // lands at 1, between Subject and Date.
    size_t removedBefore = 0;
    for (size_t i = 0; i < e->_fields.size(); ++i) {
        auto& f = e->_fields[i];
        bool content = isContentField(f->name());
        // With no first part, a Content-Transfer-Encoding of 7bit, 8bit or binary stays on the
        // multipart, since those values are allowed there; any other is dropped.
        if (content && !first) {
            Cte c = parseCte(f->plainValue().c_str());
            bool harmless = strcasecmp(f->name().c_str(), "Content-Transfer-Encoding") == 0 &&
                            (c == Cte::SevenBit || c == Cte::EightBit || c == Cte::Binary);
            if (harmless) content = false;
        }
        if (content) {
            if (i < ctPos) ++removedBefore;
            if (first) {
                f->_owner = first;
                f->_tail.clear();
                first->_fields.push_back(std::move(f));
            } else {
                e->_deadFields.push_back(std::move(f));
            }
        } else {
            keep.push_back(std::move(f));
        }
    }
    // Nothing of the old layout survives: no delimiters, closing line, prologue or epilogue, and a
    // fresh random boundary.
    e->_fields = std::move(keep);
    e->_multipart = true;
    // Kind 0 becomes kind 1; other kinds keep theirs.
    if (e->_kind == 0) e->_kind = 1;
    e->_hasContent = false;
    e->_content = Piece();
    e->_children.clear();
    e->_delims.clear();
    e->_closing = Piece();
    e->_prologue.clear();
    e->_epilogue.clear();
    e->_hasCloseDelimiter = true;
    e->_boundary = "=_fa_" + randomHex(28);
    if (first) e->_children.push_back(first);
    e->addHeader(static_cast<int>(ctPos - removedBefore), "Content-Type",
                 ("multipart/mixed; boundary=\"" + e->_boundary + "\"").c_str(), nullptr);
    // Kind 2 also gets MIME-Version: 1.0 when it has none.
    if (e->_kind == 2 && !e->field("MIME-Version")) e->addHeader(-1, "MIME-Version", "1.0", nullptr);
    e->markBodyChanged();
}

int addChild(EntityImpl* e, EntityImpl* child, int position) {
    if (!e->_multipart) toMultipart(e);
    // A position below zero or past the end appends.
    size_t at = (position < 0 || static_cast<size_t>(position) > e->_children.size()) ? e->_children.size()
                                                                                     : static_cast<size_t>(position);
    child->_parent = e;
    // When delimiters are recorded, an empty Piece is inserted in step with the child so the two
    // vectors stay aligned.
    if (!e->_delims.empty()) {
        if (at == 0 && !e->_children.empty()) {
            // The first delimiter carries the prologue: it stays in front.
            e->_delims.insert(e->_delims.begin() + 1, Piece());
        } else {
            e->_delims.insert(e->_delims.begin() + static_cast<std::ptrdiff_t>(at), Piece());
        }
    }
    e->_children.insert(e->_children.begin() + static_cast<std::ptrdiff_t>(at), child);
    e->_firstLive = 0;
    // A new part must not contain the boundary line; pick another boundary if it does.
    std::string bytes = serialiseEntity(child);
    // On a clash the boundary is replaced only while no delimiter or closing line is recorded;
    // otherwise the insert is refused.
    if (bytes.find("--" + e->_boundary) != std::string::npos) {
        if (!e->_delims.empty() || e->_closing.kind != Piece::None) return OVMSG_ERR_NOT_ALLOWED;
        e->_boundary = "=_fa_" + randomHex(28);
        if (HeaderFieldImpl* ct = e->contentTypeField()) ct->setParameter("boundary", e->_boundary.c_str(), nullptr);
    }
    e->markBodyChanged();
    return OVMSG_OK;
}

// Null for a handle that is not an EntityImpl, which every public entry point here answers with
// OVMSG_ERR_INVALID_ARGUMENT.
EntityImpl* asEntity(OvMsgEntity* e) { return dynamic_cast<EntityImpl*>(e); }

}  // namespace

// Lowers ASCII A to Z only; other bytes, UTF-8 included, pass unchanged, whatever the locale.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Draws a fresh "=_fa_" plus 28 hex digits until none of the given texts contains it; null entries
// are skipped.
std::string makeBoundary(const std::vector<const std::string*>& texts) {
    for (;;) {
        std::string b = "=_fa_" + randomHex(28);
        bool clash = false;
        for (const std::string* t : texts)
            if (t && t->find(b) != std::string::npos) clash = true;
        if (!clash) return b;
    }
}

// Digit 12 is set to 4 and digit 16 to one of 8, 9, a or b, picked by the old digit's character
// code mod 4, then dashes split the 32 digits 8-4-4-4-12.
std::string makeUuid() {
    std::string h = randomHex(32);
    h[12] = '4';
    h[16] = "89ab"[h[16] % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

// Trailing line ends are trimmed; every other CR, LF or CRLF must be followed by a space or tab.
// Example: "a\r\n b" passes, "a\nb" fails. cleaned holds the trimmed text either way.
bool headerTextSafe(const std::string& text, std::string& cleaned) {
    cleaned = text;
    while (!cleaned.empty() && (cleaned.back() == '\r' || cleaned.back() == '\n')) cleaned.pop_back();
    for (size_t i = 0; i < cleaned.size(); ++i) {
        char c = cleaned[i];
        if (c != '\r' && c != '\n') continue;
        size_t j = i + 1;
        if (c == '\r' && j < cleaned.size() && cleaned[j] == '\n') ++j;
        // A line break is only a fold when a blank or tab follows it.
        if (j >= cleaned.size() || (cleaned[j] != ' ' && cleaned[j] != '\t')) return false;
        i = j - 1;
    }
    return true;
}

// Splits the text at its own line breaks, then folds each line to 78 columns counted from
// startColumn. It looks back from the limit for a blank after the line's leading blanks, then
// forward up to column 998. With no usable blank, a line that still fits in 998 is left long; a
// longer one is cut and continued after an inserted space.
std::string foldPlain(const std::string& text, size_t startColumn, const std::string& nl) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::string out;
    size_t col = startColumn;
    for (size_t li = 0; li < lines.size(); ++li) {
        std::string l = lines[li];
        while (col + l.size() > 78 && !l.empty()) {
            size_t firstWord = 0;
            while (firstWord < l.size() && blank(l[firstWord])) ++firstWord;
            size_t p = std::string::npos;
            size_t limit = 78 > col ? 78 - col : 0;
            for (size_t k = std::min(limit, l.size() - 1); k > firstWord; --k)
                if (blank(l[k])) {
                    p = k;
                    break;
                }
            if (p == std::string::npos) {
                for (size_t k = std::max(limit, firstWord + 1); k < l.size() && col + k <= 998; ++k)
                    if (blank(l[k])) {
                        p = k;
                        break;
                    }
            }
            if (p == std::string::npos) {
                if (col + l.size() <= 998) break;
                // No blank within 998 columns: a break must go in the middle of the text.
                size_t cut = 998 > col + 1 ? 998 - col - 1 : 1;
                out += l.substr(0, cut) + nl + " ";
                l = l.substr(cut);
                col = 1;
                continue;
            }
            // The blank at p stays at the start of the remainder, so it opens the continuation
            // line; the column restarts at 0.
            out += l.substr(0, p) + nl;
            l = l.substr(p);
            col = 0;
        }
        out += l;
        col += l.size();
        if (li + 1 < lines.size()) {
            out += nl;
            col = 0;
        }
    }
    return out;
}

// Turns this entity into one leaf holding data. Every argument is checked before anything changes,
// so an invalid call leaves the entity as it was. An empty contentType means text/plain, and a
// non-empty charset must pass charsetKnown.
int EntityImpl::setContentBytes(const std::string& data, const char* contentType, const char* charset,
                                const char* transferEncoding) {
    if (_removed) return OVMSG_ERR_INVALID_ARGUMENT;
    if (!contentType || !*contentType) contentType = "text/plain";
    if (!validMediaType(contentType)) return OVMSG_ERR_INVALID_ARGUMENT;
    if (charset && *charset && !charsetKnown(charset)) return OVMSG_ERR_UNKNOWN_CHARSET;
    Cte wanted = Cte::SevenBit;
    if (transferEncoding && *transferEncoding) {
        wanted = parseCte(transferEncoding);
        if (wanted == Cte::Other) return OVMSG_ERR_INVALID_ARGUMENT;
    }

    // Whatever structure was here gives way to one leaf.
    for (EntityImpl* c : _children) _msg->retire(c);
    _children.clear();
    _removedChildren = 0;
    _firstLive = 0;
    _delims.clear();
    _closing = Piece();
    _multipart = false;
    _opaque = false;
    // Kinds 1 and 3 fall back to kind 0; others keep their kind.
    if (_kind == 1 || _kind == 3) _kind = 0;

    // The media type the caller asks for, unless the field already names a subtype of the same
    // top-level type (a text/html body set up before the content arrives stays text/html).
    std::string wantedType = lowerAscii(contentType);
    HeaderFieldImpl* ct = contentTypeField();
    StructuredValue sv;
    if (ct) {
        sv = parseStructured(ct->plainValue());
        std::string existing = ovmsg::mediaType(sv);
        if (existing.empty() || topLevel(existing) != topLevel(wantedType)) {
            // The caller's spelling is written, not the lowered copy used for the comparison.
            sv.main = contentType;
            sv.params.clear();
        }
        // A leaf has no boundary, so a kept boundary parameter goes.
        removeParam(sv, "boundary");
    } else {
        sv.main = contentType;
    }
    if (charset && *charset) setParam(sv, "charset", charset, nullptr);
    std::string ctText = formatStructured(sv);
    // An existing field keeps its place and is refolded from column 14, the width of
    // "Content-Type: ".
    if (ct)
        ct->replaceValue(foldPlain(ctText, 14, nl()));
    else if (!addHeader(-1, "Content-Type", ctText.c_str(), nullptr))
        return OVMSG_ERR_INTERNAL;

    _hasContent = true;
    // The transfer-encoding field is forced only when the caller named an encoding.
    return replaceDecodedContent(data, wanted, transferEncoding && *transferEncoding);
}

// A non-zero length with null data is refused. On success a locator of this library's own type is
// handed to the message's _ownedLocators; ownedByMessage keeps a second call from adding it twice.
int EntityImpl::SetContent(OvMsgResourceLocator* content, const char* contentType, const char* charset,
                           const char* transferEncoding) {
    if (_removed || !content) return OVMSG_ERR_INVALID_ARGUMENT;
    if (content->length() && !content->data()) return OVMSG_ERR_INVALID_ARGUMENT;
    int rc = setContentBytes(std::string(content->data() ? content->data() : "", content->length()), contentType,
                             charset, transferEncoding);
    if (rc != OVMSG_OK) return rc;
    if (auto* own = dynamic_cast<ResourceLocatorImpl*>(content)) {
        if (!own->ownedByMessage) {
            own->ownedByMessage = true;
            _msg->_ownedLocators.emplace_back(own);
        }
    }
    return OVMSG_OK;
}

// Always copies: the source is serialised, converted to this message's line ends and reparsed as a
// new part of this message. Kinds 2 and 4 go to attachMessage, which wraps them in a
// message/rfc822 part.
int EntityImpl::insertChildEntity(OvMsgEntity* entity, int position) {
    EntityImpl* src = asEntity(entity);
    if (_removed || !src || src->_removed) return OVMSG_ERR_INVALID_ARGUMENT;
    if (src->_kind == 2 || src->_kind == 4) return attachMessage(src);
    if (_kind == 3) return OVMSG_ERR_NOT_ALLOWED;
    std::string bytes = convertNl(serialiseEntity(src), src->nl(), nl());
    EntityImpl* child = parsePart(*_msg, bytes);
    if (!child) return OVMSG_ERR_PARSE;
    int rc = addChild(this, child, position);
    if (rc != OVMSG_OK) _msg->retire(child);
    return rc;
}

// A kind-3 source with children is replaced by its first child. Kind 2 is written through
// writeMessage, kind 4 through serialiseEntity. The part gets binary for a NUL or a line over 998
// bytes, 8bit for other 8-bit bytes, no encoding field otherwise, and always goes last.
int EntityImpl::attachMessage(OvMsgEntity* message) {
    EntityImpl* src = asEntity(message);
    if (_removed || !src || src->_removed) return OVMSG_ERR_INVALID_ARGUMENT;
    if (src->_kind == 3 && !src->_children.empty()) src = src->_children.front();
    if (src->_kind != 2 && src->_kind != 4) return OVMSG_ERR_INVALID_ARGUMENT;
    if (_kind == 3) return OVMSG_ERR_NOT_ALLOWED;
    std::string bytes;
    if (src->_kind == 2)
        writeMessage(src->_msg, bytes);
    else
        bytes = serialiseEntity(src);
    bytes = convertNl(std::move(bytes), src->nl(), nl());
    ContentFacts facts = analyse(bytes);
    std::string part = "Content-Type: message/rfc822" + nl();
    if (facts.nul || facts.longestLine > 998)
        part += "Content-Transfer-Encoding: binary" + nl();
    else if (facts.eightBit)
        part += "Content-Transfer-Encoding: 8bit" + nl();
    part += nl();
    part += bytes;
    EntityImpl* child = parsePart(*_msg, part);
    if (!child) return OVMSG_ERR_PARSE;
    int rc = addChild(this, child, -1);
    if (rc != OVMSG_OK) _msg->retire(child);
    return rc;
}

// Outside a batch the entity and its delimiter are erased from the parent at once. A parent of
// kind 0 or 1 left with no children is removed in turn, recursively; any other multipart parent
// gets an empty text/plain body.
int removeEntity(EntityImpl* e) {
    if (!e || e->_removed) return OVMSG_ERR_NOT_FOUND;
    if (e->_kind == 2) return OVMSG_ERR_NOT_ALLOWED;
    // An enclosed message goes together with the message/rfc822 part that holds it.
    if (e->_kind == 4) e = e->_parent;
    EntityImpl* p = e ? e->_parent : nullptr;
    if (!p) return OVMSG_ERR_NOT_ALLOWED;
    if (e->_msg->inRemovalBatch()) {
        // Listed until the batch closes; gone for everything else now.
        if (p->_removedChildren++ == 0) e->_msg->_pendingParents.push_back(p);
        e->_msg->retire(e);
        p->markBodyChanged();
        if (p->liveChildren() != 0) return OVMSG_OK;
        if (p->_kind == 1 || p->_kind == 0) return removeEntity(p);
        if (p->_multipart) return p->setContentBytes(std::string(), "text/plain", nullptr, nullptr);
        return OVMSG_OK;
    }
    size_t idx = e->positionInParent();
    if (idx == std::string::npos) return OVMSG_ERR_INTERNAL;
    if (!p->_delims.empty() && idx < p->_delims.size()) {
        if (idx == 0 && p->_delims.size() > 1) p->_delims[1] = p->_delims[0];  // keep the prologue
        p->_delims.erase(p->_delims.begin() + static_cast<std::ptrdiff_t>(idx));
    }
    p->_children.erase(p->_children.begin() + static_cast<std::ptrdiff_t>(idx));
    e->_msg->retire(e);
    p->markBodyChanged();
    if (!p->_children.empty()) return OVMSG_OK;
    if (p->_kind == 1 || p->_kind == 0) return removeEntity(p);
    if (p->_multipart) {
        // A message whose every part went keeps an empty text body: a multipart needs parts.
        return p->setContentBytes(std::string(), "text/plain", nullptr, nullptr);
    }
    return OVMSG_OK;
}

}  // namespace ovmsg

namespace ovmsg {

// Drops retired children in one pass, moving kept ones and their delimiters forward, renumbering
// _siblingIndex and resetting the batch counters. Example: delimiters d0 d1 d2 with child 0
// removed: child 1 is first kept at i 1, so d1 is not moved and d0 stays as its delimiter; child 2
// moves d2 into slot 1, leaving d0 d2.
void compactChildren(EntityImpl* p) {
    std::vector<EntityImpl*>& children = p->_children;
    std::vector<Piece>& delims = p->_delims;
    // Delimiters are listed for the first `listed` children; each kept child among those keeps
    // its own, except that the first kept one takes the first delimiter (it carries the
    // prologue) when parts before it went, as removing the leading parts one by one hands it on.
    const size_t listed = delims.size();
    size_t kept = 0, keptDelims = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        if (children[i]->_removed) continue;
        if (i < listed) {
            if (!(keptDelims == 0 && i > 0) && keptDelims != i) delims[keptDelims] = std::move(delims[i]);
            ++keptDelims;
        }
        children[kept] = children[i];
        children[kept]->_siblingIndex = kept;
        ++kept;
    }
    children.resize(kept);
    delims.resize(keptDelims);
    p->_removedChildren = 0;
    p->_firstLive = 0;
}

}  // namespace ovmsg
