#include "uiHandoff.h"

#include "Blob.h"

uiHandoff::~uiHandoff() = default;

bool uiHandoff::init(KOLM::GlobalSetting&) { return false; }

// The blob is read from a terminated copy of exactly `length` characters, so that nothing past
// the given length is looked at. Fields read before a failing key keep their new values.
bool uiHandoff::construct(const char* text, unsigned length) {
    if (text == nullptr) return false;
    const std::string setting(text, length);
    Blob::Fields fields;
    const char* cursor = setting.c_str();
    if (!Blob::readBlob(cursor, fields)) return false;
    std::string address;
    if (!Blob::bindBlobField(fields, "ip", address, false)) return false;
    _address = address;
    int port = 0;
    if (!Blob::bindBlobField(fields, "port", port, false)) return false;
    _port = static_cast<unsigned>(port);
    return true;
}

std::string uiHandoff::serialize() {
    Blob::Fields fields;
    std::string address = _address;
    int port = static_cast<int>(_port);  // the blob's integers are signed; the bits go through unchanged
    if (!Blob::bindBlobField(fields, "ip", address, true)) return std::string();
    if (!Blob::bindBlobField(fields, "port", port, true)) return std::string();
    std::string out;
    Blob::writeBlob(out, fields);
    return out;
}

bool uiHandoff::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                           KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                           const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
