/*
 * Configuration hooks for the delete action. construct reads none of its text, not even a null
 * one, and reports success; serialize gives the empty text, so the stored record is always empty.
 */
#include "uiDelete.h"


uiDelete::~uiDelete() = default;

bool uiDelete::init(KOLM::GlobalSetting&) { return false; }

bool uiDelete::construct(const char*, unsigned) { return true; }

std::string uiDelete::serialize() { return std::string(); }

bool uiDelete::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                          KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                          const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
