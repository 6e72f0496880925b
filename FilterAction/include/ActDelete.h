/*
 * Declares the delete action: a KolmAction of type ACTION_DELETE with its own text form (construct
 * and serialize), no named objects, and no need of the original message.
 */
#pragma once
#include "ActionDecl.h"

class OvMsgEntity;

class ActDelete : public KolmAction {
public:
    ActDelete() {}
    ActDelete(const ActDelete&) = default;
    ActDelete& operator=(const ActDelete&) = default;
    ~ActDelete() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_DELETE; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);

};
