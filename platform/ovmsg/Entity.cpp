/*
 * Reads and edits one MIME entity's header fields and content within the message tree. Header
 * lookups walk the entity's field list by name without regard to case, and every content fact is
 * read from the last Content-Type field. Content is held in a Piece: owned text, a range of the
 * shared source buffer, or owned text spliced into such a range. Every header or body edit goes
 * through markHeadersChanged or markBodyChanged, which flag this entity and each ancestor. Sibling
 * positions are cached in _siblingIndex and renumbered only when the cache no longer matches.
 */
#include "IcuConv.h"
#include "MimeModel.h"
#include "Rfc2047.h"

#include <cstring>
#include <strings.h>

namespace ovmsg {

// Line ends come from the owning message, so fields and content written here use the same newline
// as the rest of the message.
const std::string& EntityImpl::nl() const { return _msg->nl(); }

// Sets the header flag here, then walks up through _parent so this entity and every ancestor up to
// the root have _subtreeChanged set.
void EntityImpl::markHeadersChanged() {
    _headersChanged = true;
    for (EntityImpl* e = this; e; e = e->_parent) e->_subtreeChanged = true;
}

// Same walk as markHeadersChanged, for the body flag.
void EntityImpl::markBodyChanged() {
    _bodyChanged = true;
    for (EntityImpl* e = this; e; e = e->_parent) e->_subtreeChanged = true;
}

// Trusts the cached _siblingIndex only when the parent's slot still holds this entity; otherwise
// renumbers all siblings once and checks again. Example: a sibling before this one was erased, so
// the cache says 2 but this entity now sits at 1; the loop rewrites every index and 1 is returned.
// npos means no parent, or not among the parent's children.
size_t EntityImpl::positionInParent() const {
    if (!_parent) return std::string::npos;
    const std::vector<EntityImpl*>& sib = _parent->_children;
    if (_siblingIndex < sib.size() && sib[_siblingIndex] == this) return _siblingIndex;
    for (size_t i = 0; i < sib.size(); ++i) sib[i]->_siblingIndex = i;
    if (_siblingIndex < sib.size() && sib[_siblingIndex] == this) return _siblingIndex;
    return std::string::npos;
}

// _firstLive only moves forward past removed children, so each removed child is stepped over once
// across calls; code that inserts or compacts children resets it to 0.
EntityImpl* EntityImpl::firstLiveChild() const {
    while (_firstLive < _children.size() && _children[_firstLive]->_removed) ++_firstLive;
    return _firstLive < _children.size() ? _children[_firstLive] : nullptr;
}

// Depth-first preorder step: the first child when there is one, else the next sibling of this
// entity or of the nearest ancestor that has one; null at the end of the tree or for a removed
// entity.
OvMsgEntity* EntityImpl::nextEntity() {
    if (_removed) return nullptr;
    if (!_children.empty()) return _children.front();
    for (const EntityImpl* e = this; e->_parent; e = e->_parent) {
        const std::vector<EntityImpl*>& sib = e->_parent->_children;
        size_t at = e->positionInParent();
        if (at != std::string::npos && at + 1 < sib.size()) return sib[at + 1];
    }
    return nullptr;
}

// First match in header order, name compared without case; Content-Type facts use
// contentTypeField, which takes the last match instead.
HeaderFieldImpl* EntityImpl::field(const char* name) const {
    if (!name) return nullptr;
    for (const auto& f : _fields)
        if (strcasecmp(f->name().c_str(), name) == 0) return f.get();
    return nullptr;
}

HeaderFieldImpl* EntityImpl::contentTypeField() const {
    // GMime reads a part's fields in order and lets each Content-Type replace the one before:
    // the last one decides whether the part is a multipart and what its boundary is, so every
    // content fact here is read from that same field.
    for (size_t i = _fields.size(); i-- > 0;)
        if (strcasecmp(_fields[i]->name().c_str(), "Content-Type") == 0) return _fields[i].get();
    return nullptr;
}

// An entity with no Content-Type field yields a default-constructed StructuredValue.
StructuredValue EntityImpl::contentTypeValue() const {
    HeaderFieldImpl* f = contentTypeField();
    return f ? parseStructured(f->plainValue()) : StructuredValue();
}

// When the field gives no type the fallbacks apply in order: multipart/mixed for a multipart,
// message/rfc822 for kind 3 or for a child of a multipart/digest, else text/plain. The digest test
// recurses into the parent's own mediaType, so a multipart parent with no Content-Type reads as
// multipart/mixed and its children fall through to text/plain.
std::string EntityImpl::mediaType() const {
    std::string t = ovmsg::mediaType(contentTypeValue());
    if (!t.empty()) return t;
    if (_multipart) return "multipart/mixed";
    if (_kind == 3) return "message/rfc822";
    if (_parent && _parent->_multipart && _parent->mediaType() == "multipart/digest") return "message/rfc822";
    return "text/plain";
}

// cs starts empty and is filled only by paramRaw from the deciding Content-Type.
std::string EntityImpl::charset() const {
    std::string cs;
    paramRaw(contentTypeValue(), "charset", cs);
    return cs;
}

// With no Content-Transfer-Encoding field the body counts as 7bit; otherwise parseCte decides from
// the field's plain value.
Cte EntityImpl::transferEncoding() const {
    HeaderFieldImpl* f = field("Content-Transfer-Encoding");
    if (!f) return Cte::SevenBit;
    return parseCte(f->plainValue().c_str());
}

// Only the main token, lowered (for example "attachment"); parameters are ignored and a missing
// field gives an empty string.
std::string EntityImpl::dispositionType() const {
    HeaderFieldImpl* f = field("Content-Disposition");
    if (!f) return std::string();
    return lowerAscii(parseStructured(f->plainValue()).main);
}

// Content-Disposition's filename wins over Content-Type's name; a parameter that decodes to an
// empty string does not count, and utf8 is cleared when neither gives a name.
bool EntityImpl::fileName(std::string& utf8) const {
    utf8.clear();
    if (HeaderFieldImpl* f = field("Content-Disposition"))
        if (paramUtf8(parseStructured(f->plainValue()), "filename", utf8) && !utf8.empty()) return true;
    if (paramUtf8(contentTypeValue(), "name", utf8) && !utf8.empty()) return true;
    utf8.clear();
    return false;
}

// hasName is 1 only when fileName found a non-empty name.
OvMsgAttachmentNameInfo EntityImpl::attachmentNameInfo() {
    OvMsgAttachmentNameInfo info;
    info.contentType = mediaType();
    info.disposition = dispositionType();
    info.hasName = fileName(info.fileName) ? 1 : 0;
    return info;
}

// Zero-based index into the field list in header order; the mode argument is not used.
OvMsgHeaderField* EntityImpl::headerAt(int position, int /*mode*/) {
    if (position < 0 || static_cast<size_t>(position) >= _fields.size()) return nullptr;
    return _fields[static_cast<size_t>(position)].get();
}

OvMsgHeaderField* EntityImpl::findHeader(const char* name, int index) {
    if (!name) return nullptr;
    // Callers count from 1; 0 also means the first field of the name.
    int wanted = index <= 1 ? 1 : index;
    // Only fields of the given name are counted, so index 2 finds the second To field even with
    // other fields between the two.
    int seen = 0;
    for (const auto& f : _fields)
        if (strcasecmp(f->name().c_str(), name) == 0 && ++seen == wanted) return f.get();
    return nullptr;
}

// Any position past the end appends. The field is owned by this entity and records it as _owner
// before the headers are flagged.
void EntityImpl::addField(size_t at, std::unique_ptr<HeaderFieldImpl> f) {
    f->_owner = this;
    at = std::min(at, _fields.size());
    _fields.insert(_fields.begin() + static_cast<std::ptrdiff_t>(at), std::move(f));
    markHeadersChanged();
}

// Returns 1 on success and 0 on any refusal, unlike the OVMSG_ codes of the other header calls. A
// negative position appends.
int EntityImpl::addHeader(int position, const char* name, const char* value, const char* charset) {
    if (_removed || !name || !*name || !value) return 0;
    // The name and its colon must leave room on a line of 998 bytes.
    if (strlen(name) > 900) return 0;
    // Control bytes, space, DEL, bytes above 0x7E and the colon are refused in a field name.
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F || c == ':') return 0;
    }
    // The field starts as name, colon and line end only; setValue then writes the value into it.
    auto f = std::make_unique<HeaderFieldImpl>(this, name, std::string(name) + ":" + nl());
    HeaderFieldImpl* raw = f.get();
    // An empty value skips setValue and leaves the bare field.
    if (*value && raw->setValue(value, charset) != OVMSG_OK) return 0;
    size_t at = position < 0 ? _fields.size() : static_cast<size_t>(position);
    addField(at, std::move(f));
    return 1;
}

