#include "IcuConv.h"
#include "MimeModel.h"
#include "ResourceLocator.h"

#include <random>
#include <strings.h>

namespace ovmsg {

namespace {

std::mt19937_64& rng() {
    thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }());
    return gen;
}

std::string randomHex(size_t digits) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    while (s.size() < digits) {
        uint64_t v = rng()();
        for (int i = 0; i < 16 && s.size() < digits; ++i, v >>= 4) s.push_back(hex[v & 15]);
    }
    return s;
}

std::string topLevel(const std::string& mediaType) { return mediaType.substr(0, mediaType.find('/')); }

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

bool isContentField(const std::string& name) { return strncasecmp(name.c_str(), "Content-", 8) == 0; }

// Converts the line breaks of text written in `from` into `to`.
std::string convertNl(std::string bytes, const std::string& from, const std::string& to) {
    if (from == to) return bytes;
    return normaliseNewlines(bytes.data(), bytes.size(), to);
}

// Turns a single-part entity into multipart/mixed whose first part is the former content.
void toMultipart(EntityImpl* e) {
    MessageImpl* msg = e->msg_;
    size_t ctPos = e->fields_.size();
    for (size_t i = 0; i < e->fields_.size(); ++i)
        if (strcasecmp(e->fields_[i]->name().c_str(), "Content-Type") == 0) {
            ctPos = i;
            break;
        }
    // An enclosed message (message/rfc822 content) is a body too: it moves into the new first
    // part with its whole subtree.
    bool enclosed = !e->children_.empty();
    bool keepBody = enclosed || (e->hasContent_ && (!e->encodedContent().empty() || e->field("Content-Type")));
    EntityImpl* first = nullptr;
    if (keepBody) {
        first = msg->newEntity(enclosed ? 3 : 0);
        first->parent_ = e;
        first->buf_ = e->buf_;
        first->hasContent_ = e->hasContent_ || !enclosed;
        first->content_ = e->content_;
        if (enclosed) {
            first->children_ = e->children_;
            for (EntityImpl* child : first->children_) child->parent_ = first;
        }
    }
    // The fields that describe the content go with it.
    std::vector<std::unique_ptr<HeaderFieldImpl>> keep;
    size_t removedBefore = 0;
    for (size_t i = 0; i < e->fields_.size(); ++i) {
        auto& f = e->fields_[i];
        bool content = isContentField(f->name());
        if (content && !first) {
            Cte c = parseCte(f->plainValue().c_str());
            bool harmless = strcasecmp(f->name().c_str(), "Content-Transfer-Encoding") == 0 &&
                            (c == Cte::SevenBit || c == Cte::EightBit || c == Cte::Binary);
            if (harmless) content = false;
        }
        if (content) {
            if (i < ctPos) ++removedBefore;
            if (first) {
                f->owner_ = first;
                f->tail_.clear();
                first->fields_.push_back(std::move(f));
            } else {
                e->deadFields_.push_back(std::move(f));
            }
        } else {
            keep.push_back(std::move(f));
        }
    }
    e->fields_ = std::move(keep);
    e->multipart_ = true;
    if (e->kind_ == 0) e->kind_ = 1;
    e->hasContent_ = false;
    e->content_ = Piece();
    e->children_.clear();
    e->delims_.clear();
    e->closing_ = Piece();
    e->prologue_.clear();
    e->epilogue_.clear();
    e->hasCloseDelimiter_ = true;
    e->boundary_ = "=_fa_" + randomHex(28);
    if (first) e->children_.push_back(first);
    e->addHeader(static_cast<int>(ctPos - removedBefore), "Content-Type",
                 ("multipart/mixed; boundary=\"" + e->boundary_ + "\"").c_str(), nullptr);
    if (e->kind_ == 2 && !e->field("MIME-Version")) e->addHeader(-1, "MIME-Version", "1.0", nullptr);
    e->markBodyChanged();
}

