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
    // Ours: the feedback subject loaded at start-up.
    static const std::string& feedbackSubject();
    // Ours: the feedback mailbox (setting "feedback_address" of [gateway]). There is no built-in
    // one: samples of a customer's mail go only where the administrator says. The host sets it
    // before InitActionLib; while it is empty, init says so and the action sends nothing.
    static void setFeedbackAddress(const std::string& address);
    static const std::string& feedbackAddress();
    // Ours: the From of feedback messages, chosen by init (MailFrom, else postmaster@<host>),
    // and the host name that ends their Message-IDs.
    static const std::string& feedbackFrom();
    static const std::string& messageIdDomain();
    // Ours: forgets the address, the subject and the From (tests; never while actions run).
    static void reset();

private:
    bool _do_SampleDrop_Feedback(OvMsgEntity* entity, OvGwAdapter& adapter);
};
