/*
 * Bcc needs no start-up settings and keeps nothing of its own: reading, writing and carrying out
 * its setting text all pass unchanged to ActReaddress, so both read the same text.
 */
#include "ActBcc.h"

ActBcc::~ActBcc() = default;

bool ActBcc::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return true; }

bool ActBcc::construct(const char* text, unsigned length) { return ActReaddress::construct(text, length); }

std::string ActBcc::serialize() { return ActReaddress::serialize(); }

bool ActBcc::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                        KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                        const NamedObjMgrForScanner& namedObjects) {
    return ActReaddress::takeAction(msg, original, msgConsumed, tokens, adapter, namedObjects);
}
