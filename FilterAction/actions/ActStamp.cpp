#include "ActStamp.h"

#include <list>
#include <memory>
#include <string>

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "OvMsg.h"
#include "msgu.h"
#include "uiStampArea.h"

namespace {

// Content types (subtype names) whose presence anywhere in the message keeps the stamp out,
// unless the record asks for protected mail to be stamped too. Ends at the first empty entry.
// TNEF goes by both its old and its registered name.
const char kSkipContentTypes[][32] = {"ms-tnef", "vnd.ms-tnef", ""};

// signedTnefMode value that stamps signed, encrypted and TNEF-carrying mail as well.
const unsigned kStampProtectedMail = 2;

// How deep the message library looks for body text: the deepest multipart nesting it searches.
const int kBodySearchDepth = 20;

// In a stored stamp the byte 0x03 stands for a line break.
const char kStoredLineBreak = '\x03';

struct LocatorDeleter {
    void operator()(OvMsgResourceLocator* locator) const { OvMsg_DeleteResourceLocator(locator); }
};

// True when the message carries a part that keeps stamps out, or is signed or encrypted.
bool isProtected(OvMsgMailMessage* msg) {
    for (const auto& name : kSkipContentTypes) {
        if (name[0] == '\0') break;
        std::list<OvMsgEntity*> found;
        if (!msgu::findContentType(msg, name, found, true)) {
            ActionUtils::L1("Failed to gather content type ('%s') information.", name);
            continue;
        }
        if (!found.empty()) return true;
    }
    return msg->isSigned() || msg->isEncrypted();
}

std::string destinationCharset(OvMsgMailMessage* msg) {
    std::string name;
    if (ActionUtils::getUseMailCharsetFlag()) {
        const char* mailCharset = msgu::getCharset(msg);
        if (mailCharset != nullptr) name = mailCharset;
    }
    if (name.empty() && ActionUtils::getDefaultDstCharset() != nullptr) name = ActionUtils::getDefaultDstCharset();
    return name;
}

// Inserts one stamp record. The record is only read: its text is copied before the line
// breaks are put in, so one record may serve several messages at once.
bool insertRecord(ActStamp& action, OvMsgMailMessage* msg, KOLM::TokenMap<ScanToken>& tokens,
                  const uiStampArea& record) {
    std::string text = record.stampText;
    for (size_t at = text.find(kStoredLineBreak); at != std::string::npos; at = text.find(kStoredLineBreak, at + 2))
        text.replace(at, 1, "\r\n");
    const int placement = record.placement == 1 ? 1 : 2;

    if (record.signedTnefMode != kStampProtectedMail && isProtected(msg)) return true;

    const std::string dstCharset = destinationCharset(msg);
    std::string stamp;
    ActionUtils::replaceTokens(tokens, text, *msg, stamp);
    if (!dstCharset.empty()) action.modifyIfHasLimitLine(stamp, dstCharset.c_str());
    const unsigned long length = stamp.size();
    if (length == 0) return true;

    std::unique_ptr<OvMsgResourceLocator, LocatorDeleter> resource(
        OvMsg_CreateResourceLocator(stamp.data(), 1, length, length, 1));
    if (!resource) {
        ActionUtils::L1("Failed to create in-memory resource locator (length %u bytes) for disclaimer insertion.",
                        static_cast<unsigned>(length));
        return false;
    }
    const int error = msg->insertStamp(placement, resource.get(), kBodySearchDepth, "utf-8",
                                       dstCharset.empty() ? nullptr : dstCharset.c_str());
    if (error == 0) return true;
    if (error == OVMSG_ERR_PARSE) {
        // Mail the message library could not read whole is delivered as it came: a stamp
        // rewritten into it would lose or repeat what it could not place.
        ActionUtils::L2("Stamp not inserted: the message is malformed and is left as it came. Error: %s (%u), dst charset: %s",
                        OVMSGERR::I2A(error), static_cast<unsigned>(error), dstCharset.c_str());
        return true;
    }
    const unsigned modifyProtected = record.signedTnefMode == 1 ? 0 : 1;
    if (ActStamp::ignoreInsertError()) {
        ActionUtils::L2("Stamp insertion failure is ignored. Error: %s (%u), modify signed/tnef: %u, dst charset: %s",
                        OVMSGERR::I2A(error), static_cast<unsigned>(error), modifyProtected, dstCharset.c_str());
        return true;
    }
    ActionUtils::L1("Failed to insert stamp into message. Error: %s (%u), modify signed/tnef: %u, dst charset: %s",
                    OVMSGERR::I2A(error), static_cast<unsigned>(error), modifyProtected, dstCharset.c_str());
    return false;
}

}  // namespace

ActStamp::~ActStamp() = default;

bool ActStamp::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* /*original*/, bool& /*msgConsumed*/,
                          KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& /*adapter*/,
                          const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        const std::vector<unsigned>& ids = namedObjectIds();
        if (ids.empty()) return false;
        // Only the first stamp of the list is inserted.
        const KolmNamedObj* found = resolveNamedObject(ids.front(), NAOBJ_STAMP, namedObjects);
        if (found == nullptr) return false;
        const auto* record = dynamic_cast<const uiStampArea*>(found);
        if (record == nullptr) {
            ActionUtils::L1("Incorrect name object type reference. type=%u", static_cast<unsigned>(found->getType()));
            return false;
        }
        if (msg == nullptr) return false;
        return insertRecord(*this, msg, tokens, *record);
    });
}

bool ActStamp::takeAction(OvMsgMailMessage* msg, KOLM::TokenMap<ScanToken>& tokens, uiStampArea* record) {
    return guardTakeAction(getType(), [&]() -> bool {
        if (msg == nullptr || record == nullptr) return false;
        return insertRecord(*this, msg, tokens, *record);
    });
}
