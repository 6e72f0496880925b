#include "ActDeleteAttachment.h"

#include "ActionUtils.h"

ActDeleteAttachment::~ActDeleteAttachment() = default;

bool ActDeleteAttachment::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return true; }

// Setting string: filled in with the setting-string work.
bool ActDeleteAttachment::construct(const char* text, unsigned length) {
    (void)text; (void)length;
    return false;
}

std::string ActDeleteAttachment::serialize() { return std::string(); }

bool ActDeleteAttachment::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                                     KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                                     const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
    return false;
}
