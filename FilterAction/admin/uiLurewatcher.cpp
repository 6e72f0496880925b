/*
 * Configuration hooks for the Lurewatcher action. construct accepts any text, a null one included,
 * without reading it, and serialize writes the empty text, so the action keeps no stored settings.
 */
#include "uiLurewatcher.h"


uiLurewatcher::~uiLurewatcher() = default;

bool uiLurewatcher::init(KOLM::GlobalSetting&) { return false; }

bool uiLurewatcher::construct(const char*, unsigned) { return true; }

std::string uiLurewatcher::serialize() { return std::string(); }

bool uiLurewatcher::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                               KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                               const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
