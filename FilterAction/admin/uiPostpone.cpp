/*
 * Keeps the postpone action's time of day as an hour and a minute and moves it through the Blob
 * field format. construct reads the "hour" and "min" fields by name from the stored text;
 * serialize binds them back and writes a new blob. Both values cross the blob as int and are cast
 * to and from unsigned.
 */
#include "uiPostpone.h"

#include "Blob.h"

uiPostpone::~uiPostpone() = default;

bool uiPostpone::init(KOLM::GlobalSetting&) { return false; }

// See uiHandoff::construct for why the text is copied first.
bool uiPostpone::construct(const char* text, unsigned length) {
    if (text == nullptr) return false;
    const std::string setting(text, length);
    Blob::Fields fields;
    const char* cursor = setting.c_str();
    if (!Blob::readBlob(cursor, fields)) return false;
    int hour = 0;
    if (!Blob::bindBlobField(fields, "hour", hour, false)) return false;
    // The hour is stored before the minute is read, so a text lacking "min" fails the call yet
    // still leaves the new hour in place.
    _hour = static_cast<unsigned>(hour);
    int minute = 0;
    if (!Blob::bindBlobField(fields, "min", minute, false)) return false;
    _minute = static_cast<unsigned>(minute);
    return true;
}

std::string uiPostpone::serialize() {
    Blob::Fields fields;
    int hour = static_cast<int>(_hour);
    int minute = static_cast<int>(_minute);
    // Any bind that fails gives the empty text rather than a partial blob.
    if (!Blob::bindBlobField(fields, "hour", hour, true)) return std::string();
    if (!Blob::bindBlobField(fields, "min", minute, true)) return std::string();
    std::string out;
    Blob::writeBlob(out, fields);
    return out;
}

bool uiPostpone::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                            KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                            const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
