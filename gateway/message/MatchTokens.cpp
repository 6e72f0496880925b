// A rule's match handed to its actions (MatchTokens.h).
#include "MatchTokens.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "ParsedMessageFacts.h"
#include "TokenIds.h"

namespace gw {
namespace {

constexpr ScanToken kMatchTokens[] = {kTokenMarkedEntities,  kTokenMarkedEntitiesAlternate,
                                      kTokenMarkedEntitiesForFeedback, kTokenDetected, kTokenFileName,
                                      kTokenFileType,        kTokenEntity, kTokenAttachSize, kTokenAttachCount,
                                      kTokenVirusName,       kTokenWholeMailScan};

std::string handleOf(const OvMsgEntity* entity) {
    char text[32];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entity)));
    return text;
}

// The marked list the request gave with the matched entities after it, each listed once.
std::string withMatched(std::string list, const std::vector<const OvMsgEntity*>& matched) {
    std::vector<std::string> listed;  // the handles of the list's items
    for (size_t from = 0; from < list.size();) {
        size_t end = list.find(';', from);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(from, end - from);
        const size_t blank = item.find(' ');
        listed.push_back(blank == std::string::npos ? std::string() : item.substr(blank + 1));
        from = end + 1;
    }
    auto index = static_cast<unsigned>(listed.size());
    for (const OvMsgEntity* entity : matched) {
        if (std::find(listed.begin(), listed.end(), handleOf(entity)) != listed.end()) continue;
        if (!list.empty()) list.push_back(';');
        list += markedEntityItem(++index, entity);
    }
    return list;
}

// A member's path inside its own archive ("src/a.js"); a part's name.
std::string nameIn(const AttachmentCandidate& c) {
    if (c.wholeMessage) return "the message";
    if (c.memberPath.empty()) return c.name.empty() ? "part " + c.partPath : c.name;
    if (c.memberPath.size() > c.archivePath.size() && c.memberPath.compare(0, c.archivePath.size(), c.archivePath) == 0) {
        return c.memberPath.substr(c.archivePath.size() + 1);
    }
    return c.name;
}

std::string entityText(const AttachmentCandidate& c) {
    if (c.wholeMessage) return "the message";
    if (!c.memberPath.empty()) return c.memberPath;
    return c.name.empty() ? "part " + c.partPath : c.name;
}

}  // namespace

std::string markedEntityItem(unsigned index, const OvMsgEntity* entity) {
    return std::to_string(index) + " " + handleOf(entity);
}

std::string foundText(const ConditionResult& match, const AttachmentCandidate& first) {
    std::string text = match.found.empty() ? std::string("a file") : match.found;
    // clamd names the virus; which file of an archive holds it is found out apart, and said
    // as a member's place is: "eicar.com in invoice.zip/inner.zip".
    const size_t slash = first.virusMember.rfind('/');
    if (slash != std::string::npos) {
        text += ": " + first.virusMember.substr(slash + 1) + " in " + first.virusMember.substr(0, slash);
    } else {
        text += ": " + nameIn(first);
        if (!first.memberPath.empty()) text += " in " + first.archivePath;
    }
    // Why a file could not be read is what an administrator asks next.
    if (first.unscannable && !first.unscannableReason.empty() && text.find("unscannable") != std::string::npos) {
        text += " (" + first.unscannableReason + ")";
    }
    return text;
}

MatchTokens::MatchTokens(KOLM::TokenMap<ScanToken>& tokens) : _tokens(tokens) {
    for (ScanToken t : kMatchTokens) {
        const char* value = tokens.GetToken(t);
        _base[t] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
}

void MatchTokens::restore(ScanToken token) {
    const std::optional<std::string>& base = _base[token];
    if (base) {
        set(token, *base);
    } else {
        _tokens.RemoveToken(token);
    }
}

void MatchTokens::apply(const ConditionResult& match, const ParsedMessageFacts& facts) {
    for (ScanToken t : kMatchTokens) restore(t);
    // Candidates are only matched once read, so asking does not read them here.
    const std::vector<AttachmentCandidate>* candidates = match.candidates.empty() ? nullptr : facts.attachments();
    if (match.candidates.empty() || candidates == nullptr) return;
    std::vector<const OvMsgEntity*> matched;
    for (size_t i : match.candidates) {
        const OvMsgEntity* entity = facts.entityOf(i);
        if (entity == nullptr) continue;
        bool seen = false;
        for (const OvMsgEntity* e : matched) seen = seen || e == entity;
        if (!seen) matched.push_back(entity);
    }
    // The request's marks and the rule's go to the list the actions will read, and to the
    // feedback list.
    const char* useAlternate = _tokens.GetToken(kTokenUseAlternateMarks);
    const bool alternate = useAlternate != nullptr && useAlternate[0] == '1';
    const ScanToken listToken = alternate ? kTokenMarkedEntitiesAlternate : kTokenMarkedEntities;
    for (ScanToken list : {listToken, kTokenMarkedEntitiesForFeedback}) {
        set(list, withMatched(_base[list].value_or(std::string()), matched));
    }

    const AttachmentCandidate& first = (*candidates)[match.candidates.front()];
    set(kTokenDetected, foundText(match, first));
    set(kTokenFileName, first.name);
    set(kTokenFileType, facts.typeOf(match.candidates.front()));
    set(kTokenEntity, entityText(first));
    set(kTokenAttachSize, std::to_string(first.size));
    set(kTokenAttachCount, std::to_string(match.candidates.size()));
    // A rule on viruses says what was found the way a scanner's report does.
    if (!first.virusName.empty()) {
        std::vector<std::string> names;
        for (size_t i : match.candidates) {
            const std::string& name = (*candidates)[i].virusName;
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
        set(kTokenVirusName, joined);
        set(kTokenDetected, "virus " + first.virusName + ": " +
                                (first.virusMember.empty() ? nameIn(first) : first.virusMember));
        // No attachment to cut out: a deleteattachment takes the whole message.
        for (size_t i : match.candidates) {
            const AttachmentCandidate& c = (*candidates)[i];
            if (!c.virusName.empty() && (c.wholeMessage || c.textBody)) set(kTokenWholeMailScan, "1");
        }
    }
}

}  // namespace gw
