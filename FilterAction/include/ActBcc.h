#pragma once
#include "ActReaddress.h"

// Adds the recipients as blind copies and lets the message go on.
class ActBcc : public ActReaddress {
public:
    ActBcc() { setPaste(true); }
    ActBcc(const ActBcc&) = default;
    ActBcc& operator=(const ActBcc&) = default;
    ~ActBcc() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_BCC; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
};
