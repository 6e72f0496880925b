/*
 * Declares the delete-attachment action: a KolmAction of type ACTION_DELETE_ATTACHMENT with its
 * own text form, no named objects, and one flag of its own.
 */
#pragma once
#include "ActionDecl.h"

class OvMsgEntity;

class ActDeleteAttachment : public KolmAction {
public:
    ActDeleteAttachment() {}
    ActDeleteAttachment(const ActDeleteAttachment&) = default;
    ActDeleteAttachment& operator=(const ActDeleteAttachment&) = default;
    ~ActDeleteAttachment() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_DELETE_ATTACHMENT; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
    void setAllDelete(bool allDelete) { _allDelete = allDelete; }
    bool allDelete() const { return _allDelete; }

private:
    /* False unless setAllDelete changes it; the defaulted copy constructor and assignment carry it
       into copies. */
    bool _allDelete = false;
};
