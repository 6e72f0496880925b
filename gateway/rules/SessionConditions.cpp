// Conditions on the SMTP session (SessionConditions.h).
#include "SessionConditions.h"

#include <strings.h>

namespace gw {

// An absent address is unknown, but an empty one is known and never holds, whatever the networks
// hold.
ConditionResult ClientCondition::evaluate(const MessageFacts& facts) const {
    const auto& address = facts.session().clientAddress;
    if (!address) return unknownResult();
    return holdsIf(!address->empty() && _networks.contains(*address));
}

bool AuthenticatedCondition::parse(const std::string& text, std::shared_ptr<const AuthenticatedCondition>& out,
                                   std::string& why) {
    // Built apart and stored into `out` only at the end, so a refused user pattern leaves `out` as
    // it was, with RulePattern's reason in `why`.
    auto made = std::make_shared<AuthenticatedCondition>();
    // "yes" and "no" are compared ignoring case; any other text, "re:..." included, becomes a
    // pattern for the user name.
    if (::strcasecmp(text.c_str(), "yes") == 0) {
        made->_ask = Ask::Yes;
    } else if (::strcasecmp(text.c_str(), "no") == 0) {
        made->_ask = Ask::No;
    } else {
        made->_ask = Ask::User;
        if (!RulePattern::value(text, made->_user, why)) return false;
    }
    out = std::move(made);
    return true;
}

ConditionResult AuthenticatedCondition::evaluate(const MessageFacts& facts) const {
    const auto& user = facts.session().authenticatedUser;
    // An empty user name means the client did not log in, so a pattern that takes empty text, such
    // as "*", still never holds for it.
    if (!user) return unknownResult();
    switch (_ask) {
        case Ask::Yes: return holdsIf(!user->empty());
        case Ask::No: return holdsIf(user->empty());
        case Ask::User: break;
    }
    return holdsIf(!user->empty() && _user.matches(*user));
}

ConditionResult DaemonCondition::evaluate(const MessageFacts& facts) const {
    const auto& name = facts.session().daemonName;
    if (!name) return unknownResult();
    // Unlike the user, an empty daemon name is left to the pattern alone, so "*" holds for it.
    return holdsIf(_name.matches(*name));
}

}  // namespace gw
