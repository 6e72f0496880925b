/*
 * Every entry point succeeds without acting on its input: setting strings are accepted and
 * ignored, serialization yields an empty string, and the thread data pointer is only stored.
 */
#include "ActVirusClean.h"

#include "ActionGuard.h"
#include "ActionUtils.h"

ActVirusClean::~ActVirusClean() = default;

bool ActVirusClean::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return true; }

bool ActVirusClean::construct(const char*, unsigned) { return true; }

std::string ActVirusClean::serialize() { return std::string(); }

bool ActVirusClean::setThreadData(void* data) {
    _threadData = data;
    return true;
}

bool ActVirusClean::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                               KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                               const NamedObjMgrForScanner& namedObjects) {
    // msgConsumed is never assigned here, so it keeps whatever value the caller gave it.
    return guardTakeAction(getType(), [&]() -> bool {
        (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
        return true;
    });
}
