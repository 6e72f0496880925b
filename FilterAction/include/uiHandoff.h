/*
 * Admin-side class of the handoff action, holding a target address and port beside the setting
 * string that construct and serialize handle. The accessors read and write the two fields
 * directly.
 */
#pragma once
#include "ActionDecl.h"

// Admin-side twin: reads and writes the setting string only.
class uiHandoff : public KolmAction {
public:
    uiHandoff() {}
    uiHandoff(const uiHandoff&) = default;
    uiHandoff& operator=(const uiHandoff&) = default;
    ~uiHandoff() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_HANDOFF; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings);
    const char* getIp() const { return _address.c_str(); }
    // A null ip is stored as an empty string, because building a std::string from a null pointer
    // is undefined.
    void setIp(const char* ip) { _address = ip ? ip : ""; }
    unsigned getPort() const { return _port; }
    // Stored as given, with no range check.
    void setPort(unsigned port) { _port = port; }

private:
    std::string _address;
    // Zero until setPort changes it.
    unsigned _port = 0;
};
