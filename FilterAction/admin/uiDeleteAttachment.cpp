/*
 * Configuration hooks for the attachment-deleting action. construct ignores both its text and its
 * length and reports success, and serialize returns the empty text, so whatever was stored reads
 * back as no settings at all.
 */
#include "uiDeleteAttachment.h"


uiDeleteAttachment::~uiDeleteAttachment() = default;

bool uiDeleteAttachment::init(KOLM::GlobalSetting&) { return false; }

bool uiDeleteAttachment::construct(const char*, unsigned) { return true; }

std::string uiDeleteAttachment::serialize() { return std::string(); }

bool uiDeleteAttachment::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                                    KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                                    const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
