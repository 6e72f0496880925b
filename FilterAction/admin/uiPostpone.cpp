#include "uiPostpone.h"


uiPostpone::~uiPostpone() = default;

bool uiPostpone::init(KOLM::GlobalSetting&) { return false; }

// Setting string: filled in with the setting-string work.
bool uiPostpone::construct(const char* text, unsigned length) {
    (void)text; (void)length;
    return false;
}

std::string uiPostpone::serialize() { return std::string(); }

bool uiPostpone::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                            KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                            const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
