// Header, envelope and tree utilities over the message model.
#include "msgu.h"

#include "IcuConv.h"
#include "MimeModel.h"
#include "Rfc2047.h"

#include <cstring>
#include <strings.h>

using namespace ovmsg;

namespace {

// Null for a null message or one that is not a MessageImpl; every function below then returns its
// failure value.
MessageImpl* impl(OvMsgMailMessage* msg) { return dynamic_cast<MessageImpl*>(msg); }

// A part with a file name counts as an attachment even when its disposition is inline.
bool isAttachmentLike(const EntityImpl* e) {
    std::string name;
    return e->dispositionType() == "attachment" || e->fileName(name);
}

// The entities that make up the message text: the root, and below it the first part of each
// multipart (every alternative of multipart/alternative) while it is text or a multipart
// and not an attachment.
void collectBody(const EntityImpl* e, std::vector<const EntityImpl*>& out) {
    // A leaf adds nothing; callers put the root in the list themselves.
    if (!e->_multipart) return;
    bool alternative = e->mediaType() == "multipart/alternative";
    // Children removed in an open removal batch are still listed: they are not counted.
    if (!alternative) {
        // Outside multipart/alternative only the first live child is followed. Example:
        // multipart/mixed of text/plain and application/pdf yields just text/plain.
        const EntityImpl* c = e->firstLiveChild();
        if (c == nullptr) return;
        std::string t = c->mediaType();
        // The walk stops at an attachment or a non-text leaf. Example: an image/png first child
        // ends the body there.
        if (isAttachmentLike(c) || (t.compare(0, 5, "text/") != 0 && !c->_multipart)) return;
        out.push_back(c);
        collectBody(c, out);
        return;
    }
    // Alternatives are read from _children directly, so removed children are skipped here by hand.
    for (size_t i = 0; i < e->_children.size(); ++i) {
        const EntityImpl* c = e->_children[i];
        if (c->_removed) continue;
        std::string t = c->mediaType();
        if (isAttachmentLike(c) || (t.compare(0, 5, "text/") != 0 && !c->_multipart)) continue;
        out.push_back(c);
        collectBody(c, out);
    }
}

}  // namespace

OvMsgEntity* msgu::getRootEntity(OvMsgMailMessage* msg) { return msg ? msg->rootEntity() : nullptr; }

const char* msgu::getHeader(OvMsgEntity* entity, const char* name, std::string& buffer) {
    if (!entity || !name) return nullptr;
    // Only the first header of that name is read.
    OvMsgHeaderField* f = entity->findHeader(name, 1);
    if (!f) return nullptr;
    const char* cs = nullptr;
    const char* v = f->value(&cs);
    // The value is copied into the caller's buffer; the returned pointer is valid while that
    // buffer is unchanged. A null value gives an empty string.
    buffer = v ? v : "";
    return buffer.c_str();
}

bool msgu::setHeader(OvMsgEntity* entity, const char* name, const char* value, const char* charset) {
    if (!entity || !name || !*name || !value) return false;
    // An existing header is changed in place; otherwise a new one is added at position -1.
    if (OvMsgHeaderField* f = entity->findHeader(name, 1)) return f->setValue(value, charset) == OVMSG_OK;
    return entity->addHeader(-1, name, value, charset) != 0;
}

bool msgu::setRcpt(OvMsgMailMessage* msg, const char* list, bool append) {
    MessageImpl* m = impl(msg);
    if (!m || !list) return false;
    const std::vector<std::string> entries = ovmsg::envelopeEntries(list);
    // A list that yields no entries fails without touching the recipients.
    if (entries.empty()) return false;
    return m->_session.setRecipients(entries, append);
}

const char* msgu::getCharset(OvMsgMailMessage* msg) {
    MessageImpl* m = impl(msg);
    if (!m || !m->root()) return nullptr;
    std::vector<const EntityImpl*> body{m->root()};
    collectBody(m->root(), body);
    // The root comes first, so a single-part text message gives its own charset. The name is
    // interned, so the pointer lives as long as the message.
    for (const EntityImpl* e : body) {
        if (e->_multipart) continue;
        std::string cs = e->charset();
        if (!cs.empty() && e->mediaType().compare(0, 5, "text/") == 0) {
            return m->intern(cs);
        }
    }
    return nullptr;
}

