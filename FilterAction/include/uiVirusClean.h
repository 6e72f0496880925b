/*
 * Admin-side class of the virus-cleaning action, with no fields. construct and serialize carry its
 * setting string, and it refers to no named objects.
 */
#pragma once
#include "ActionDecl.h"

// Admin-side twin: reads and writes the setting string only.
class uiVirusClean : public KolmAction {
public:
    uiVirusClean() {}
    uiVirusClean(const uiVirusClean&) = default;
    uiVirusClean& operator=(const uiVirusClean&) = default;
    ~uiVirusClean() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_VIRUS_CLEAN; }
    bool requiresOriginalMsg() override { return false; }
    // The macro supplies the declaration; the body must be defined in this class's source.
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings);
};
