#include "IcuConv.h"
#include "MimeModel.h"
#include "Rfc2047.h"

#include <cstring>
#include <strings.h>

namespace ovmsg {

const std::string& EntityImpl::nl() const { return msg_->nl(); }

void EntityImpl::markHeadersChanged() {
    headersChanged_ = true;
    for (EntityImpl* e = this; e; e = e->parent_) e->subtreeChanged_ = true;
}

void EntityImpl::markBodyChanged() {
    bodyChanged_ = true;
    for (EntityImpl* e = this; e; e = e->parent_) e->subtreeChanged_ = true;
}

size_t EntityImpl::positionInParent() const {
    if (!parent_) return std::string::npos;
    const std::vector<EntityImpl*>& sib = parent_->children_;
    if (siblingIndex_ < sib.size() && sib[siblingIndex_] == this) return siblingIndex_;
    for (size_t i = 0; i < sib.size(); ++i) sib[i]->siblingIndex_ = i;
    if (siblingIndex_ < sib.size() && sib[siblingIndex_] == this) return siblingIndex_;
    return std::string::npos;
}

EntityImpl* EntityImpl::firstLiveChild() const {
    while (firstLive_ < children_.size() && children_[firstLive_]->removed_) ++firstLive_;
    return firstLive_ < children_.size() ? children_[firstLive_] : nullptr;
}

OvMsgEntity* EntityImpl::nextEntity() {
    if (removed_) return nullptr;
    if (!children_.empty()) return children_.front();
    for (const EntityImpl* e = this; e->parent_; e = e->parent_) {
        const std::vector<EntityImpl*>& sib = e->parent_->children_;
        size_t at = e->positionInParent();
        if (at != std::string::npos && at + 1 < sib.size()) return sib[at + 1];
    }
    return nullptr;
}

HeaderFieldImpl* EntityImpl::field(const char* name) const {
    if (!name) return nullptr;
    for (const auto& f : fields_)
        if (strcasecmp(f->name().c_str(), name) == 0) return f.get();
    return nullptr;
}

HeaderFieldImpl* EntityImpl::contentTypeField() const {
    // GMime reads a part's fields in order and lets each Content-Type replace the one before:
    // the last one decides whether the part is a multipart and what its boundary is, so every
    // content fact here is read from that same field.
    for (size_t i = fields_.size(); i-- > 0;)
        if (strcasecmp(fields_[i]->name().c_str(), "Content-Type") == 0) return fields_[i].get();
    return nullptr;
}

StructuredValue EntityImpl::contentTypeValue() const {
    HeaderFieldImpl* f = contentTypeField();
    return f ? parseStructured(f->plainValue()) : StructuredValue();
}

std::string EntityImpl::mediaType() const {
    std::string t = ovmsg::mediaType(contentTypeValue());
    if (!t.empty()) return t;
    if (multipart_) return "multipart/mixed";
    if (kind_ == 3) return "message/rfc822";
    if (parent_ && parent_->multipart_ && parent_->mediaType() == "multipart/digest") return "message/rfc822";
    return "text/plain";
}

std::string EntityImpl::charset() const {
    std::string cs;
    paramRaw(contentTypeValue(), "charset", cs);
    return cs;
}

Cte EntityImpl::transferEncoding() const {
    HeaderFieldImpl* f = field("Content-Transfer-Encoding");
    if (!f) return Cte::SevenBit;
    return parseCte(f->plainValue().c_str());
}

std::string EntityImpl::dispositionType() const {
    HeaderFieldImpl* f = field("Content-Disposition");
    if (!f) return std::string();
    return lowerAscii(parseStructured(f->plainValue()).main);
}

bool EntityImpl::fileName(std::string& utf8) const {
    utf8.clear();
    if (HeaderFieldImpl* f = field("Content-Disposition"))
        if (paramUtf8(parseStructured(f->plainValue()), "filename", utf8) && !utf8.empty()) return true;
    if (paramUtf8(contentTypeValue(), "name", utf8) && !utf8.empty()) return true;
    utf8.clear();
    return false;
}

OvMsgAttachmentNameInfo EntityImpl::attachmentNameInfo() {
    OvMsgAttachmentNameInfo info;
    info.contentType = mediaType();
    info.disposition = dispositionType();
    info.hasName = fileName(info.fileName) ? 1 : 0;
    return info;
}

OvMsgHeaderField* EntityImpl::headerAt(int position, int /*mode*/) {
    if (position < 0 || static_cast<size_t>(position) >= fields_.size()) return nullptr;
    return fields_[static_cast<size_t>(position)].get();
}

OvMsgHeaderField* EntityImpl::findHeader(const char* name, int index) {
    if (!name) return nullptr;
    // Callers count from 1; 0 also means the first field of the name.
    int wanted = index <= 1 ? 1 : index;
    int seen = 0;
    for (const auto& f : fields_)
        if (strcasecmp(f->name().c_str(), name) == 0 && ++seen == wanted) return f.get();
    return nullptr;
}

void EntityImpl::addField(size_t at, std::unique_ptr<HeaderFieldImpl> f) {
    f->owner_ = this;
    at = std::min(at, fields_.size());
    fields_.insert(fields_.begin() + static_cast<std::ptrdiff_t>(at), std::move(f));
    markHeadersChanged();
}

int EntityImpl::addHeader(int position, const char* name, const char* value, const char* charset) {
    if (removed_ || !name || !*name || !value) return 0;
    // The name and its colon must leave room on a line of 998 bytes.
    if (strlen(name) > 900) return 0;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c >= 0x7F || c == ':') return 0;
    }
    auto f = std::make_unique<HeaderFieldImpl>(this, name, std::string(name) + ":" + nl());
    HeaderFieldImpl* raw = f.get();
    if (*value && raw->setValue(value, charset) != OVMSG_OK) return 0;
    size_t at = position < 0 ? fields_.size() : static_cast<size_t>(position);
    addField(at, std::move(f));
    return 1;
}