int addChild(EntityImpl* e, EntityImpl* child, int position) {
    if (!e->multipart_) toMultipart(e);
    size_t at = (position < 0 || static_cast<size_t>(position) > e->children_.size()) ? e->children_.size()
                                                                                     : static_cast<size_t>(position);
    child->parent_ = e;
    if (!e->delims_.empty()) {
        if (at == 0 && !e->children_.empty()) {
            // The first delimiter carries the prologue: it stays in front.
            e->delims_.insert(e->delims_.begin() + 1, Piece());
        } else {
            e->delims_.insert(e->delims_.begin() + static_cast<std::ptrdiff_t>(at), Piece());
        }
    }
    e->children_.insert(e->children_.begin() + static_cast<std::ptrdiff_t>(at), child);
    e->firstLive_ = 0;
    // A new part must not contain the boundary line; pick another boundary if it does.
    std::string bytes = serialiseEntity(child);
    if (bytes.find("--" + e->boundary_) != std::string::npos) {
        if (!e->delims_.empty() || e->closing_.kind != Piece::None) return OVMSG_ERR_NOT_ALLOWED;
        e->boundary_ = "=_fa_" + randomHex(28);
        if (HeaderFieldImpl* ct = e->contentTypeField()) ct->setParameter("boundary", e->boundary_.c_str(), nullptr);
    }
    e->markBodyChanged();
    return OVMSG_OK;
}

EntityImpl* asEntity(OvMsgEntity* e) { return dynamic_cast<EntityImpl*>(e); }

}  // namespace

std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string makeBoundary(const std::vector<const std::string*>& texts) {
    for (;;) {
        std::string b = "=_fa_" + randomHex(28);
        bool clash = false;
        for (const std::string* t : texts)
            if (t && t->find(b) != std::string::npos) clash = true;
        if (!clash) return b;
    }
}

