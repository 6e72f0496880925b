/*
 * Holds the readdress action's one setting, the recipient text, and moves it through the Blob
 * format under the field "rcpt". getRcpt and setRcpt give the admin side direct access to it.
 */
#include "uiReaddress.h"

#include "Blob.h"

uiReaddress::~uiReaddress() = default;

bool uiReaddress::init(KOLM::GlobalSetting&) { return false; }

// See uiHandoff::construct for why the text is copied first. uiBcc reads and writes the same.
bool uiReaddress::construct(const char* text, unsigned length) {
    if (text == nullptr) return false;
    const std::string setting(text, length);
    Blob::Fields fields;
    const char* cursor = setting.c_str();
    if (!Blob::readBlob(cursor, fields)) return false;
    std::string rcpt;
    if (!Blob::bindBlobField(fields, "rcpt", rcpt, false)) return false;
    // Assigned only after the field has bound, so a text that fails to read leaves the previous
    // recipient as it was.
    _rcpt = rcpt;
    return true;
}

std::string uiReaddress::serialize() {
    Blob::Fields fields;
    std::string rcpt = _rcpt;
    if (!Blob::bindBlobField(fields, "rcpt", rcpt, true)) return std::string();
    std::string out;
    Blob::writeBlob(out, fields);
    return out;
}

// The pointer stays valid only until _rcpt next changes, as it does through setRcpt or construct.
const char* uiReaddress::getRcpt() { return _rcpt.c_str(); }

// A null recipient is stored as the empty text.
void uiReaddress::setRcpt(const char* rcpt) { _rcpt = rcpt ? rcpt : ""; }

bool uiReaddress::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                             KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                             const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
