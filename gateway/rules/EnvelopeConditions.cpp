// Conditions on the envelope (EnvelopeConditions.h).
#include "EnvelopeConditions.h"

#include <cctype>

#include "ListItems.h"
#include "RuleConfig.h"

namespace gw {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Control characters, the space and DEL make a value no pattern, and so does an empty one; bytes
// above 127 pass.
bool isPattern(const std::string& pattern) {
    if (pattern.empty()) return false;
    for (unsigned char c : pattern) {
        if (c <= 32 || c == 127) return false;
    }
    return true;
}

// Three-valued "or" and "and" of two truths.
Truth either(Truth a, Truth b) {
    // Holds wins even against Unknown, so a local sender domain settles "ours" however the login
    // stands.
    if (a == Truth::Holds || b == Truth::Holds) return Truth::Holds;
    if (a == Truth::Unknown || b == Truth::Unknown) return Truth::Unknown;
    return Truth::DoesNot;
}

Truth both(Truth a, Truth b) {
    // DoesNot wins even against Unknown: one known failure settles the whole.
    if (a == Truth::DoesNot || b == Truth::DoesNot) return Truth::DoesNot;
    if (a == Truth::Unknown || b == Truth::Unknown) return Truth::Unknown;
    return Truth::Holds;
}

Truth truthOf(bool b) { return b ? Truth::Holds : Truth::DoesNot; }

}  // namespace

bool AddressPattern::parse(const std::string& text, AddressPattern& out, std::string& why) {
    AddressPattern made;
    // The "re:" prefix is case-sensitive; anything else is kept as a lower-case glob.
    if (text.compare(0, 3, "re:") == 0) {
        if (!RulePattern::regex(text.substr(3), made._regex, why)) return false;
    } else if (!isPattern(text)) {
        why = "'" + text + "' is not an address pattern";
        return false;
    } else {
        made._glob = lower(text);
    }
    out = std::move(made);
    return true;
}

bool AddressPattern::matches(const std::string& address) const {
    return _regex.empty() ? addressMatches(_glob, address) : _regex.matches(address);
}

ConditionResult SenderCondition::evaluate(const MessageFacts& facts) const {
    return holdsIf(_pattern.matches(facts.sender()));
}

ConditionResult RecipientCondition::evaluate(const MessageFacts& facts) const {
    for (const auto& r : facts.recipients()) {
        if (_pattern.matches(r)) return holdsIf(true);
    }
    return holdsIf(false);
}

bool LocalDomains::parse(const std::string& text, LocalDomains& out, std::string& why) {
    LocalDomains made;
    auto take = [&](const std::string& entry) {
        const std::string domain = lower(entry);
        // A leading dot marks the subdomain form; it stays in the stored entry but is left out of
        // the checks, so "..example.org" fails on its remaining leading dot. listItems never
        // yields an empty item, so domain[0] is readable.
        const std::string bare = domain[0] == '.' ? domain.substr(1) : domain;
        if (bare.empty() || bare.find_first_of("@*[]\"\\") != std::string::npos || bare.front() == '.' ||
            bare.back() == '.' || bare.find("..") != std::string::npos) {
            why = "'" + domain + "' is not a domain";
            return false;
        }
        made._domains.push_back(domain);
        return true;
    };
    for (const std::string& entry : listItems(text)) {
        if (!take(entry)) return false;
    }
    // Empty text gives an empty list and still succeeds.
    out = std::move(made);
    return true;
}

bool LocalDomains::isLocalAddress(const std::string& address) const {
    // The domain is what follows the last "@"; an address without one is never local.
    size_t at = address.rfind('@');
    if (at == std::string::npos) return false;
    std::string domain = lower(address.substr(at + 1));
    for (const auto& d : _domains) {
        if (d[0] != '.') {
            if (domain == d) return true;
            continue;
        }
        // ".example.org": the domain itself and every name below it.
        if (domain == d.substr(1)) return true;
        if (domain.size() > d.size() && domain.compare(domain.size() - d.size(), d.size(), d) == 0) return true;
    }
    return false;
}

// Case-insensitive; out is left as it was for any other word.
bool DirectionCondition::parseWay(const std::string& text, Way& out) {
    std::string way = lower(text);
    if (way == "inbound") {
        out = Way::Inbound;
    } else if (way == "outbound") {
        out = Way::Outbound;
    } else if (way == "internal") {
        out = Way::Internal;
    } else {
        return false;
    }
    return true;
}

ConditionResult DirectionCondition::evaluate(const MessageFacts& facts) const {
    const auto& user = facts.session().authenticatedUser;
    // An absent login is Unknown, an empty one DoesNot, a non-empty one Holds.
    Truth authenticated = user ? truthOf(!user->empty()) : Truth::Unknown;
    Truth senderOurs = either(truthOf(_local.isLocalAddress(facts.sender())), authenticated);
    bool someOurs = false, someTheirs = false;
    for (const auto& r : facts.recipients()) {
        (_local.isLocalAddress(r) ? someOurs : someTheirs) = true;
    }
    Truth t = Truth::DoesNot;
    switch (_way) {
        case Way::Outbound: t = both(senderOurs, truthOf(someTheirs)); break;
        case Way::Inbound:
            // The sender's verdict is negated with Unknown kept: a foreign sender domain with an
            // untold login gives Unknown when a recipient is ours, DoesNot when none is.
            t = both(senderOurs == Truth::Unknown ? Truth::Unknown : truthOf(senderOurs == Truth::DoesNot),
                     truthOf(someOurs));
            break;
        // Internal needs at least one local recipient and none outside.
        case Way::Internal: t = both(senderOurs, truthOf(someOurs && !someTheirs)); break;
    }
    return {t, {}, {}};
}

}  // namespace gw
