// A leaf part's content with its transfer encoding undone, for the callers that look inside it
// (file-type detection, archive reading). Decoding for inspection is stricter than decoding for
// delivery: GMime's decoders pass over bytes that do not belong and would hand back something
// other than what the sender's program will see, so content that is damaged, in a transfer
// encoding we do not read, or a part kept whole because it nests too deep is reported with the
// reason instead of being guessed at. Nothing here changes the message.
#include "MimeModel.h"

#include <cstring>

using namespace ovmsg;

namespace {

// Why base64 content cannot be read faithfully, or "" when it can: a byte outside the alphabet
// (blanks and line breaks aside), text after the padding, or a length that leaves one lone
// character (six bits, not a byte).
std::string base64Fault(const char* data, size_t len) {
    size_t symbols = 0;
    bool padded = false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            padded = true;
            continue;
        }
        bool alphabet =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet) return "base64 content holds a byte that is not base64 at offset " + std::to_string(i);
        if (padded) return "base64 content goes on after its padding at offset " + std::to_string(i);
        ++symbols;
    }
    if (symbols % 4 == 1) return "base64 content is cut short";
    return std::string();
}

}  // namespace

int OvMsg_DecodePartContent(const OvMsgEntity* entity, std::string& out, std::string& reason) {
    out.clear();
    reason.clear();
    auto* e = dynamic_cast<const EntityImpl*>(entity);
    if (!e || e->removed()) {
        reason = "not a part of a message";
        return OVMSG_ERR_INVALID_ARGUMENT;
    }
    if (e->isMultipart() || !e->children().empty()) {
        reason = "a container of other parts";
        return OVMSG_ERR_NOT_ALLOWED;
    }
    if (e->_opaque) {
        reason = "parts nested too deep to read";
        return OVMSG_ERR_PARSE;
    }
    const Cte cte = e->transferEncoding();
    if (cte == Cte::Other) {
        HeaderFieldImpl* f = e->field("Content-Transfer-Encoding");
        reason = "transfer encoding '" + (f ? f->plainValue() : std::string()) + "' is not one we decode";
        return OVMSG_ERR_PARSE;
    }
    if (cte == Cte::Base64) {
        // Read where the bytes lie when they are the received ones: no copy of a large part.
        std::string copy;
        const char* data;
        size_t len;
        const Piece& c = e->_content;
        if (e->hasContent() && c.kind == Piece::Source && e->_buf && c.fits(e->_buf->size)) {
            data = e->_buf->data + c.begin;
            len = c.end - c.begin;
        } else {
            copy = e->encodedContent();
            data = copy.data();
            len = copy.size();
        }
        reason = base64Fault(data, len);
        if (!reason.empty()) return OVMSG_ERR_PARSE;
        out = decodeContent(data, len, cte);
        return OVMSG_OK;
    }
    out = e->decodedContent();
    return OVMSG_OK;
}
