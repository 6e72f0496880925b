// Conditions on what the message holds (ContentConditions.h).
#include "ContentConditions.h"

namespace gw {

ConditionResult HeaderCondition::evaluate(const MessageFacts& facts) const {
    for (const auto& v : facts.headerValues(_name)) {
        if (_regex.matches(v)) return holdsIf(true);
    }
    return holdsIf(false);
}

ConditionResult BodyCondition::evaluate(const MessageFacts& facts) const {
    for (const auto& text : facts.bodyTexts()) {
        if (_regex.matches(text)) return holdsIf(true);
    }
    return holdsIf(false);
}

ConditionResult MessageSizeCondition::evaluate(const MessageFacts& facts) const {
    std::optional<uint64_t> size = facts.messageSize();
    return size ? holdsIf(_bound.holdsFor(*size)) : unknownResult();
}

ConditionResult AttachmentCountCondition::evaluate(const MessageFacts& facts) const {
    const std::vector<AttachmentCandidate>* candidates = facts.attachments();
    if (candidates == nullptr) return unknownResult();
    // Files inside an archive are not attachments of the message: the archive is.
    uint64_t count = 0;
    for (const auto& c : *candidates) count += c.attachment && c.memberPath.empty() ? 1 : 0;
    return holdsIf(_bound.holdsFor(count));
}

}  // namespace gw
