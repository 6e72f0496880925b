#include "ActArchive.h"

#include "ActionGuard.h"
#include "ActionUtils.h"

ActArchive::~ActArchive() = default;

bool ActArchive::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                            KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                            const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
        ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
        return false;
    });
}
