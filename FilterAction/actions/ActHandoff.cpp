#include "ActHandoff.h"

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "SettingLogText.h"
#include "uiHandoff.h"

ActHandoff::~ActHandoff() = default;

// The setting string is the admin twin's: both sides must read and write the same text. A
// rejected string leaves the action as it was.
bool ActHandoff::construct(const char* text, unsigned length) {
    uiHandoff twin;
    if (twin.construct(text, length)) {
        _address = twin.getIp();
        _port = twin.getPort();
        return true;
    }
    ActionUtils::L1("Failed to construct Action %s with setting: '%.32s' (max 32 chars)", "Handoff",
                    settingLogText(text, length).c_str());
    return false;
}

std::string ActHandoff::serialize() {
    uiHandoff twin;
    twin.setIp(_address.c_str());
    twin.setPort(_port);
    return twin.serialize();
}

bool ActHandoff::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                            KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                            const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
        ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
        return false;
    });
}
