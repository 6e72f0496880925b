#include "uiStampArea.h"

#include "ContentText.h"

namespace {
// What a failed conversion of a stored number yields; never a valid placement or mode.
const unsigned kUnreadable = 4294967295u;
}  // namespace

uiStampArea::~uiStampArea() = default;

// Content text: placement, signedTnefMode, the stamp text, the name. Fields are stored as soon
// as they are read.
bool uiStampArea::construct(const char* text, unsigned length) {
    if (text == nullptr || length == 0) return false;
    contenttext::Reader reader(text, length);
    unsigned value = 0;
    if (!reader.number(value)) return false;
    placement = value;
    if (value == 0 || value == kUnreadable) return false;
    if (!reader.number(value)) return false;
    signedTnefMode = value;
    if (value == 0 || value == kUnreadable || !reader.lastNumberEndedInside()) return false;
    if (!reader.text(stampText)) return false;
    return reader.text(name);
}

std::string uiStampArea::serialize() {
    std::string out;
    contenttext::appendNumber(out, placement);
    contenttext::appendNumber(out, signedTnefMode);
    contenttext::appendText(out, stampText);
    contenttext::appendText(out, name);
    return out;
}
