#pragma once
// Conditions on the envelope: who sent the message, to whom, and which way it goes across the
// border of our own domains.
#include <string>
#include <vector>

#include "Condition.h"
#include "RulePattern.h"

namespace gw {

// An address value: "re:PATTERN", or a whole address or "@domain" where "*" stands for any run
// of characters (addressMatches); case-insensitive either way.
class AddressPattern {
public:
    static bool parse(const std::string& text, AddressPattern& out, std::string& why);
    bool matches(const std::string& address) const;

private:
    std::string _glob;  // lower case; used when _regex is empty
    RulePattern _regex;
};

class SenderCondition : public Condition {
public:
    explicit SenderCondition(AddressPattern pattern) : _pattern(std::move(pattern)) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    AddressPattern _pattern;
};

// Holds when one of the envelope recipients matches.
class RecipientCondition : public Condition {
public:
    explicit RecipientCondition(AddressPattern pattern) : _pattern(std::move(pattern)) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    AddressPattern _pattern;
};

// The domains that are ours ([gateway] local_domains): "example.org" names that domain alone,
// ".example.org" its subdomains as well. Case-insensitive.
class LocalDomains {
public:
    // A list separated by commas or white space; false with the reason for an entry that
    // cannot be a domain.
    static bool parse(const std::string& text, LocalDomains& out, std::string& why);
    bool empty() const { return _domains.empty(); }
    bool isLocalAddress(const std::string& address) const;

private:
    std::vector<std::string> _domains;  // lower case
};

// outbound: the sender is ours (its domain is local, or the client authenticated) and some
// recipient is not; inbound: the sender is not ours and some recipient is; internal: sender and
// every recipient are ours. Unknown when whether the sender is ours rests on a login nobody told.
class DirectionCondition : public Condition {
public:
    enum class Way { Inbound, Outbound, Internal };
    DirectionCondition(Way way, LocalDomains local) : _way(way), _local(std::move(local)) {}
    static bool parseWay(const std::string& text, Way& out);
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    Way _way;
    LocalDomains _local;
};

}  // namespace gw
