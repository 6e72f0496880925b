#pragma once
#include "ActionDecl.h"

// Gives the message a new envelope recipient list and sends it on; ActBcc shares the code
// and adds recipients instead.
class ActReaddress : public KolmAction {
public:
    ActReaddress() {}
    ActReaddress(const ActReaddress&) = default;
    ActReaddress& operator=(const ActReaddress&) = default;
    ~ActReaddress() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_READDRESS; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
    void setPaste(bool paste) { _paste = paste; }
    void setRcpt(const char* rcpt) { _rcpt = rcpt ? rcpt : ""; }
    bool paste() const { return _paste; }
    const std::string& rcpt() const { return _rcpt; }

private:
    std::string _rcpt;
    bool _paste = false;
};