std::string makeUuid() {
    std::string h = randomHex(32);
    h[12] = '4';
    h[16] = "89ab"[h[16] % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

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

int EntityImpl::setContentBytes(const std::string& data, const char* contentType, const char* charset,
                                const char* transferEncoding) {
    if (removed_) return OVMSG_ERR_INVALID_ARGUMENT;
    if (!contentType || !*contentType) contentType = "text/plain";
    if (!validMediaType(contentType)) return OVMSG_ERR_INVALID_ARGUMENT;
    if (charset && *charset && !charsetKnown(charset)) return OVMSG_ERR_UNKNOWN_CHARSET;
    Cte wanted = Cte::SevenBit;
    if (transferEncoding && *transferEncoding) {
        wanted = parseCte(transferEncoding);
        if (wanted == Cte::Other) return OVMSG_ERR_INVALID_ARGUMENT;
    }

    // Whatever structure was here gives way to one leaf.
    for (EntityImpl* c : children_) msg_->retire(c);
    children_.clear();
    removedChildren_ = 0;
    firstLive_ = 0;
    delims_.clear();
    closing_ = Piece();
    multipart_ = false;
    opaque_ = false;
    if (kind_ == 1 || kind_ == 3) kind_ = 0;

    // The media type the caller asks for, unless the field already names a subtype of the same
    // top-level type (a text/html body set up before the content arrives stays text/html).
    std::string wantedType = lowerAscii(contentType);
    HeaderFieldImpl* ct = contentTypeField();
    StructuredValue sv;
    if (ct) {
        sv = parseStructured(ct->plainValue());
        std::string existing = ovmsg::mediaType(sv);
        if (existing.empty() || topLevel(existing) != topLevel(wantedType)) {
            sv.main = contentType;
            sv.params.clear();
        }
        removeParam(sv, "boundary");
    } else {
        sv.main = contentType;
    }
    if (charset && *charset) setParam(sv, "charset", charset, nullptr);
    std::string ctText = formatStructured(sv);
    if (ct)
        ct->replaceValue(foldPlain(ctText, 14, nl()));
    else if (!addHeader(-1, "Content-Type", ctText.c_str(), nullptr))
        return OVMSG_ERR_INTERNAL;

    hasContent_ = true;
    return replaceDecodedContent(data, wanted, transferEncoding && *transferEncoding);
}

int EntityImpl::SetContent(OvMsgResourceLocator* content, const char* contentType, const char* charset,
                           const char* transferEncoding) {
    if (removed_ || !content) return OVMSG_ERR_INVALID_ARGUMENT;
    if (content->length() && !content->data()) return OVMSG_ERR_INVALID_ARGUMENT;
    int rc = setContentBytes(std::string(content->data() ? content->data() : "", content->length()), contentType,
                             charset, transferEncoding);
    if (rc != OVMSG_OK) return rc;
    if (auto* own = dynamic_cast<ResourceLocatorImpl*>(content)) {
        if (!own->ownedByMessage) {
            own->ownedByMessage = true;
            msg_->ownedLocators_.emplace_back(own);
        }
    }
    return OVMSG_OK;
}

int EntityImpl::insertChildEntity(OvMsgEntity* entity, int position) {
    EntityImpl* src = asEntity(entity);
    if (removed_ || !src || src->removed_) return OVMSG_ERR_INVALID_ARGUMENT;
    if (src->kind_ == 2 || src->kind_ == 4) return attachMessage(src);
    if (kind_ == 3) return OVMSG_ERR_NOT_ALLOWED;
    std::string bytes = convertNl(serialiseEntity(src), src->nl(), nl());
    EntityImpl* child = parsePart(*msg_, bytes);
    if (!child) return OVMSG_ERR_PARSE;
    int rc = addChild(this, child, position);
    if (rc != OVMSG_OK) msg_->retire(child);
    return rc;
}

int EntityImpl::attachMessage(OvMsgEntity* message) {
    EntityImpl* src = asEntity(message);
    if (removed_ || !src || src->removed_) return OVMSG_ERR_INVALID_ARGUMENT;
    if (src->kind_ == 3 && !src->children_.empty()) src = src->children_.front();
    if (src->kind_ != 2 && src->kind_ != 4) return OVMSG_ERR_INVALID_ARGUMENT;
    if (kind_ == 3) return OVMSG_ERR_NOT_ALLOWED;
    std::string bytes;
    if (src->kind_ == 2)
        writeMessage(src->msg_, bytes);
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
    EntityImpl* child = parsePart(*msg_, part);
    if (!child) return OVMSG_ERR_PARSE;
    int rc = addChild(this, child, -1);
    if (rc != OVMSG_OK) msg_->retire(child);
    return rc;
}

int removeEntity(EntityImpl* e) {
    if (!e || e->removed_) return OVMSG_ERR_NOT_FOUND;
    if (e->kind_ == 2) return OVMSG_ERR_NOT_ALLOWED;
    // An enclosed message goes together with the message/rfc822 part that holds it.
    if (e->kind_ == 4) e = e->parent_;
    EntityImpl* p = e ? e->parent_ : nullptr;
    if (!p) return OVMSG_ERR_NOT_ALLOWED;
    if (e->msg_->inRemovalBatch()) {
        // Listed until the batch closes; gone for everything else now.
        if (p->removedChildren_++ == 0) e->msg_->pendingParents_.push_back(p);
        e->msg_->retire(e);
        p->markBodyChanged();
        if (p->liveChildren() != 0) return OVMSG_OK;
        if (p->kind_ == 1 || p->kind_ == 0) return removeEntity(p);
        if (p->multipart_) return p->setContentBytes(std::string(), "text/plain", nullptr, nullptr);
        return OVMSG_OK;
    }
    size_t idx = e->positionInParent();
    if (idx == std::string::npos) return OVMSG_ERR_INTERNAL;
    if (!p->delims_.empty() && idx < p->delims_.size()) {
        if (idx == 0 && p->delims_.size() > 1) p->delims_[1] = p->delims_[0];  // keep the prologue
        p->delims_.erase(p->delims_.begin() + static_cast<std::ptrdiff_t>(idx));
    }
    p->children_.erase(p->children_.begin() + static_cast<std::ptrdiff_t>(idx));
    e->msg_->retire(e);
    p->markBodyChanged();
    if (!p->children_.empty()) return OVMSG_OK;
    if (p->kind_ == 1 || p->kind_ == 0) return removeEntity(p);
    if (p->multipart_) {
        // A message whose every part went keeps an empty text body: a multipart needs parts.
        return p->setContentBytes(std::string(), "text/plain", nullptr, nullptr);
    }
    return OVMSG_OK;
}

}  // namespace ovmsg

namespace ovmsg {

void compactChildren(EntityImpl* p) {
    std::vector<EntityImpl*>& children = p->children_;
    std::vector<Piece>& delims = p->delims_;
    // Delimiters are listed for the first `listed` children; each kept child among those keeps
    // its own, except that the first kept one takes the first delimiter (it carries the
    // prologue) when parts before it went, as removing the leading parts one by one hands it on.
    const size_t listed = delims.size();
    size_t kept = 0, keptDelims = 0;
    for (size_t i = 0; i < children.size(); ++i) {
        if (children[i]->removed_) continue;
        if (i < listed) {
            if (!(keptDelims == 0 && i > 0) && keptDelims != i) delims[keptDelims] = std::move(delims[i]);
            ++keptDelims;
        }
        children[kept] = children[i];
        children[kept]->siblingIndex_ = kept;
        ++kept;
    }
    children.resize(kept);
    delims.resize(keptDelims);
    p->removedChildren_ = 0;
    p->firstLive_ = 0;
}

}  // namespace ovmsg
