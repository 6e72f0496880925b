#include "ActionUtils.h"

// Token table and substitution: filled in with the token work.
namespace {
const ActionUtils::_tag_tok_str g_tokens[] = {{0, "", nullptr}};
}

const ActionUtils::_tag_tok_str* ActionUtils::getTokenNames() { return g_tokens; }

void ActionUtils::_build_token_string_table() {}

const char* ActionUtils::getTokenValue(KOLM::TokenMap<ScanToken>&, const char*, const OvMsgMailMessage&) {
    return nullptr;
}

void ActionUtils::replaceTokens(KOLM::TokenMap<ScanToken>&, const std::string& text, const OvMsgMailMessage&,
                                std::string& out) {
    out = text;
}
