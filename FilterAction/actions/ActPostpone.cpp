#include "ActPostpone.h"

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "uiPostpone.h"

ActPostpone::~ActPostpone() = default;

bool ActPostpone::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return true; }

// The setting string is the admin twin's. A rejected string leaves the action as it was and,
// unlike the other actions, is not logged.
bool ActPostpone::construct(const char* text, unsigned length) {
    uiPostpone twin;
    if (!twin.construct(text, length)) return false;
    _hour = twin.hour();
    _minute = twin.minute();
    return true;
}

std::string ActPostpone::serialize() {
    uiPostpone twin;
    twin.setTime(_hour, _minute);
    return twin.serialize();
}

bool ActPostpone::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                             KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                             const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
        ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
        return false;
    });
}
