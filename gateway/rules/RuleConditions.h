#pragma once
// The conditions of one "[rule NAME]" section: each condition key's line parsed into a condition
// object as it is read, and the whole joined once the section ends. Values of one key are
// alternatives, different keys must all hold, and "not KEY = VALUE" lines of one key together
// hold when none of their values does (so two "not sender" lines exempt two senders). The
// attachment keys of the section must all hold on one and the same candidate.
#include <functional>
#include <string>
#include <vector>

#include "AttachmentConditions.h"
#include "Condition.h"
#include "EnvelopeConditions.h"

namespace gw {

// Whether `key` names a condition ("sender", "body", ...; without "not ").
bool isConditionKey(const std::string& key);

// The session values a front end must ask the MTA for, for these conditions to be known.
struct SessionNeeds {
    bool clientAddress = false;
    bool authenticatedUser = false;
    bool daemonName = false;

    bool any() const { return clientAddress || authenticatedUser || daemonName; }
};

// What the message's parts must be looked at for: at all (any attachment key, or "attachments"),
// and whether their content's type must be detected (the costly part).
struct PartNeeds {
    bool parts = false;
    bool detectedTypes = false;
    bool descriptions = false;  // a detected-type value that matches the database's words
    bool archives = false;      // a key on files (name, type, size, flags): archive members count
    bool virus = false;         // "virus": each part goes through the virus scanner
};

class RuleConditions {
public:
    // Reads [gateway] local_domains when a direction condition first needs it; false with why.
    using LocalDomainsSource = std::function<bool(LocalDomains& out, std::string& why)>;

    // Takes one condition line; false with "KEY 'VALUE' why" for a value the key refuses.
    bool add(const std::string& key, bool negated, const std::string& value, const LocalDomainsSource& localDomains,
             std::string& why);

    // The section's conditions as one; null when it has none (the rule always runs).
    ConditionPtr joined() const;

    // How many lines of the key the section has ("not sender" counts apart from "sender").
    size_t count(const std::string& key, bool negated = false) const;
    const SessionNeeds& needs() const { return _needs; }
    const PartNeeds& partNeeds() const { return _partNeeds; }

private:
    struct Key {
        std::string name;
        bool negated = false;
        int cost = 0;  // cheap keys are looked at first
        std::vector<ConditionPtr> values;
        std::vector<CandidatePtr> candidateValues;  // attachment keys
    };
    Key& keyFor(const std::string& name, bool negated, int cost);

    std::vector<Key> _keys;  // in the order the section first names them
    SessionNeeds _needs;
    PartNeeds _partNeeds;
};

}  // namespace gw
