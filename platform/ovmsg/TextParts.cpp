// The readable text of a message's text parts (OvMsg_TextParts in OvMsg.h). A part whose bytes
// are damaged still gives what can be read of it: rules look at text, and a character that
// cannot be converted must not hide the rest.
#include "IcuConv.h"
#include "MimeModel.h"

using namespace ovmsg;

namespace {

std::string toUtf8(const std::string& bytes, const std::string& charset) {
    if (!charset.empty() && !sameName(charset.c_str(), "utf-8") && !sameName(charset.c_str(), "us-ascii")) {
        std::string out;
        if (convert(bytes.data(), bytes.size(), charset.c_str(), "utf-8", out, true) == OVMSG_OK) return out;
    }
    if (isValidUtf8(bytes.data(), bytes.size())) return bytes;
    return latin1ToUtf8(bytes.data(), bytes.size());
}

}  // namespace

std::vector<OvMsgTextPart> OvMsg_TextParts(const OvMsgMailMessage* msg) {
    std::vector<OvMsgTextPart> out;
    for (const auto& p : OvMsg_ListParts(msg)) {
        const bool plain = p.contentType == "text/plain", html = p.contentType == "text/html";
        if ((!plain && !html) || p.hasFileName) continue;
        auto* e = dynamic_cast<const EntityImpl*>(p.entity);
        if (e == nullptr || e->_multipart || !e->_children.empty()) continue;
        OvMsgTextPart part;
        part.path = p.path;
        part.html = html;
        part.text = toUtf8(e->decodedContent(), p.charset);
        out.push_back(std::move(part));
    }
    return out;
}
