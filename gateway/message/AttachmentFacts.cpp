// Attachment facts (AttachmentFacts.h): the part list and decoded names come from the message
// library, the decoding from OvMsg_DecodePartContent, the detected type from libmagic.
#include "AttachmentFacts.h"

#include <algorithm>

#include "ArchiveInspector.h"

namespace gw {
namespace {

bool isText(const std::string& type) { return type.compare(0, 5, "text/") == 0; }

// Whether the first KiB holds only what text holds: no NUL or other control byte but tab, line
// ends, form feed and the escape ISO-2022 mail uses. Every program and archive format has
// control bytes in its header.
bool readsAsText(const std::string& content) {
    const size_t n = std::min<size_t>(content.size(), 1024);
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(content[i]);
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1B) || b == 0x7F) return false;
    }
    return true;
}

}  // namespace

std::vector<PartFacts> attachmentFacts(const OvMsgMailMessage* msg, FileTypeDetector* detector,
                                       const AttachmentFactsOptions& options) {
    std::vector<PartFacts> out;
    if (msg == nullptr) return out;
    std::string content, reason;
    for (OvMsgPartInfo& info : OvMsg_ListParts(msg)) {
        if (info.entity == nullptr) continue;
        const int rc = OvMsg_DecodePartContent(info.entity, content, reason);
        if (rc == OVMSG_ERR_NOT_ALLOWED || rc == OVMSG_ERR_INVALID_ARGUMENT) continue;  // a container
        PartFacts f;
        f.path = std::move(info.path);
        f.entity = info.entity;
        f.declaredType = std::move(info.contentType);
        f.hasName = info.hasFileName;
        if (f.hasName) f.name = readAttachmentName(info.fileName);
        f.disposition = info.entity->attachmentNameInfo().disposition;
        f.attachment = f.hasName || f.disposition == "attachment" || !isText(f.declaredType);
        if (rc != OVMSG_OK) {
            f.unscannable = true;
            f.unscannableReason = reason;
            f.decodedSize = info.size;
        } else {
            f.decodedSize = content.size();
            const bool textBody = !f.attachment && readsAsText(content);
            if (options.detectTypes && detector != nullptr && (options.typeTextBodies || !textBody)) {
                Status typed = detector->detect(content.data(), content.size(), f.detected, options.describeTypes);
                if (!typed.ok()) {
                    f.unscannable = true;
                    f.unscannableReason = typed.text();
                }
            }
            if (options.keepContent || (options.keepArchives && looksLikeArchive(content))) f.content.swap(content);
        }
        out.push_back(std::move(f));
    }
    return out;
}

size_t attachmentCount(const std::vector<PartFacts>& parts) {
    size_t n = 0;
    for (const PartFacts& p : parts)
        if (p.attachment) ++n;
    return n;
}

}  // namespace gw