void msgu::getHeaders(OvMsgMailMessage* msg, std::string& out) {
    out.clear();
    MessageImpl* m = impl(msg);
    if (!m || !m->root()) return;
    for (const auto& f : m->root()->fields()) {
        out += f->raw();
        // A field whose raw text does not end in a newline gets the message's newline, so each
        // field ends its own line.
        if (out.empty() || out.back() != '\n') out += m->nl();
    }
}

bool msgu::getSubject(OvMsgMailMessage* msg, const char* localCharset, const char* mailCharset, std::string& out) {
    out.clear();
    MessageImpl* m = impl(msg);
    if (!m || !m->root()) return false;
    HeaderFieldImpl* f = m->root()->field("Subject");
    if (!f) return false;
    // A mail charset of one blank stands for "the message names none".
    const char* mail = (mailCharset && *mailCharset && strcmp(mailCharset, " ") != 0) ? mailCharset : nullptr;
    out = decodeToUtf8(f->plainValue(), mail ? mail : localCharset, mail ? localCharset : nullptr);
    return true;
}

const char* msgu::getXMailId(OvMsgMailMessage* msg) {
    MessageImpl* m = impl(msg);
    if (!m || !m->root()) return nullptr;
    HeaderFieldImpl* f = m->root()->field("X-Mail-ID");
    if (!f) return nullptr;
    // Interned, so the pointer lives as long as the message.
    return m->intern(f->plainValue());
}

const char* msgu::genRfc2047(const char* text, const char* charset, int& error) {
    error = OVMSG_OK;
    if (!text || !charset || !*charset) {
        error = OVMSG_ERR_INVALID_ARGUMENT;
        return nullptr;
    }
    if (!charsetKnown(charset)) {
        error = OVMSG_ERR_UNKNOWN_CHARSET;
        return nullptr;
    }
    size_t len = strlen(text);
    // Printable text without line breaks or "=?" needs no encoding; a plain strdup copy comes
    // back, which the caller frees.
    if (isPlainPrintable(text, len) && !strpbrk(text, "\r\n") && !strstr(text, "=?")) return strdup(text);
    // Texts of this library are UTF-8: they are written in the charset asked for when it can
    // hold them, else in UTF-8. A text that is not UTF-8 is taken to be in that charset.
    std::string bytes(text, len);
    std::string cs = charset;
    // Example: UTF-8 "é" asked for as iso-8859-1 is converted and encoded as iso-8859-1. A text
    // the charset cannot hold keeps its UTF-8 bytes and is labelled utf-8.
    if (isValidUtf8(text, len) && !sameName(charset, "utf-8")) {
        std::string conv;
        if (ovmsg::convert(text, len, "utf-8", charset, conv, false) == OVMSG_OK) {
            bytes = conv;
        } else {
            cs = "utf-8";
        }
    }
    std::string words;
    int rc = encodeWords(bytes, cs.c_str(), 0, std::string(), words);
    if (rc != OVMSG_OK) {
        error = rc;
        return nullptr;
    }
    char* out = strdup(words.c_str());
    // Only strdup failing sets this; `out` is then null.
    if (!out) error = OVMSG_ERR_NO_MEMORY;
    return out;
}

bool msgu::conv(const char* text, const char* from, const char* to, std::string& out, int& error, bool substitute) {
    out.clear();
    if (!text || !from || !to) {
        error = OVMSG_ERR_INVALID_ARGUMENT;
        return false;
    }
    // `error` carries convert's own code, whether or not it succeeded.
    error = ovmsg::convert(text, strlen(text), from, to, out, substitute);
    return error == OVMSG_OK;
}

