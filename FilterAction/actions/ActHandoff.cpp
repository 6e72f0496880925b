#include "ActHandoff.h"

#include "ActionUtils.h"

ActHandoff::~ActHandoff() = default;

// Setting string: filled in with the setting-string work.
bool ActHandoff::construct(const char* text, unsigned length) {
    (void)text; (void)length;
    return false;
}

std::string ActHandoff::serialize() { return std::string(); }

bool ActHandoff::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                            KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                            const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
    return false;
}
