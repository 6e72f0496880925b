// Attachment deletion: removes the MIME entities the scanner marked, or every attachment and
// attached message, from the message under processing. The body is never removed, and neither
// is the signature of a signed message when every attachment goes. A whole-mail
// scan that found a virus deletes the whole message through the host instead; a marked root
// entity with a virus name has its content replaced by one blank.
//
// The scanner names entities by handle (the entity object's address, at pointer width). A
// handle is only compared until the message library has confirmed that it is one of this
// message's entities; a stale or forged handle is passed over. Removals already done stay done
// when a later one fails; the action then fails.
//
// The scanner's "delete all attachments of this message" flag applies to that message only:
// the action object is shared by every message of its rule, possibly at once, and is never
// changed by one.
#include "ActDeleteAttachment.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "MarkedEntityList.h"
#include "OvMsg.h"
#include "OvResbundle.h"
#include "msgu.h"

namespace {

const ScanToken kTokenMarkedEntities = 0;
const ScanToken kTokenMarkedEntitiesAlt = 1;
const ScanToken kTokenWholeMailScan = 7;
const ScanToken kTokenDeleteAll = 8;
const ScanToken kTokenUseAltList = 11;
const ScanToken kTokenVirusName = 42;
const ScanToken kTokenVirusAction = 43;

// entityKind values of an attached message: its message/rfc822 part, and its own root.
const int kKindAttachedMessagePart = 3;
const int kKindAttachedMessageRoot = 4;

const char kDeleteAllDefault[] = "Delete all attachments";

using Target = MarkedEntity;

bool flagSet(const char* value) { return value != nullptr && value[0] == '1'; }

// The media type or disposition of a header value, without parameters or blanks.
bool mainValueIs(OvMsgEntity* entity, const char* header, const char* wanted) {
    OvMsgHeaderField* field = entity->findHeader(header, 1);
    if (field == nullptr) return false;
    const char* value = field->value(nullptr);
    if (value == nullptr) return false;
    std::string v(value);
    v = v.substr(0, v.find(';'));
    size_t b = v.find_first_not_of(" \t\r\n");
    size_t e = v.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    return strcasecmp(v.substr(b, e - b + 1).c_str(), wanted) == 0;
}

bool isAttachedMessage(OvMsgEntity* entity) {
    int kind = entity->entityKind();
    return kind == kKindAttachedMessagePart || kind == kKindAttachedMessageRoot ||
           mainValueIs(entity, "Content-Type", "message/rfc822");
}

bool isAttachment(OvMsgEntity* entity, const OvMsgAttachmentNameInfo& info) {
    return info.hasName != 0 || mainValueIs(entity, "Content-Disposition", "attachment");
}

// The signature of a multipart/signed (S/MIME's smime.p7s, OpenPGP's signature.asc) is part of
// the signing, not an attachment, however it is named: without it the message is a one-part
// multipart/signed that no reader accepts.
bool isSignatureOfSignedPart(OvMsgMailMessage* msg, OvMsgEntity* entity, const OvMsgAttachmentNameInfo& info) {
    static const char* const kSignatureTypes[] = {"application/pkcs7-signature", "application/x-pkcs7-signature",
                                                  "application/pgp-signature"};
    bool signature = false;
    for (const char* type : kSignatureTypes) signature = signature || strcasecmp(info.contentType.c_str(), type) == 0;
    if (!signature) return false;
    OvMsgEntity* parent = msgu::parentEntity(msg, entity);
    return parent != nullptr && mainValueIs(parent, "Content-Type", "multipart/signed");
}

std::string deleteAllText() {
    std::string text;
    KOLM::OvCachedResbundle bundle("IDG_VIRUS_FILTER");
    if (!bundle.getString("IDS_VACTION_DELETE_ALL", text)) text.clear();
    return text.empty() ? std::string(kDeleteAllDefault) : text;
}

// What a removed entity was, for the log: its type and file name, control bytes made visible.
std::string describe(const OvMsgAttachmentNameInfo& info) {
    std::string out = info.contentType;
    if (info.hasName) out += " '" + info.fileName + "'";
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

struct LocatorDeleter {
    void operator()(OvMsgResourceLocator* locator) const { OvMsg_DeleteResourceLocator(locator); }
};

// Removals of one action run as one batch: each part's list is rewritten once at the end rather
// than once per removed part, which made removing every part of a large message quadratic.
class RemovalBatch {
public:
    explicit RemovalBatch(OvMsgMailMessage* msg) : _msg(msg) { msgu::beginRemovals(_msg); }
    ~RemovalBatch() { msgu::endRemovals(_msg); }
    RemovalBatch(const RemovalBatch&) = delete;
    RemovalBatch& operator=(const RemovalBatch&) = delete;

private:
    OvMsgMailMessage* _msg;
};

}  // namespace

ActDeleteAttachment::~ActDeleteAttachment() = default;

bool ActDeleteAttachment::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return true; }

