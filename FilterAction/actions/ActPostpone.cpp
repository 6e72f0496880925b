#include "ActPostpone.h"

#include "ActionUtils.h"

ActPostpone::~ActPostpone() = default;

bool ActPostpone::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return true; }

// Setting string: filled in with the setting-string work.
bool ActPostpone::construct(const char* text, unsigned length) {
    (void)text; (void)length;
    return false;
}

std::string ActPostpone::serialize() { return std::string(); }

bool ActPostpone::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                             KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                             const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
    return false;
}
