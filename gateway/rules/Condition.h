#pragma once
// One condition of a rule and the three ways it can come out. A condition holds, does not, or
// is unknown when it rests on a fact the front end could not supply; a rule runs only when all
// of its conditions hold. Negation keeps "unknown" unknown, so neither `client = 10.0.0.0/8`
// nor `not client = 10.0.0.0/8` runs a rule on a message whose client nobody told. Conditions
// are built once at start-up, never change, and are evaluated by any number of threads at once.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "MessageFacts.h"

namespace gw {

enum class Truth { Holds, DoesNot, Unknown };

const char* truthName(Truth truth);

struct ConditionResult {
    Truth truth = Truth::DoesNot;
    // The attachment candidates (indexes into MessageFacts::attachments()) that made it hold.
    std::vector<size_t> candidates;
    // What held on the first of them, in words ("file name *.exe, size >1M"), for the reports
    // and the %DETECTED% token; empty when no attachment condition made it hold.
    std::string found;

    bool holds() const { return truth == Truth::Holds; }
};

class Condition {
public:
    virtual ~Condition() = default;
    virtual ConditionResult evaluate(const MessageFacts& facts) const = 0;
};

using ConditionPtr = std::shared_ptr<const Condition>;

// Holds when one of its conditions holds; unknown when none holds and one is unknown. The
// values of a key repeated in a rule are joined this way.
class AnyOf : public Condition {
public:
    explicit AnyOf(std::vector<ConditionPtr> any) : _any(std::move(any)) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    std::vector<ConditionPtr> _any;
};

// Holds when every one of its conditions holds (and when it has none); does not when one does
// not, whatever the others; else unknown. A rule's different keys are joined this way.
class AllOf : public Condition {
public:
    explicit AllOf(std::vector<ConditionPtr> all) : _all(std::move(all)) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    std::vector<ConditionPtr> _all;
};

// "not KEY": holds when its condition does not; unknown stays unknown. It marks no candidate:
// what it asks for is an absence.
class Not : public Condition {
public:
    explicit Not(ConditionPtr inner) : _inner(std::move(inner)) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    ConditionPtr _inner;
};

// A condition that only looks at one known fact: holds or does not.
inline ConditionResult holdsIf(bool holds) { return {holds ? Truth::Holds : Truth::DoesNot, {}, {}}; }
inline ConditionResult unknownResult() { return {Truth::Unknown, {}, {}}; }

}  // namespace gw
