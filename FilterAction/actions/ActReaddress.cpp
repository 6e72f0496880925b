#include "ActReaddress.h"

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "SettingLogText.h"
#include "uiReaddress.h"

ActReaddress::~ActReaddress() = default;

bool ActReaddress::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return true; }

// The setting string is the admin twin's; the paste flag is not part of it. A rejected string
// leaves the action as it was.
bool ActReaddress::construct(const char* text, unsigned length) {
    uiReaddress twin;
    if (twin.construct(text, length)) {
        _rcpt = twin.getRcpt();
        return true;
    }
    ActionUtils::L1("Failed to construct Action %s with setting: '%.32s' (max 32 chars)", "Readdress/Bcc",
                    settingLogText(text, length).c_str());
    return false;
}

std::string ActReaddress::serialize() {
    uiReaddress twin;
    twin.setRcpt(_rcpt.c_str());
    return twin.serialize();
}

bool ActReaddress::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                              KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                              const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
        ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
        return false;
    });
}
