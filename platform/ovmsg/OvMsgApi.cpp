/*
 * Offers C-style entry points over MessageImpl and ResourceLocatorImpl: creation and deletion,
 * parsing with an envelope, writing, charset conversion into a caller's buffer, and a flat listing
 * of a message's parts. Both parse calls share parseWithEnvelope and differ only in copying or
 * borrowing the input bytes. Each call that takes a message checks by dynamic_cast that it is a
 * MessageImpl and does nothing on any other type. The listing walks the entity tree recursively
 * and gives each part a dotted, 1-based path.
 */
#include "IcuConv.h"
#include "MimeModel.h"

#include <cstdlib>
#include <cstring>

using namespace ovmsg;

// flags is ignored; a new message starts with one root entity of kind 2 and CRLF line ends.
OvMsgMailMessage* OvMsg_CreateMailMessage(int /*flags*/) {
    auto msg = std::make_unique<MessageImpl>();
    msg->_root = msg->newEntity(2);
    msg->_nl = "\r\n";
    return msg.release();
}

void OvMsg_DeleteMailMessage(OvMsgMailMessage* msg) { delete msg; }

// Null content is accepted only with a zero length and then stands for an empty string; inMemory
// and size are ignored.
OvMsgResourceLocator* OvMsg_CreateResourceLocator(const void* content, int /*inMemory*/, unsigned long length,
                                                  unsigned long /*size*/, int isStamp) {
    if (!content && length) return nullptr;
    return new ResourceLocatorImpl(static_cast<const char*>(content ? content : ""), length, isStamp != 0);
}

void OvMsg_DeleteResourceLocator(OvMsgResourceLocator* locator) {
    auto* own = dynamic_cast<ResourceLocatorImpl*>(locator);
    // Any other locator, including one of a different type, is deleted here.
    if (own && own->ownedByMessage) return;  // the message that accepted it releases it
    delete locator;
}

void OvMsg_DeleteSessionInfo(OvMsgMailSessionInfo* /*session*/) {
    // Session information always belongs to its message and goes with it.
}

// The pointer goes to free, so it must come from the C allocator.
void OvMsg_FreeHeaderValue(const char* value) { free(const_cast<char*>(value)); }

// On entry *capacity is the room in dst, counting the terminator. On success it becomes the length
// without it, and on any failure it is 0. For example, a 5-byte result needs room 6, and with room
// 5 the call returns OVMSG_ERR_BUFFER_TOO_SMALL. The input ends at its first NUL, and a
// substitution of 0 means '?'.
int OvMsg_CharsetConverterString(const char* src, const char* srcCharset, char* dst, const char* dstCharset,
                                 unsigned long* capacity, int mode, char substitution) {
    if (!capacity) return OVMSG_ERR_INVALID_ARGUMENT;
    unsigned long room = *capacity;
    *capacity = 0;
    if (!dst || room == 0) return OVMSG_ERR_INVALID_ARGUMENT;
    // dst is emptied before the other checks, so a caller that gets an error still holds a
    // terminated string.
    dst[0] = '\0';
    if (!src || !srcCharset || !dstCharset) return OVMSG_ERR_INVALID_ARGUMENT;
    std::string out;
    int rc = convert(src, strlen(src), srcCharset, dstCharset, out, mode == 1, substitution ? substitution : '?');
    if (rc != OVMSG_OK) return rc;
    if (out.size() + 1 > room) return OVMSG_ERR_BUFFER_TOO_SMALL;
    memcpy(dst, out.data(), out.size());
    dst[out.size()] = '\0';
    *capacity = out.size();
    return OVMSG_OK;
}

