// Parsing a rule's condition lines and joining them (RuleConditions.h). Every value is checked
// here, at start-up, so a running host never meets a pattern or a network it cannot read.
#include "RuleConditions.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

#include "ContentConditions.h"
#include "SessionConditions.h"

namespace gw {
namespace {

// What evaluating a key costs, roughly: the walk stops at the first key that does not hold.
enum Cost { kEnvelope = 0, kSize = 1, kHeader = 2, kText = 3, kAttachments = 4 };

// Turns each condition line of a rule section into a condition object at once, groups the objects
// by key name and negation, and later joins the groups into one tree. add dispatches on the key,
// parses the value with the matching pattern, bound or network parser, and files the result under
// its group through keyFor. It also records in _needs and _partNeeds which session values and part
// inspections the new condition requires. joined orders the groups by cost and combines them, and
// count reports how many lines a group received. Every name in this table is one that add parses.
const char* const kConditionKeys[] = {
    "sender", "recipient", "header", "body", "message_size", "attachments", "client", "authenticated", "daemon",
    "direction", "attachment_name", "attachment_type", "attachment_type_detected", "attachment_type_declared",
    "attachment_size", "archive_encrypted", "unscannable", "attachment_extension", "virus",
};

// Strips spaces and tabs only; an all-blank string returns empty instead of reaching substr with
// npos.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Any nonempty run of visible ASCII other than the colon: "X-Spam" passes, while "X Spam" or an
// empty name fails, so "header = : x" is refused.
bool isFieldName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= 32 || c >= 127 || c == ':') return false;
    }
    return true;
}

