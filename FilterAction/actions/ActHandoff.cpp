// The handoff action hands a message to another mail server instead of the normal delivery.
// The message counts as taken once a destination is configured, before the host is asked: a
// handoff that fails must not let the message go on to its normal recipients as well.
#include "ActHandoff.h"

#include <strings.h>

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "OvMsg.h"
#include "SettingLogText.h"
#include "uiHandoff.h"

namespace {
const char kMessageIdHeader[] = "Message-ID";

// The gateway's own Message-ID, when it leads the header, would tell the receiving server that
// the message passed here; only a leading one is ours to take away.
void removeLeadingMessageId(OvMsgMailMessage* msg) {
    OvMsgEntity* root = msg->rootEntity();
    if (root == nullptr) return;
    OvMsgHeaderField* first = root->headerAt(0, 1);
    const char* name = first != nullptr ? first->headerName() : nullptr;
    if (name == nullptr || strcasecmp(name, kMessageIdHeader) != 0) return;
    int code = root->removeHeaderAt(0);
    if (code != 0) {
        ActionUtils::L1("Failed to remove message id before handoff.err=0x%08X(%ud)", static_cast<unsigned>(code),
                        static_cast<unsigned>(code));
    }
}

}  // namespace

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
        (void)original;
        (void)tokens;
        (void)namedObjects;
        if (_address.empty() || _port == 0) return false;

        unsigned error = 0;
        bool result = true;
        msgConsumed = true;
        if (removeKolmMsgId() && msg != nullptr) removeLeadingMessageId(msg);

        if (adapter.handOff(&error, msg, _address.c_str(), _port) != 0) {
            ActionUtils::L1("Failed to hand off a message. err=0x%08X(%ud),ip='%s',port='%d'", error, error,
                            _address.c_str(), static_cast<int>(_port));
            result = false;
        }
        return result;
    });
}
