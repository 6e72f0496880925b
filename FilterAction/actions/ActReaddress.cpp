// Readdress and blind copy share one body; the action type decides which runs. A blind copy
// only adds recipients and remembers them in scan token 10, so that a readdress later in the
// same scan, which replaces the recipient list, adds them back before it sends. A readdress
// counts the message as taken only once the host has sent it.
#include "ActReaddress.h"

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "ReprocessMark.h"
#include "msgu.h"
#include "SettingLogText.h"
#include "uiReaddress.h"

namespace {
const ScanToken kTokenBlindCopies = 10;
const char kBlindCopySeparator = ';';
const char kMarkType[] = "readdress";
}  // namespace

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
        (void)original;
        (void)namedObjects;
        if (msg == nullptr) return false;
        if (!msgu::setRcpt(msg, _rcpt.c_str(), _paste)) {
            ActionUtils::L1("Failed to modify message session(rcpt) with '%s'.", _rcpt.c_str());
            return false;
        }

        if (getType() != ACTION_READDRESS) {
            ActionUtils::L3("BCC to: %s", _rcpt.c_str());
            tokens.AddAppendToken(kTokenBlindCopies, _rcpt.c_str(), kBlindCopySeparator);
            return true;
        }

        const char* blindCopies = tokens.GetToken(kTokenBlindCopies);
        if (blindCopies != nullptr && *blindCopies != '\0') {
            if (!msgu::setRcpt(msg, blindCopies, true)) {
                ActionUtils::L1("Failed to modify message session(rcpt) with '%s'.", blindCopies);
                return false;
            }
            tokens.RemoveToken(kTokenBlindCopies);
        }

        int sent = 0;
        unsigned error = 0;
        {
            ReprocessMark mark(tokens, msgu::getRootEntity(msg), kMarkType);
            if (!mark.placed()) ActionUtils::L3("Cannot place reprocessing information into malformed message.");
            sent = adapter.resendMessage(&error, msg, 1);
        }
        if (sent != 0) {
            ActionUtils::L1("Failed to send out readdress-ed message via adapter, error %u.", error);
            return false;
        }
        ActionUtils::L3("Readdress to: %s", _rcpt.c_str());
        msgConsumed = true;
        return true;
    });
}
