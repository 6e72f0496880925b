// The notification action: for each notification record the rule names, one mail composed from
// the record (ActNotifyCompose.cpp) handed to the host, then, when the record asks for one, an
// SNMP trap. The scanned message always continues on its way (msgConsumed stays false).
//
// A notification that comes back through the scanner carries the reprocessing mark of type
// "notification"; the action then does nothing, so a notification never notifies about itself.
// A record that fails stops the action: notifications already sent stay sent, later records are
// not run, and a trap is never sent for a mail the host did not take.
#include "ActNotify.h"

#include <strings.h>

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "OVNotify.h"
#include "OvMsg.h"
#include "ReprocessMark.h"
#include "msgu.h"
#include "uiNotifyArea.h"

namespace {

constexpr ScanToken kTokenRescanned = 58;
const char kMarkType[] = "notification";

bool isYes(const char* value) { return value != nullptr && strcasecmp(value, "yes") == 0; }

}  // namespace

void ActNotify::NotificationDeleter::operator()(OvMsgMailMessage* message) const { OvMsg_DeleteMailMessage(message); }

ActNotify::~ActNotify() = default;

bool ActNotify::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                           KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                           const NamedObjMgrForScanner& namedObjects) {
    msgConsumed = false;
    return guardTakeAction(getType(), [&]() -> bool {
        const std::vector<unsigned>& ids = namedObjectIds();
        if (ids.empty()) return false;

        if (isYes(tokens.GetToken(kTokenRescanned))) {
            std::string buffer;
            const char* type = msgu::getHeader(msgu::getRootEntity(msg), "X-kolm-reprocess-type", buffer);
            if (type != nullptr && strcasecmp(type, kMarkType) == 0) {
                ActionUtils::L2("Skip SMTP notification due to it's a notification mail already.");
                return true;
            }
        }

        for (unsigned id : ids) {
            const KolmNamedObj* found = resolveNamedObject(id, NAOBJ_NOTIFY, namedObjects);
            if (found == nullptr) return false;
            const auto* record = static_cast<const uiNotifyArea*>(found);
            if (!_runNameObj(msg, original, msgConsumed, tokens, adapter, record)) {
                ActionUtils::L1("Failed to send out notification, named '%s' (id=%u).", record->name.c_str(), id);
                return false;
            }
        }
        return true;
    });
}

bool ActNotify::_runNameObj(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool&,
                            KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter, const uiNotifyArea* record) {
    std::string trapText;
    unsigned error = 0;
    {
        Notification message = _compose(msg, original, tokens, record, trapText);
        if (!message) return false;

        OvMsgMailSessionInfo* session = message->sessionInfo();
        if (session == nullptr || session->recipientCount() == 0) {
            ActionUtils::L2("Skip SMTP notification due to zero recipient.");
        } else if (!record->attachMessage || _skipScan) {
            adapter.sendDirect(&error, message.get());
        } else {
            // The mark names this rule, so the notification passing the scanner again is known
            // for what it is; the rules field is put back whatever the adapter does.
            ReprocessMark mark(tokens, msgu::getRootEntity(message.get()), kMarkType);
            adapter.sendScanned(&error, message.get(), 1);
        }
    }  // the notification is released here, sent or not
    if (error != 0) {
        ActionUtils::L1("Failed to send notification through SMTP Adapter, error %u.", error);
        return false;
    }

    if (!record->sendSnmp || record->snmpText.empty()) return true;
    if (_snmpServer.empty()) {
        ActionUtils::L2("Ignore SNMP Trap due to missing server address.");
        return true;
    }
    int rc = sendSnmpTrap(_snmpServer.c_str(), record->trapCode, _snmpCommunity.c_str(), trapText.c_str(), 0);
    if (rc != 0) {
        if (!_ignoreSnmpError) {
            ActionUtils::L1("Failed to send SNMP Trap, error: %u.", static_cast<unsigned>(rc));
            return false;
        }
        ActionUtils::L2("Ignore SNMP Trap sending error. (%u)", static_cast<unsigned>(rc));
    }
    return true;
}