// Every string is accepted: only a leading "T" turns all-delete on.
bool ActDeleteAttachment::construct(const char* text, unsigned length) {
    _allDelete = (text != nullptr && length > 0 && text[0] == 'T');
    return true;
}

std::string ActDeleteAttachment::serialize() { return _allDelete ? "T" : "F"; }

bool ActDeleteAttachment::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                                     KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                                     const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)original; (void)namedObjects;
        const char* virusName = tokens.GetToken(kTokenVirusName);
        const bool virusFound = virusName != nullptr && virusName[0] != '\0';

        if (flagSet(tokens.GetToken(kTokenWholeMailScan)) && virusFound) {
            unsigned error = 0;
            adapter.deleteMessage(&error, msg);
            if (error != 0) {
                ActionUtils::L1("Failed to delete a message during whole mail scan, error %u.", error);
                return false;
            }
            ActionUtils::L2("Whole mail scan deletes the message because virus found");
            msgConsumed = true;
            return true;
        }

        const bool allDelete = _allDelete || flagSet(tokens.GetToken(kTokenDeleteAll));
        OvMsgEntity* root = msg != nullptr ? msg->rootEntity() : nullptr;
        std::vector<Target> targets;
        // All-delete reads each part's name facts once, for the choice and for the log line.
        std::vector<std::string> descriptions;
        ScanToken source = kTokenMarkedEntities;
        if (allDelete) {
            for (OvMsgEntity* e = root; e != nullptr; e = e->nextEntity()) {
                OvMsgAttachmentNameInfo info = e->attachmentNameInfo();
                if (isSignatureOfSignedPart(msg, e, info)) continue;
                if (isAttachedMessage(e) || isAttachment(e, info)) {
                    targets.push_back({e, 0});
                    descriptions.push_back(describe(info));
                }
            }
            tokens.AddReplaceToken(kTokenVirusAction, deleteAllText().c_str());
        } else {
            source = flagSet(tokens.GetToken(kTokenUseAltList)) ? kTokenMarkedEntitiesAlt : kTokenMarkedEntities;
            if (!parseMarkedEntityList(tokens.GetToken(source), targets)) {
                ActionUtils::L2("No marked MIME Entities for deletion.");
                return true;
            }
        }
        tokens.RemoveToken(source);

        bool result = true;
        RemovalBatch batch(msg);
        for (size_t i = 0; i < targets.size(); ++i) {
            const Target& t = targets[i];
            if (t.entity == root && root != nullptr && virusFound) {
                ActionUtils::L3("[DeleteAttachment]The deleted entity is root entity,just clear content");
                std::unique_ptr<OvMsgResourceLocator, LocatorDeleter> blank(
                    OvMsg_CreateResourceLocator(" ", 1, 1, 1, 0));
                if (!blank) {
                    ActionUtils::L1("[DeleteAttachment]create resource locator failed");
                    return false;
                }
                int rc = root->SetContent(blank.get(), "text/plain", "iso-8859-1", "7bit");
                if (rc != OVMSG_OK) {
                    ActionUtils::L1("[DeleteAttachment] SetContent failed : %d ('%s')", rc, OVMSGERR::I2A(rc));
                    return false;
                }
                blank.release();  // the entity owns it now
                continue;
            }
            if (!msgu::existEntity(msg, t.entity) || msgu::isBody(msg, t.entity)) continue;
            const std::string what = i < descriptions.size() ? descriptions[i] : describe(t.entity->attachmentNameInfo());
            if (!msgu::removeEntityAndDummyParent(t.entity, "")) {
                result = false;
                ActionUtils::L2("Failed to delete the MIME Entity (0x%0*llX, id=%u).", kEntityHandleDigits,
                                entityHandleValue(t.entity), t.id);
                continue;
            }
            // A decision the reader of the log (and of the scan report) must see, like a failed removal.
            ActionUtils::L2("[DeleteAttachment]Deleted the MIME Entity (0x%0*llX, id=%u): %s", kEntityHandleDigits,
                            entityHandleValue(t.entity), t.id, what.c_str());
        }
        return result;
    });
}
