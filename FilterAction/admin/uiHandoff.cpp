#include "uiHandoff.h"


uiHandoff::~uiHandoff() = default;

bool uiHandoff::init(KOLM::GlobalSetting&) { return false; }

// Setting string: filled in with the setting-string work.
bool uiHandoff::construct(const char* text, unsigned length) {
    (void)text; (void)length;
    return false;
}

std::string uiHandoff::serialize() { return std::string(); }

bool uiHandoff::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                           KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                           const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