int EntityImpl::removeHeaderAt(int position) {
    if (position < 0 || static_cast<size_t>(position) >= fields_.size()) return OVMSG_ERR_NOT_FOUND;
    auto it = fields_.begin() + position;
    deadFields_.push_back(std::move(*it));
    fields_.erase(it);
    markHeadersChanged();
    return OVMSG_OK;
}

int EntityImpl::removeHeader(const char* name) {
    if (!name) return OVMSG_ERR_INVALID_ARGUMENT;
    bool any = false;
    for (size_t i = fields_.size(); i-- > 0;)
        if (strcasecmp(fields_[i]->name().c_str(), name) == 0) {
            removeHeaderAt(static_cast<int>(i));
            any = true;
        }
    return any ? OVMSG_OK : OVMSG_ERR_NOT_FOUND;
}

std::string EntityImpl::encodedContent() const {
    if (!hasContent_) return std::string();
    if (content_.kind == Piece::Text) return content_.text;
    if (content_.kind == Piece::Source && buf_) return std::string(buf_->data + content_.begin, content_.end - content_.begin);
    if (content_.kind == Piece::Splice && buf_ && content_.fits(buf_->size)) {
        std::string out;
        out.reserve(content_.end - content_.begin + content_.text.size());
        out.append(buf_->data + content_.begin, content_.at - content_.begin);
        out += content_.text;
        out.append(buf_->data + content_.at, content_.end - content_.at);
        return out;
    }
    return std::string();
}

size_t EntityImpl::encodedSize() const {
    if (!hasContent_) return 0;
    if (content_.kind == Piece::Text) return content_.text.size();
    if (content_.kind == Piece::Source && buf_) return content_.end - content_.begin;
    if (content_.kind == Piece::Splice && buf_ && content_.fits(buf_->size))
        return content_.end - content_.begin + content_.text.size();
    return 0;
}

std::string EntityImpl::decodedContent() const {
    // Decoded straight from where the bytes are: no copy of a large part on the way.
    if (hasContent_ && content_.kind == Piece::Source && buf_) {
        return decodeContent(buf_->data + content_.begin, content_.end - content_.begin, transferEncoding());
    }
    std::string enc = encodedContent();
    return decodeContent(enc.data(), enc.size(), transferEncoding());
}

int EntityImpl::replaceDecodedContent(const std::string& decoded, Cte cte, bool explicitField) {
    if (removed_ || multipart_ || kind_ == 3) return OVMSG_ERR_NOT_ALLOWED;
    bool text = mediaType().compare(0, 5, "text/") == 0;
    Cte use = fitCte(decoded, cte, text);
    content_ = Piece::own(encodeContent(decoded, use, nl()));
    hasContent_ = true;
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
