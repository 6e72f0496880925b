#include "ActQuarantine.h"

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "uiNotifyArea.h"
#include "uiQuarantineArea.h"
#include "uiStampArea.h"

ActQuarantine::~ActQuarantine() = default;

// Publishes the area before any action runs, so that a notification of the same rule can name
// it; no type test and no log line here: takeAction reports a wrong reference.
void ActQuarantine::fillInTokenMap(KOLM::TokenMap<ScanToken>& tokens, const NamedObjMgrForScanner& namedObjects) {
    const std::vector<unsigned>& ids = namedObjectIds();
    if (ids.empty()) return;
    tokens.AddReplaceToken(41, std::to_string(ids.front()).c_str());
    const KolmNamedObj* record = namedObjects.find(ids.front());
    if (record == nullptr) return;
    const std::string* name = nullptr;
    if (const auto* area = dynamic_cast<const uiQuarantineArea*>(record)) name = &area->name;
    if (const auto* stamp = dynamic_cast<const uiStampArea*>(record)) name = &stamp->name;
    if (const auto* notify = dynamic_cast<const uiNotifyArea*>(record)) name = &notify->name;
    if (name != nullptr) tokens.AddReplaceToken(40, name->c_str());
}

bool ActQuarantine::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                               KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                               const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
        ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
        return false;
    });
}
