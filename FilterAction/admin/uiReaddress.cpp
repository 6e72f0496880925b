#include "uiReaddress.h"


uiReaddress::~uiReaddress() = default;

bool uiReaddress::init(KOLM::GlobalSetting&) { return false; }

// Setting string: filled in with the setting-string work.
bool uiReaddress::construct(const char* text, unsigned length) {
    (void)text; (void)length;
    return false;
}

std::string uiReaddress::serialize() { return std::string(); }

const char* uiReaddress::getRcpt() { return _rcpt.c_str(); }

void uiReaddress::setRcpt(const char* rcpt) { _rcpt = rcpt ? rcpt : ""; }

bool uiReaddress::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                             KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                             const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
