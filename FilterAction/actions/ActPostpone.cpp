// The postpone action holds a message back for the host to deliver later, from the rule's time
// of day to the end of that day. The message counts as taken before the host is asked: when the
// host does not take it, the action fails and the host decides where the message goes.
#include "ActPostpone.h"

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "uiPostpone.h"

namespace {
// The end of the delivery window: the last minute of the day.
const unsigned char kUntilHour = 23;
const unsigned char kUntilMinute = 59;
}  // namespace

ActPostpone::~ActPostpone() = default;

bool ActPostpone::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return true; }

// The setting string is the admin twin's. A rejected string leaves the action as it was and,
// unlike the other actions, is not logged.
bool ActPostpone::construct(const char* text, unsigned length) {
    uiPostpone twin;
    if (!twin.construct(text, length)) return false;
    _hour = twin.hour();
    _minute = twin.minute();
    return true;
}

std::string ActPostpone::serialize() {
    uiPostpone twin;
    twin.setTime(_hour, _minute);
    return twin.serialize();
}

bool ActPostpone::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                             KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                             const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)original;
        (void)tokens;
        (void)namedObjects;
        unsigned error = 0;
        msgConsumed = true;
        // The host takes the times as bytes: only their low 8 bits reach it, and the host
        // judges the values it receives.
        adapter.postponeMessage(&error, msg, static_cast<unsigned char>(_hour & 0xFFu),
                                static_cast<unsigned char>(_minute & 0xFFu), kUntilHour, kUntilMinute);
        if (error != 0) {
            ActionUtils::L1("Failed to postpone a message, error %u.", error);
            return false;
        }
        return true;
    });
}