// Case-insensitive, so "YES" and "No" pass; for any other text `out` is left untouched and false
// lets the caller report the value.
bool yesNo(const std::string& text, bool& out) {
    if (::strcasecmp(text.c_str(), "yes") == 0) {
        out = true;
    } else if (::strcasecmp(text.c_str(), "no") == 0) {
        out = false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Exact, case-sensitive comparison with the table; the caller must strip a "not " prefix first.
bool isConditionKey(const std::string& key) {
    return std::find_if(std::begin(kConditionKeys), std::end(kConditionKeys),
                        [&](const char* k) { return key == k; }) != std::end(kConditionKeys);
}

// Finds the group with this name and negation or appends a new one, so "sender" and "not sender"
// stay apart. `cost` is used only when the group is created. The returned reference lasts until
// the next push_back into _keys.
RuleConditions::Key& RuleConditions::keyFor(const std::string& name, bool negated, int cost) {
    for (auto& k : _keys) {
        if (k.name == name && k.negated == negated) return k;
    }
    _keys.push_back({name, negated, cost, {}, {}});
    return _keys.back();
}

// Every branch parses the value first and touches _keys or the needs records only on success, so a
// refused line leaves the section as it was.
bool RuleConditions::add(const std::string& key, bool negated, const std::string& value,
                         const LocalDomainsSource& localDomains, std::string& why) {
    // Message shape: the key with its negation, then the reason, e.g. "not sender " followed by
    // the parser's reason.
    auto refuse = [&](const std::string& reason) {
        why = (negated ? "not " : "") + key + " " + reason;
        return false;
    };
    // For a value the key's own syntax rejects without a parser reason: key "header" with value
    // "Subject" gives "header 'Subject' is not NAME: REGEX".
    auto bad = [&](const char* expected) { return refuse("'" + value + "' is not " + std::string(expected)); };
    std::string reason;
    if (key == "sender" || key == "recipient") {
        AddressPattern pattern;
        if (!AddressPattern::parse(value, pattern, reason)) return refuse(reason);
        ConditionPtr c;
        if (key == "sender") {
            c = std::make_shared<SenderCondition>(std::move(pattern));
        } else {
            c = std::make_shared<RecipientCondition>(std::move(pattern));
        }
        keyFor(key, negated, kEnvelope).values.push_back(std::move(c));
        return true;
    }
    if (key == "header") {
        // With no colon, substr(0, npos) takes the whole value; the npos test below still refuses
        // it. Only the first colon splits, so the regex itself may contain colons.
        size_t colon = value.find(':');
        std::string name = trim(value.substr(0, colon));
        if (colon == std::string::npos || !isFieldName(name)) return bad("NAME: REGEX");
        RulePattern regex;
        if (!RulePattern::regex(trim(value.substr(colon + 1)), regex, reason)) return refuse("regex " + reason);
        keyFor(key, negated, kHeader).values.push_back(std::make_shared<HeaderCondition>(name, std::move(regex)));
        return true;
    }
    if (key == "body") {
        RulePattern regex;
        if (!RulePattern::regex(value, regex, reason)) return refuse("regex " + reason);
        keyFor(key, negated, kText).values.push_back(std::make_shared<BodyCondition>(std::move(regex)));
        return true;
    }
    // One parser serves both keys; its flag is true for message_size (and for attachment_size
    // below) and false for attachments.
    if (key == "message_size" || key == "attachments") {
        SizeBound bound;
        const bool bytes = key == "message_size";
        if (!SizeBound::parse(value, bytes, bound, reason)) return refuse(reason);
        ConditionPtr c;
        if (bytes) {
            c = std::make_shared<MessageSizeCondition>(bound);
        } else {
            c = std::make_shared<AttachmentCountCondition>(bound);
            // Counting attachments needs the parts but, unlike the candidate keys below, does not
            // set archives.
            _partNeeds.parts = true;
        }
        // "attachments" is sorted with the attachment cost but stays a plain condition: only
        // groups with candidateValues join the attachment group.
        keyFor(key, negated, bytes ? kSize : kAttachments).values.push_back(std::move(c));
        return true;
    }
    if (key == "client") {
        CidrList networks;
        if (!CidrList::parse(value, networks, reason)) return refuse(reason);
        keyFor(key, negated, kEnvelope).values.push_back(std::make_shared<ClientCondition>(std::move(networks)));
        _needs.clientAddress = true;
        return true;
    }
    if (key == "authenticated") {
        std::shared_ptr<const AuthenticatedCondition> c;
        if (!AuthenticatedCondition::parse(value, c, reason)) return refuse(reason);
        keyFor(key, negated, kEnvelope).values.push_back(std::move(c));
        _needs.authenticatedUser = true;
        return true;
    }
    if (key == "daemon") {
        RulePattern name;
        if (!RulePattern::value(value, name, reason)) return refuse(reason);
        keyFor(key, negated, kEnvelope).values.push_back(std::make_shared<DaemonCondition>(std::move(name)));
        _needs.daemonName = true;
        return true;
    }
    if (key == "direction") {
        DirectionCondition::Way way;
        if (!DirectionCondition::parseWay(value, way)) return bad("inbound, outbound or internal");
        LocalDomains local;
        // The domains are fetched only here, so a section without direction never reads them; a
        // failed read or an empty list refuses the line.
        if (!localDomains || !localDomains(local, reason)) return refuse(reason);
        if (local.empty()) return refuse("needs [gateway] local_domains, which names no domain");
        keyFor(key, negated, kEnvelope).values.push_back(std::make_shared<DirectionCondition>(way, std::move(local)));
        // Whether the sender is ours may rest on its login.
        _needs.authenticatedUser = true;
        return true;
    }
    // The remaining keys each test a single attachment candidate. Each branch only builds the
    // candidate, and the shared tail below files it.
    CandidatePtr candidate;
    if (key == "attachment_name") {
        RulePattern pattern;
        if (!RulePattern::value(value, pattern, reason)) return refuse(reason);
        candidate = std::make_shared<AttachmentNameCondition>(std::move(pattern));
    } else if (key == "attachment_extension") {
        RulePattern pattern;
        if (!RulePattern::value(value, pattern, reason)) return refuse(reason);
        candidate = std::make_shared<AttachmentExtensionCondition>(std::move(pattern));
    } else if (key.compare(0, 15, "attachment_type") == 0) {
        RulePattern pattern;
        if (!RulePattern::value(value, pattern, reason)) return refuse(reason);
        auto which = key == "attachment_type_detected"   ? AttachmentTypeCondition::Which::Detected
                     : key == "attachment_type_declared" ? AttachmentTypeCondition::Which::Declared
                                                         : AttachmentTypeCondition::Which::Either;
        candidate = std::make_shared<AttachmentTypeCondition>(std::move(pattern), which);
        // Only a condition that may look at the detected type asks for detection; descriptions
        // stays set once any such value reads the database's words.
        if (which != AttachmentTypeCondition::Which::Declared) {
            _partNeeds.detectedTypes = true;
            _partNeeds.descriptions = _partNeeds.descriptions || AttachmentTypeCondition::readsDescription(value);
        }
    } else if (key == "attachment_size") {
        SizeBound bound;
        if (!SizeBound::parse(value, true, bound, reason)) return refuse(reason);
        candidate = std::make_shared<AttachmentSizeCondition>(bound);
    } else if (key == "archive_encrypted" || key == "unscannable") {
        bool wanted = true;
        if (!yesNo(value, wanted)) return bad("yes or no");
        candidate = std::make_shared<AttachmentFlagCondition>(key == "unscannable"
                                                                  ? AttachmentFlagCondition::Flag::Unscannable
                                                                  : AttachmentFlagCondition::Flag::Encrypted,
                                                              wanted);
    } else if (key == "virus") {
        std::shared_ptr<const VirusCondition> c;
        if (!VirusCondition::parse(value, c, reason)) return refuse(reason);
        candidate = std::move(c);
        _partNeeds.virus = true;
    } else {
        // Also reached for a key that isConditionKey accepts but no branch above handles.
        why = "unknown key '" + std::string(negated ? "not " : "") + key + "'";
        return false;
    }
    // Every candidate key also sets parts and archives, so archive members are looked at whenever
    // a file-level attachment key is present.
    keyFor(key, negated, kAttachments).candidateValues.push_back(std::move(candidate));
    _partNeeds.parts = true;
    _partNeeds.archives = true;
    return true;
}

// Example: sender twice, then body, not sender, attachment_name and attachment_size once each.
// Sorted by cost this gives sender, not sender, body, attachment_name, attachment_size. The result
// is AllOf[AnyOf[s1, s2], Not[s3], body, AttachmentGroup[[name], [size]]].
ConditionPtr RuleConditions::joined() const {
    if (_keys.empty()) return nullptr;
    std::vector<const Key*> keys;
    for (const auto& k : _keys) keys.push_back(&k);
    // stable_sort keeps keys of equal cost in the order the section first named them.
    std::stable_sort(keys.begin(), keys.end(), [](const Key* a, const Key* b) { return a->cost < b->cost; });
    std::vector<ConditionPtr> all;
    // The section's attachment keys become one group, in the place of the first of them.
    std::vector<std::vector<CandidatePtr>> group;
    size_t groupAt = 0;
    for (const Key* k : keys) {
        if (!k->candidateValues.empty()) {
            // A negated attachment key does not join the shared group; it forms a one-key group of
            // its own under Not.
            if (k->negated) {
                all.push_back(std::make_shared<Not>(
                    std::make_shared<AttachmentGroup>(std::vector<std::vector<CandidatePtr>>{k->candidateValues})));
            } else {
                // groupAt is where the first plain attachment key would have stood; negated groups
                // pushed later land after it, and the insert below puts the shared group back
                // there.
                if (group.empty()) groupAt = all.size();
                group.push_back(k->candidateValues);
            }
            continue;
        }
        // Each group holds at least one value, because keyFor is only called to push one. A single
        // value is used as is, and several become alternatives.
        ConditionPtr c = k->values.size() == 1 ? k->values.front() : std::make_shared<AnyOf>(k->values);
        all.push_back(k->negated ? std::make_shared<Not>(std::move(c)) : std::move(c));
    }
    if (!group.empty()) {
        all.insert(all.begin() + static_cast<std::ptrdiff_t>(groupAt), std::make_shared<AttachmentGroup>(std::move(group)));
    }
    // A lone condition is returned bare, not as a one-member AllOf.
    if (all.size() == 1) return all.front();
    return std::make_shared<AllOf>(std::move(all));
}

// Sums both kinds of values; returns 0 when the section never named the key with that negation.
size_t RuleConditions::count(const std::string& key, bool negated) const {
    for (const auto& k : _keys) {
        if (k.name == key && k.negated == negated) return k.values.size() + k.candidateValues.size();
    }
    return 0;
}

}  // namespace gw