namespace {

// error may be null. On any failure the unique_ptr frees the half-built message, and the call
// returns null. The sender is set only when given, and the recipients are always passed on.
OvMsgMailMessage* parseWithEnvelope(const char* data, size_t length, const char* sender,
                                    const std::vector<std::string>& recipients, int* error, bool inPlace) {
    if (error) *error = OVMSG_OK;
    if (!data && length) {
        if (error) *error = OVMSG_ERR_INVALID_ARGUMENT;
        return nullptr;
    }
    std::unique_ptr<MessageImpl> msg =
        inPlace ? parseMessageInPlace(data ? data : "", length) : parseMessage(data ? data : "", length);
    if (sender) {
        int rc = msg->_session.setSender(sender);
        if (rc != OVMSG_OK) {
            if (error) *error = rc;
            return nullptr;
        }
    }
    if (!msg->_session.setRecipients(recipients, false)) {
        if (error) *error = OVMSG_ERR_INVALID_ARGUMENT;
        return nullptr;
    }
    return msg.release();
}

}  // namespace

OvMsgMailMessage* OvMsg_ParseMailMessage(const char* data, size_t length, const char* sender,
                                         const std::vector<std::string>& recipients, int* error) {
    return parseWithEnvelope(data, length, sender, recipients, error, false);
}

OvMsgMailMessage* OvMsg_ParseMailMessageInPlace(const char* data, size_t length, const char* sender,
                                                const std::vector<std::string>& recipients, int* error) {
    return parseWithEnvelope(data, length, sender, recipients, error, true);
}

int OvMsg_WriteMailMessage(const OvMsgMailMessage* msg, std::string& out) {
    auto* m = dynamic_cast<const MessageImpl*>(msg);
    if (!m) return OVMSG_ERR_INVALID_ARGUMENT;
    writeMessage(m, out);
    return OVMSG_OK;
}

int OvMsg_WriteMailMessageTo(const OvMsgMailMessage* msg, OvMsgByteSink& sink) {
    auto* m = dynamic_cast<const MessageImpl*>(msg);
    if (!m) return OVMSG_ERR_INVALID_ARGUMENT;
    return writeMessage(m, sink);
}

namespace {

void addInfo(EntityImpl* e, const std::string& path, std::vector<OvMsgPartInfo>& out) {
    OvMsgPartInfo info;
    info.path = path;
    info.contentType = e->mediaType();
    info.charset = e->charset();
    info.hasFileName = e->fileName(info.fileName);
    // Leaves, which are neither multipart nor have children, report encodedSize; every other
    // entity reports serialisedSize.
    info.size = (!e->_multipart && e->_children.empty()) ? e->encodedSize() : serialisedSize(e);
    info.entity = e;
    out.push_back(std::move(info));
}

void listMessage(EntityImpl* root, const std::string& prefix, std::vector<OvMsgPartInfo>& out);

// Children of a multipart get path plus ".n", counted from 1. An embedded message with a child
// hands its root to listMessage under the same path, so its parts are numbered beneath it.
void listPart(EntityImpl* e, const std::string& path, std::vector<OvMsgPartInfo>& out) {
    addInfo(e, path, out);
    if (e->_multipart) {
        for (size_t i = 0; i < e->_children.size(); ++i) listPart(e->_children[i], path + "." + std::to_string(i + 1), out);
    } else if (e->_kind == 3 && !e->_children.empty()) {
        listMessage(e->_children.front(), path, out);
    }
}

// A root that is not multipart is listed alone as "1", or as prefix plus ".1". A multipart root is
// not listed itself. For example, a multipart message whose second part is an attached
// multipart/alternative message lists "1", "2", "2.1" and "2.2".
void listMessage(EntityImpl* root, const std::string& prefix, std::vector<OvMsgPartInfo>& out) {
    auto join = [&](size_t n) { return prefix.empty() ? std::to_string(n) : prefix + "." + std::to_string(n); };
    if (!root->_multipart) {
        addInfo(root, join(1), out);
        return;
    }
    for (size_t i = 0; i < root->_children.size(); ++i) listPart(root->_children[i], join(i + 1), out);
}

}  // namespace

std::vector<OvMsgPartInfo> OvMsg_ListParts(const OvMsgMailMessage* msg) {
    std::vector<OvMsgPartInfo> out;
    auto* m = dynamic_cast<const MessageImpl*>(msg);
    // Returns an empty list for a foreign message type or a message without a root.
    if (!m || !m->root()) return out;
    listMessage(m->root(), std::string(), out);
    return out;
}
