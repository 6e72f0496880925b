/*
 * Admin-side class of the lurewatcher action, with no fields of its own. construct and serialize
 * carry its setting string, and it refers to no named objects.
 */
#pragma once
#include "ActionDecl.h"

// Admin-side twin: reads and writes the setting string only.
class uiLurewatcher : public KolmAction {
public:
    uiLurewatcher() {}
    uiLurewatcher(const uiLurewatcher&) = default;
    uiLurewatcher& operator=(const uiLurewatcher&) = default;
    ~uiLurewatcher() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_LUREWATCHER; }
    bool requiresOriginalMsg() override { return false; }
    // Declared here only; the override must match KolmAction's signature.
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings);
};