const char* msgu::conv(const char* text, const char* from, const char* to, char* buffer, unsigned long& length,
                       int& error, bool substitute) {
    if (!text || !from || !to) {
        error = OVMSG_ERR_INVALID_ARGUMENT;
        length = 0;
        return nullptr;
    }
    size_t len = strlen(text);
    // The same known charset on both sides returns the input pointer itself, with its strlen as
    // the length.
    if (sameName(from, to) && charsetKnown(from)) {
        error = OVMSG_OK;
        length = len;
        return text;
    }
    std::string out;
    error = ovmsg::convert(text, len, from, to, out, substitute);
    if (error != OVMSG_OK) {
        length = 0;
        return nullptr;
    }
    // On entry `length` is the buffer's size, terminator included. Example: a size of 10 holds a
    // 9-byte result; a 10-byte result goes to malloc.
    if (buffer && out.size() + 1 <= length) {
        memcpy(buffer, out.data(), out.size());
        buffer[out.size()] = '\0';
        length = out.size();
        return buffer;
    }
    // The caller owns this copy and must free it; comparing the result with `buffer` and `text`
    // tells which case came back.
    char* mem = static_cast<char*>(malloc(out.size() + 1));
    if (!mem) {
        error = OVMSG_ERR_NO_MEMORY;
        length = 0;
        return nullptr;
    }
    memcpy(mem, out.data(), out.size());
    mem[out.size()] = '\0';
    length = out.size();
    return mem;
}

bool msgu::findContentType(OvMsgMailMessage* msg, const char* contentType, std::list<OvMsgEntity*>& out,
                           bool subtypeOnly) {
    MessageImpl* m = impl(msg);
    if (!m || !contentType || !m->root()) return false;
    std::string want = lowerAscii(contentType);
    // With a slash the whole type must match; without one, the type or, with subtypeOnly, the
    // subtype. Example: "html" with subtypeOnly matches text/html.
    bool whole = want.find('/') != std::string::npos;
    for (OvMsgEntity* e = m->root(); e; e = e->nextEntity()) {
        std::string t = static_cast<EntityImpl*>(e)->mediaType();
        size_t slash = t.find('/');
        std::string type = t.substr(0, slash), sub = slash == std::string::npos ? std::string() : t.substr(slash + 1);
        bool match = whole ? t == want : (subtypeOnly ? sub == want : type == want);
        if (match) out.push_back(e);
    }
    // Matches are appended to `out`, which is not cleared; no match still returns true.
    return true;
}

bool msgu::existEntity(OvMsgMailMessage* msg, OvMsgEntity* entity) {
    MessageImpl* m = impl(msg);
    return m && entity && m->owns(entity);
}

bool msgu::isBody(OvMsgMailMessage* msg, OvMsgEntity* entity) {
    MessageImpl* m = impl(msg);
    if (!m || !entity || !m->owns(entity)) return false;
    // Body membership uses the same walk as getCharset, so the root always counts.
    std::vector<const EntityImpl*> body{m->root()};
    collectBody(m->root(), body);
    for (const EntityImpl* e : body)
        if (e == entity) return true;
    return false;
}

void msgu::beginRemovals(OvMsgMailMessage* msg) {
    if (MessageImpl* m = impl(msg)) m->beginRemovals();
}

void msgu::endRemovals(OvMsgMailMessage* msg) {
    if (MessageImpl* m = impl(msg)) m->endRemovals();
}

OvMsgEntity* msgu::parentEntity(OvMsgMailMessage* msg, OvMsgEntity* entity) {
    MessageImpl* m = impl(msg);
    if (!m || !entity || !m->owns(entity)) return nullptr;
    return static_cast<EntityImpl*>(entity)->parent();
}

bool msgu::removeEntityAndDummyParent(OvMsgEntity* entity, const char* /*reserved*/) {
    auto* e = dynamic_cast<EntityImpl*>(entity);
    // An entity already removed is refused; the second argument is ignored.
    if (!e || e->removed()) return false;
    return removeEntity(e) == OVMSG_OK;
}
