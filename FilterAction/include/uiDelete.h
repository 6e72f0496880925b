/*
 * Admin-side class of the delete action, with no fields of its own. Its setting string goes
 * through construct and serialize, and its named-object answers come from KOLM_NO_NAMED_OBJECTS.
 */
#pragma once
#include "ActionDecl.h"

// Admin-side twin: reads and writes the setting string only.
class uiDelete : public KolmAction {
public:
    uiDelete() {}
    uiDelete(const uiDelete&) = default;
    uiDelete& operator=(const uiDelete&) = default;
    ~uiDelete() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_DELETE; }
    bool requiresOriginalMsg() override { return false; }
    // The macro adds override, so this must match KolmAction's signature exactly.
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings);
};
