#pragma once
// Conditions on the SMTP session the message came in on, as the MTA told it. Each is unknown
// when the front end could not tell the value (SessionFacts), so that a rule meant for some
// clients never runs, nor is skipped, on a guess.
#include "CidrList.h"
#include "Condition.h"
#include "RulePattern.h"

namespace gw {

// "client = CIDR[,CIDR]": the client's address is in one of the networks. A message without a
// client (a local submission) is in none.
class ClientCondition : public Condition {
public:
    explicit ClientCondition(CidrList networks) : _networks(std::move(networks)) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    CidrList _networks;
};

// "authenticated = yes|no|USER": whether the client logged in, or as whom (a value pattern).
class AuthenticatedCondition : public Condition {
public:
    enum class Ask { Yes, No, User };
    static bool parse(const std::string& text, std::shared_ptr<const AuthenticatedCondition>& out, std::string& why);
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    Ask _ask = Ask::Yes;
    RulePattern _user;
};

// "daemon = NAME": the MTA's name for the listener that took the message (a value pattern).
class DaemonCondition : public Condition {
public:
    explicit DaemonCondition(RulePattern name) : _name(std::move(name)) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    RulePattern _name;
};

}  // namespace gw
