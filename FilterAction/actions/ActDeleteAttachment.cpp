#include "ActDeleteAttachment.h"

#include "ActionGuard.h"
#include "ActionUtils.h"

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
        (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
        ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
        return false;
    });
}
