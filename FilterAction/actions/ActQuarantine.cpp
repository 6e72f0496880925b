#include "ActQuarantine.h"

#include "ActionUtils.h"
#include "uiQuarantineArea.h"

ActQuarantine::~ActQuarantine() = default;

// Publishes the area before any action runs, so that a notification of the same rule can name
// it; no type test and no log line here: takeAction reports a wrong reference.
void ActQuarantine::fillInTokenMap(KOLM::TokenMap<ScanToken>& tokens, const NamedObjMgrForScanner& namedObjects) {
    const std::vector<unsigned>& ids = namedObjectIds();
    if (ids.empty()) return;
    tokens.AddReplaceToken(41, std::to_string(ids.front()).c_str());
    const KolmNamedObj* record = namedObjects.find(ids.front());
    if (record == nullptr) return;
    // Quarantine and archive areas share their fields; any record kind names itself here.
    if (const auto* area = dynamic_cast<const uiQuarantineArea*>(record)) {
        tokens.AddReplaceToken(40, area->name.c_str());
    }
}

bool ActQuarantine::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                               KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                               const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
    return false;
}
