#include "uiNotifyArea.h"

#include <initializer_list>

#include "ContentText.h"

namespace {
// The trap codes the trap sender knows by themselves; any other code is an "other" one.
bool isOtherTrapCode(unsigned code) { return !(code == 0 || code == 1 || code == 2 || code == 26); }
}  // namespace

uiNotifyArea::~uiNotifyArea() = default;

// Content text: six texts, then seven numbers (flags as 1 or 0). Fields are stored as soon as
// they are read; the stored "other trap code" flag is not trusted but derived from the code.
bool uiNotifyArea::construct(const char* text, unsigned length) {
    if (text == nullptr || length == 0) return false;
    contenttext::Reader reader(text, length);
    for (std::string* field : {&name, &sender, &recipients, &subject, &body, &snmpText}) {
        if (!reader.text(*field)) return false;
    }
    unsigned value = 0;
    for (bool* flag : {&notifySender, &notifyRecipients, &sendSnmp, &otherTrapCode}) {
        if (!reader.number(value)) return false;
        *flag = (value != 0);
    }
    if (!reader.number(value)) return false;
    trapCode = value;
    for (bool* flag : {&attachMessage, &attachCurrent}) {
        if (!reader.number(value)) return false;
        *flag = (value != 0);
    }
    otherTrapCode = isOtherTrapCode(trapCode);
    return true;
}

std::string uiNotifyArea::serialize() {
    std::string out;
    for (const std::string* field : {&name, &sender, &recipients, &subject, &body, &snmpText}) {
        contenttext::appendText(out, *field);
    }
    for (bool flag : {notifySender, notifyRecipients, sendSnmp, otherTrapCode}) {
        contenttext::appendNumber(out, flag ? 1u : 0u);
    }
    contenttext::appendNumber(out, trapCode);
    for (bool flag : {attachMessage, attachCurrent}) {
        contenttext::appendNumber(out, flag ? 1u : 0u);
    }
    return out;
}