// A removed field moves to _deadFields instead of being destroyed, so the object behind a pointer
// handed out earlier by headerAt or findHeader stays alive.
int EntityImpl::removeHeaderAt(int position) {
    if (position < 0 || static_cast<size_t>(position) >= _fields.size()) return OVMSG_ERR_NOT_FOUND;
    auto it = _fields.begin() + position;
    _deadFields.push_back(std::move(*it));
    _fields.erase(it);
    markHeadersChanged();
    return OVMSG_OK;
}

int EntityImpl::removeHeader(const char* name) {
    if (!name) return OVMSG_ERR_INVALID_ARGUMENT;
    bool any = false;
    // Walks from the end so erasing at i does not shift the indexes still to be visited; every
    // field of the name goes.
    for (size_t i = _fields.size(); i-- > 0;)
        if (strcasecmp(_fields[i]->name().c_str(), name) == 0) {
            removeHeaderAt(static_cast<int>(i));
            any = true;
        }
    return any ? OVMSG_OK : OVMSG_ERR_NOT_FOUND;
}

// A Text piece is owned bytes; a Source piece is [begin, end) of the shared buffer; a Splice is
// that range with text inserted at `at`. Example: begin 10, at 15, end 20 gives buffer bytes 10 to
// 14, then the text, then bytes 15 to 19. A Splice that fails fits(_buf->size), or any other kind,
// gives an empty string.
std::string EntityImpl::encodedContent() const {
    if (!_hasContent) return std::string();
    if (_content.kind == Piece::Text) return _content.text;
    if (_content.kind == Piece::Source && _buf) return std::string(_buf->data + _content.begin, _content.end - _content.begin);
    if (_content.kind == Piece::Splice && _buf && _content.fits(_buf->size)) {
        std::string out;
        out.reserve(_content.end - _content.begin + _content.text.size());
        out.append(_buf->data + _content.begin, _content.at - _content.begin);
        out += _content.text;
        out.append(_buf->data + _content.at, _content.end - _content.at);
        return out;
    }
    return std::string();
}

