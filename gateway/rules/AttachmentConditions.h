#pragma once
// Conditions on the files a message carries. Each looks at one attachment candidate (a MIME
// part or an archive member, MessageFacts.h); a rule's attachment keys are gathered into one
// AttachmentGroup, which holds when a single candidate meets all of them, so `attachment_name =
// *.js` with `attachment_size = >1M` asks for one large script, not a script and a large file.
// The candidates that meet the group are the ones the rule marks.
#include <memory>
#include <string>
#include <vector>

#include "Condition.h"
#include "RulePattern.h"
#include "SizeBound.h"

namespace gw {

class CandidateCondition {
public:
    virtual ~CandidateCondition() = default;
    virtual bool holdsFor(const AttachmentCandidate& candidate) const = 0;
    // The condition in words, for what a rule found ("file name *.exe").
    virtual std::string describe() const = 0;
};

using CandidatePtr = std::shared_ptr<const CandidateCondition>;

// The file name, as shown and with the trailing dots and spaces some mail programs drop.
class AttachmentNameCondition : public CandidateCondition {
public:
    explicit AttachmentNameCondition(RulePattern pattern) : _pattern(std::move(pattern)) {}
    bool holdsFor(const AttachmentCandidate& candidate) const override;
    std::string describe() const override { return "file name " + _pattern.text(); }

private:
    RulePattern _pattern;
};

// Any extension of the name, not only the last: "exe" catches "invoice.exe.pdf", which a
// program that hides known extensions shows as "invoice.exe".
class AttachmentExtensionCondition : public CandidateCondition {
public:
    explicit AttachmentExtensionCondition(RulePattern pattern) : _pattern(std::move(pattern)) {}
    bool holdsFor(const AttachmentCandidate& candidate) const override;
    std::string describe() const override { return "extension " + _pattern.text(); }

private:
    RulePattern _pattern;
};

class AttachmentTypeCondition : public CandidateCondition {
public:
    enum class Which { Either, Detected, Declared };
    AttachmentTypeCondition(RulePattern pattern, Which which)
        : _pattern(std::move(pattern)), _which(which), _description(readsDescription(_pattern.text())) {}
    // A value with a "/" is a media type; one without ("PE32*") is matched against the
    // database's description; a regex against both.
    static bool readsDescription(const std::string& value) {
        return value.compare(0, 3, "re:") == 0 || value.find('/') == std::string::npos;
    }
    bool holdsFor(const AttachmentCandidate& candidate) const override;
    std::string describe() const override;

private:
    RulePattern _pattern;
    Which _which;
    bool _description;
};

class AttachmentSizeCondition : public CandidateCondition {
public:
    explicit AttachmentSizeCondition(SizeBound bound) : _bound(bound) {}
    bool holdsFor(const AttachmentCandidate& candidate) const override { return _bound.holdsFor(candidate.size); }
    std::string describe() const override { return "size " + _bound.text(); }

private:
    SizeBound _bound;
};

// "archive_encrypted = yes|no" and "unscannable = yes|no".
class AttachmentFlagCondition : public CandidateCondition {
public:
    enum class Flag { Encrypted, Unscannable };
    AttachmentFlagCondition(Flag flag, bool wanted) : _flag(flag), _wanted(wanted) {}
    bool holdsFor(const AttachmentCandidate& candidate) const override;
    std::string describe() const override;

private:
    Flag _flag;
    bool _wanted;
};

// "virus = yes|no|NAME": the scanner named something in the candidate (yes), found nothing
// (no), or named what the pattern matches ("Eicar-*", "re:^Win\\."). A candidate the scanner
// gave no verdict on meets none of them: a part too large to scan is "unscannable", and a
// scanner that failed holds the message rather than letting it read as clean.
class VirusCondition : public CandidateCondition {
public:
    enum class Want { Any, None, Named };
    // False with why for an empty value or a pattern that does not compile.
    static bool parse(const std::string& value, std::shared_ptr<const VirusCondition>& out, std::string& why);
    VirusCondition(Want want, RulePattern name) : _want(want), _name(std::move(name)) {}
    bool holdsFor(const AttachmentCandidate& candidate) const override;
    std::string describe() const override;

private:
    Want _want;
    RulePattern _name;
};

// Holds when one candidate meets every key (a key: one of its values); unknown when the
// attachments were not inspected. What it found names the value of each key that held on the
// first candidate.
class AttachmentGroup : public Condition {
public:
    explicit AttachmentGroup(std::vector<std::vector<CandidatePtr>> keys) : _keys(std::move(keys)) {}
    ConditionResult evaluate(const MessageFacts& facts) const override;

private:
    std::vector<std::vector<CandidatePtr>> _keys;
};

}  // namespace gw
