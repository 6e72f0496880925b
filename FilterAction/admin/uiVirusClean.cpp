/*
 * Configuration hooks for the virus-cleaning action. construct takes any text without looking at
 * it and returns true, and serialize yields the empty text, so no setting is ever stored or read
 * back.
 */
#include "uiVirusClean.h"


uiVirusClean::~uiVirusClean() = default;

bool uiVirusClean::init(KOLM::GlobalSetting&) { return false; }

bool uiVirusClean::construct(const char*, unsigned) { return true; }

std::string uiVirusClean::serialize() { return std::string(); }

bool uiVirusClean::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                              KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                              const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
