#pragma once
#include "ActionDecl.h"

class OvMsgEntity;

class ActLurewatcher : public KolmAction {
public:
    ActLurewatcher() {}
    ActLurewatcher(const ActLurewatcher&) = default;
    ActLurewatcher& operator=(const ActLurewatcher&) = default;
    ~ActLurewatcher() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_LUREWATCHER; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
    // The feedback subject loaded at start-up.
    static const std::string& feedbackSubject();
    // The feedback mailbox (setting "feedback_address" of [gateway]).
    static void setFeedbackAddress(const std::string& address);
    static const std::string& feedbackAddress();

private:
    bool _do_SampleDrop_Feedback(OvMsgEntity* entity, OvGwAdapter& adapter);

public:

};
