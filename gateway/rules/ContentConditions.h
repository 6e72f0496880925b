#pragma once
// Conditions on what the message holds: a header field, the text of its text parts, its size
// and the number of its attachments.
#include <string>

#include "Condition.h"
#include "RulePattern.h"
#include "SizeBound.h"

namespace gw {

// "header = NAME: REGEX": holds when one field of that name has a decoded value the regex
// finds something in.
class HeaderCondition : public Condition {
public:
    HeaderCondition(std::string name, RulePattern regex) : _name(std::move(name)), _regex(std::move(regex)) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    std::string _name;
    RulePattern _regex;
};

// "body = REGEX": holds when the regex finds something in the text of one text part.
class BodyCondition : public Condition {
public:
    explicit BodyCondition(RulePattern regex) : _regex(std::move(regex)) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    RulePattern _regex;
};

class MessageSizeCondition : public Condition {
public:
    explicit MessageSizeCondition(SizeBound bound) : _bound(bound) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    SizeBound _bound;
};

// "attachments = >N": the number of parts that are attachment candidates (members of archives
// not counted); unknown until the attachments are inspected.
class AttachmentCountCondition : public Condition {
public:
    explicit AttachmentCountCondition(SizeBound bound) : _bound(bound) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    SizeBound _bound;
};

}  // namespace gw
