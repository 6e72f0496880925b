/*
 * Notification template record that ActNotify reads field by field. The text fields get tokens
 * substituted, and the flags choose recipients, the trap and the enclosed message.
 */
#pragma once
#include <string>

#include "KolmNamedObj.h"

// A notification template record.
class uiNotifyArea : public KolmNamedObj {
public:
    uiNotifyArea() {}
    uiNotifyArea(const uiNotifyArea&) = default;
    uiNotifyArea& operator=(const uiNotifyArea&) = default;
    ~uiNotifyArea() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    NaObjType getType() const override { return NAOBJ_NOTIFY; }

    std::string name;
    std::string sender;
    // ";"-separated; a list holding only ";", spaces or tabs names nobody.
    std::string recipients;
    std::string subject;
    std::string body;
    // When empty, no trap is sent even with sendSnmp set.
    std::string snmpText;
    bool notifySender = false;
    bool notifyRecipients = false;
    bool sendSnmp = false;
    bool otherTrapCode = false;
    unsigned trapCode = 0;
    bool attachMessage = false;
    // Together with attachMessage, encloses the scanned message instead of the original.
    bool attachCurrent = false;
};
