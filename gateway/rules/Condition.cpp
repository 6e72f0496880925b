// Joining conditions in three-valued logic (Condition.h).
#include "Condition.h"

#include <algorithm>

namespace gw {
namespace {

// Appends each index not yet in to, keeping first-seen order, so a candidate marked by several
// conditions appears once.
void addCandidates(std::vector<size_t>& to, const std::vector<size_t>& from) {
    for (size_t c : from) {
        if (std::find(to.begin(), to.end(), c) == to.end()) to.push_back(c);
    }
}

}  // namespace

const char* truthName(Truth truth) {
    switch (truth) {
        case Truth::Holds: return "holds";
        case Truth::DoesNot: return "does not hold";
        case Truth::Unknown: return "unknown";
    }
    return "?";
}

// Holds wins over everything; Unknown only replaces DoesNot, so a later unknown alternative cannot
// undo an earlier hold. An empty list does not hold, and found comes from the first alternative
// that held.
ConditionResult AnyOf::evaluate(const MessageFacts& facts) const {
    ConditionResult result{Truth::DoesNot, {}, {}};
    // Every alternative is looked at, so each candidate that matches any of them is marked.
    for (const auto& c : _any) {
        ConditionResult r = c->evaluate(facts);
        if (r.truth == Truth::Holds) {
            result.truth = Truth::Holds;
            addCandidates(result.candidates, r.candidates);
            if (result.found.empty()) result.found = std::move(r.found);
        } else if (r.truth == Truth::Unknown && result.truth == Truth::DoesNot) {
            result.truth = Truth::Unknown;
        }
    }
    if (result.truth != Truth::Holds) {
        result.candidates.clear();
        result.found.clear();
    }
    return result;
}

// Stops at the first condition that does not hold, returning nothing marked and leaving the rest
// unevaluated; found is the first non-empty one met on the way.
ConditionResult AllOf::evaluate(const MessageFacts& facts) const {
    ConditionResult result{Truth::Holds, {}, {}};
    for (const auto& c : _all) {
        ConditionResult r = c->evaluate(facts);
        if (r.truth == Truth::DoesNot) return {Truth::DoesNot, {}, {}};
        if (r.truth == Truth::Unknown) result.truth = Truth::Unknown;
        addCandidates(result.candidates, r.candidates);
        if (result.found.empty()) result.found = std::move(r.found);
    }
    // An unknown result carries no candidates or words, so only a full hold marks anything.
    if (result.truth != Truth::Holds) {
        result.candidates.clear();
        result.found.clear();
    }
    return result;
}

// Only the inner truth is used; its candidates and found are dropped.
ConditionResult Not::evaluate(const MessageFacts& facts) const {
    switch (_inner->evaluate(facts).truth) {
        case Truth::Holds: return {Truth::DoesNot, {}, {}};
        case Truth::DoesNot: return {Truth::Holds, {}, {}};
        case Truth::Unknown: break;
    }
    return unknownResult();
}

}  // namespace gw
