/*
 * Admin-side class of the attachment-deleting action, with no fields. construct and serialize
 * carry its setting string, and the macros below supply takeAction's declaration and the answers
 * for an action without named objects.
 */
#pragma once
#include "ActionDecl.h"

// Admin-side twin: reads and writes the setting string only.
class uiDeleteAttachment : public KolmAction {
public:
    uiDeleteAttachment() {}
    uiDeleteAttachment(const uiDeleteAttachment&) = default;
    uiDeleteAttachment& operator=(const uiDeleteAttachment&) = default;
    ~uiDeleteAttachment() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_DELETE_ATTACHMENT; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    // hasNamedObjects answers false; getNamedObjectIds leaves the id vector untouched and reports
    // success.
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings);
};
