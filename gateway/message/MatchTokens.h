#pragma once
// What a rule's conditions matched, handed to its actions through the token map: the MIME parts
// that hold the matched files become the marked entities (0 or 1, and 2 for the feedback
// action), so `deleteattachment` removes exactly them; the first matched file fills %DETECTED%,
// %FILENAME%, %FILETYPE%, %ENTITY%, %ATTACH_SIZE% and %ATTACH_COUNT%.
//
// The values the walk starts with (parts marked by the request, tokens it presets) are the
// base: a rule's matched parts are added to the marks the request gave, and a rule that matched
// no file sees the base again, never what an earlier rule found.
#include <map>
#include <optional>
#include <string>

#include "Condition.h"
#include "KolmTypes.h"
#include "TokenMap.h"

class OvMsgEntity;

namespace gw {

class ParsedMessageFacts;

// One item of a marked-entity list: "index address", as the actions read it.
std::string markedEntityItem(unsigned index, const OvMsgEntity* entity);

class MatchTokens {
public:
    // Takes the base from `tokens` as they are now.
    explicit MatchTokens(KOLM::TokenMap<ScanToken>& tokens);

    // Sets the tokens for a rule whose conditions came out as `match` on `facts`.
    void apply(const ConditionResult& match, const ParsedMessageFacts& facts);

private:
    void restore(ScanToken token);
    void set(ScanToken token, const std::string& value) { _tokens.AddReplaceToken(token, value.c_str()); }

    KOLM::TokenMap<ScanToken>& _tokens;
    std::map<ScanToken, std::optional<std::string>> _base;
};

// "file name *.exe: a.exe in invoice.zip": what held and where.
std::string foundText(const ConditionResult& match, const AttachmentCandidate& first);

}  // namespace gw