// Same cases as encodedContent, adding lengths only so no string is built; the two must stay in
// step.
size_t EntityImpl::encodedSize() const {
    if (!_hasContent) return 0;
    if (_content.kind == Piece::Text) return _content.text.size();
    if (_content.kind == Piece::Source && _buf) return _content.end - _content.begin;
    if (_content.kind == Piece::Splice && _buf && _content.fits(_buf->size))
        return _content.end - _content.begin + _content.text.size();
    return 0;
}

std::string EntityImpl::decodedContent() const {
    // Decoded straight from where the bytes are: no copy of a large part on the way.
    if (_hasContent && _content.kind == Piece::Source && _buf) {
        return decodeContent(_buf->data + _content.begin, _content.end - _content.begin, transferEncoding());
    }
    // Text and Splice pieces are assembled first, then decoded with the current transfer encoding.
    std::string enc = encodedContent();
    return decodeContent(enc.data(), enc.size(), transferEncoding());
}

// Refused on removed entities, multiparts and kind 3. fitCte picks the encoding actually used from
// the wanted one and whether the media type starts with text/.
int EntityImpl::replaceDecodedContent(const std::string& decoded, Cte cte, bool explicitField) {
    if (_removed || _multipart || _kind == 3) return OVMSG_ERR_NOT_ALLOWED;
    bool text = mediaType().compare(0, 5, "text/") == 0;
    Cte use = fitCte(decoded, cte, text);
    // The content becomes owned bytes, no longer tied to the source buffer.
    _content = Piece::own(encodeContent(decoded, use, nl()));
    _hasContent = true;
    // The field changes only when needed: left out for 7bit unless the caller asked for an
    // explicit field, rewritten only when its value names another encoding, added at the end
    // otherwise.
    HeaderFieldImpl* f = field("Content-Transfer-Encoding");
    if (use == Cte::SevenBit && !f && !explicitField) {
        // 7bit is the default: no field needed.
    } else if (f) {
        if (parseCte(f->plainValue().c_str()) != use) f->replaceValue(cteName(use));
    } else {
        addHeader(-1, "Content-Transfer-Encoding", cteName(use), nullptr);
    }
    markBodyChanged();
    return OVMSG_OK;
}

}  // namespace ovmsg
