/*
 * Admin-side class of the readdress action, holding one recipient string beside the setting string
 * that construct and serialize handle. uiBcc derives from it, so both share this storage.
 */
#pragma once
#include "ActionDecl.h"

// Admin-side twin: reads and writes the setting string only.
class uiReaddress : public KolmAction {
public:
    uiReaddress() {}
    uiReaddress(const uiReaddress&) = default;
    uiReaddress& operator=(const uiReaddress&) = default;
    ~uiReaddress() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_READDRESS; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings);
    // Virtual, so a derived class such as uiBcc can replace the accessors; uiBcc itself changes
    // only getType.
    virtual const char* getRcpt();
    virtual void setRcpt(const char* rcpt);

private:
    // Starts empty until setRcpt or construct fills it.
    std::string _rcpt;
};
