// The quarantine action takes the message out of delivery and has the host store it, under the
// reprocessing mark, in the quarantine directory. The message counts as taken from the first
// step on: a quarantine that fails must not let the message slip through to its recipients, so
// the host sees msgConsumed set on every path and decides from the result what to do with it.
#include "ActQuarantine.h"

#include <cstdio>

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "ReprocessMark.h"
#include "msgu.h"
#include "uiNotifyArea.h"
#include "uiQuarantineArea.h"
#include "uiStampArea.h"

namespace {
const ScanToken kTokenQuarantineAging = 3;
const ScanToken kTokenQuarantineArea = 40;
const ScanToken kTokenQuarantineAreaId = 41;
const char kMarkType[] = "quarantine";
}  // namespace

ActQuarantine::~ActQuarantine() = default;

// Publishes the area before any action runs, so that a notification of the same rule can name
// it; no type test and no log line here: takeAction reports a wrong reference.
void ActQuarantine::fillInTokenMap(KOLM::TokenMap<ScanToken>& tokens, const NamedObjMgrForScanner& namedObjects) {
    const std::vector<unsigned>& ids = namedObjectIds();
    if (ids.empty()) return;
    tokens.AddReplaceToken(kTokenQuarantineAreaId, std::to_string(ids.front()).c_str());
    const KolmNamedObj* record = namedObjects.find(ids.front());
    if (record == nullptr) return;
    const std::string* name = nullptr;
    if (const auto* area = dynamic_cast<const uiQuarantineArea*>(record)) name = &area->name;
    if (const auto* stamp = dynamic_cast<const uiStampArea*>(record)) name = &stamp->name;
    if (const auto* notify = dynamic_cast<const uiNotifyArea*>(record)) name = &notify->name;
    if (name != nullptr) tokens.AddReplaceToken(kTokenQuarantineArea, name->c_str());
}

bool ActQuarantine::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                               KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                               const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)original;
        msgConsumed = true;
        const std::vector<unsigned>& ids = namedObjectIds();
        if (ids.empty()) return false;
        const KolmNamedObj* record = resolveNamedObject(ids.front(), NAOBJ_QUARANTINE, namedObjects);
        if (record == nullptr) return false;
        const auto* area = dynamic_cast<const uiQuarantineArea*>(record);
        if (area == nullptr) {  // a record that calls itself a quarantine area but is none
            ActionUtils::L1("Incorrect name object type reference. type=%u", static_cast<unsigned>(record->getType()));
            return false;
        }

        char aging[16] = {0};
        if (area->agingOn) {
            std::snprintf(aging, sizeof aging, "%u", area->agingDays);
            ActionUtils::L3("Aging of the quarantined message is %u day(s).", area->agingDays);
        } else {
            ActionUtils::L2("Aging of the quarantined message is off.");
        }
        bool result = tokens.AddReplaceToken(kTokenQuarantineAging, aging);

        ReprocessMark mark(tokens, msgu::getRootEntity(msg), kMarkType);
        if (!mark.placed()) ActionUtils::L3("Cannot place reprocessing information into malformed message.");

        unsigned error = 0;
        char name[256] = {0};
        if (adapter.quarantineMessage(&error, msg, "", directory().c_str(), name) != 0) {
            ActionUtils::L1("Failed to quarantine the message. err=0x%08X(%ud), path='%s'", error, error,
                            directory().c_str());
            result = false;
        }
        mark.restore();
        return result;
    });
}
