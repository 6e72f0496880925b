#include "uiQuarantineArea.h"

#include "ContentText.h"

uiQuarantineArea::~uiQuarantineArea() = default;

// Content text: agingDays (0 when aging is off), then the name. Fields are stored as soon as
// they are read.
bool uiQuarantineArea::construct(const char* text, unsigned length) {
    if (text == nullptr || length == 0) return false;
    contenttext::Reader reader(text, length);
    unsigned days = 0;
    reader.number(days);  // the text is not empty, so the first item always starts inside it
    agingDays = days;
    agingOn = (days != 0);
    return reader.text(name);
}

std::string uiQuarantineArea::serialize() {
    if (!agingOn) agingDays = 0;
    std::string out;
    contenttext::appendNumber(out, agingDays);
    contenttext::appendText(out, name);
    return out;
}
