// Conditions on attachment candidates (AttachmentConditions.h).
#include "AttachmentConditions.h"

#include <strings.h>

namespace gw {

// Tries the name as written, then once more without trailing dots and spaces: in "run.exe. " the
// last character that is neither is the "e" at index 6, so "run.exe" is matched.
bool AttachmentNameCondition::holdsFor(const AttachmentCandidate& candidate) const {
    if (_pattern.matches(candidate.name)) return true;
    size_t end = candidate.name.find_last_not_of(". ");
    // No second try when nothing would be stripped (end + 1 equals the size) or when the name is
    // only dots and spaces (npos).
    return end != std::string::npos && end + 1 < candidate.name.size() &&
           _pattern.matches(candidate.name.substr(0, end + 1));
}

bool AttachmentExtensionCondition::holdsFor(const AttachmentCandidate& candidate) const {
    // Holds on any single matching extension; a candidate with no extensions never matches.
    for (const auto& e : candidate.extensions) {
        if (_pattern.matches(e)) return true;
    }
    return false;
}

// Each side counts only when its value is non-empty, so a missing type never meets a pattern that
// would match the empty string.
bool AttachmentTypeCondition::holdsFor(const AttachmentCandidate& candidate) const {
    // The database's words say more than its media type: "PE32+ executable (DLL)", "Zip archive".
    bool detected = (!candidate.detectedType.empty() && _pattern.matches(candidate.detectedType)) ||
                    (_description && !candidate.detectedDescription.empty() &&
                     _pattern.matches(candidate.detectedDescription));
    bool declared = !candidate.declaredType.empty() && _pattern.matches(candidate.declaredType);
    switch (_which) {
        case Which::Detected: return detected;
        case Which::Declared: return declared;
        case Which::Either: break;
    }
    return detected || declared;
}

std::string AttachmentTypeCondition::describe() const {
    switch (_which) {
        case Which::Detected: return "detected type " + _pattern.text();
        case Which::Declared: return "declared type " + _pattern.text();
        case Which::Either: break;
    }
    return "type " + _pattern.text();
}

std::string AttachmentFlagCondition::describe() const {
    std::string what = _flag == Flag::Encrypted ? "encrypted" : "unscannable";
    // With _wanted false the words are negated: "not encrypted".
    return _wanted ? what : "not " + what;
}

bool AttachmentFlagCondition::holdsFor(const AttachmentCandidate& candidate) const {
    bool set = _flag == Flag::Encrypted ? candidate.encrypted : candidate.unscannable;
    return set == _wanted;
}

// "yes" and "no", in any case, are checked first, so they never name a virus; the empty
// RulePattern given to Any and None is never read.
bool VirusCondition::parse(const std::string& value, std::shared_ptr<const VirusCondition>& out, std::string& why) {
    if (::strcasecmp(value.c_str(), "yes") == 0) {
        out = std::make_shared<VirusCondition>(Want::Any, RulePattern());
        return true;
    }
    if (::strcasecmp(value.c_str(), "no") == 0) {
        out = std::make_shared<VirusCondition>(Want::None, RulePattern());
        return true;
    }
    RulePattern name;
    if (!RulePattern::value(value, name, why)) return false;
    out = std::make_shared<VirusCondition>(Want::Named, std::move(name));
    return true;
}

bool VirusCondition::holdsFor(const AttachmentCandidate& candidate) const {
    // An unscanned candidate fails all three wants, "no virus" included.
    if (!candidate.scanned) return false;
    switch (_want) {
        case Want::Any: return !candidate.virusName.empty();
        case Want::None: return candidate.virusName.empty();
        case Want::Named: break;
    }
    return !candidate.virusName.empty() && _name.matches(candidate.virusName);
}

std::string VirusCondition::describe() const {
    switch (_want) {
        case Want::Any: return "virus";
        case Want::None: return "no virus";
        case Want::Named: break;
    }
    return "virus " + _name.text();
}

// A candidate is marked when each key (an inner vector) has at least one value holding on it;
// indexes are collected in candidate order. A key with no values blocks every candidate, and no
// keys at all marks every one.
ConditionResult AttachmentGroup::evaluate(const MessageFacts& facts) const {
    const std::vector<AttachmentCandidate>* candidates = facts.attachments();
    if (candidates == nullptr) return unknownResult();
    ConditionResult result{Truth::DoesNot, {}, {}};
    for (size_t i = 0; i < candidates->size(); ++i) {
        bool all = true;
        for (const auto& key : _keys) {
            bool any = false;
            for (const auto& value : key) any = any || value->holdsFor((*candidates)[i]);
            all = all && any;
            if (!all) break;
        }
        if (all) result.candidates.push_back(i);
    }
    // Nothing met the group, an empty candidate list included: the result does not hold.
    if (result.candidates.empty()) return result;
    result.truth = Truth::Holds;
    // Only the first marked candidate is described: each key gives the first of its values that
    // holds there, joined by ", " as in "file name *.js, size >1M".
    const AttachmentCandidate& first = (*candidates)[result.candidates.front()];
    for (const auto& key : _keys) {
        for (const auto& value : key) {
            if (!value->holdsFor(first)) continue;
            result.found += (result.found.empty() ? "" : ", ") + value->describe();
            break;
        }
    }
    return result;
}

}  // namespace gw
