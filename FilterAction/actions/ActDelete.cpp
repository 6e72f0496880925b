/*
 * The delete action has the host remove the message and then marks it taken so that delivery
 * stops. It has no setting, so any text is accepted and an empty one is written.
 */
#include "ActDelete.h"

#include "ActionGuard.h"
#include "ActionUtils.h"

ActDelete::~ActDelete() = default;

bool ActDelete::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return true; }

bool ActDelete::construct(const char*, unsigned) { return true; }

std::string ActDelete::serialize() { return std::string(); }

// The adapter's result is not examined: only its error code says whether the message is gone.
bool ActDelete::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage*, bool& msgConsumed,
                           KOLM::TokenMap<ScanToken>&, OvGwAdapter& adapter, const NamedObjMgrForScanner&) {
    return guardTakeAction(getType(), [&]() -> bool {
        unsigned error = 0;
        adapter.deleteMessage(&error, msg);
        if (error != 0) {
            ActionUtils::L1("Failed to delete a message, error %u.", error);
            return false;
        }
        // This is set only after a delete without error, so a failed delete leaves the message to
        // the rest of the rule.
        msgConsumed = true;
        return true;
    });
}
