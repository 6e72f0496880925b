#include <cstring>
#include <map>
#include <string>

#include "ActionUtils.h"
#include "TokenValueFunctions.h"

namespace {

// The supported tokens in the order in which they are listed to users. The record with the
// empty name ends the table.
const ActionUtils::_tag_tok_str g_tokens[] = {
    {23, "%SENDER%", nullptr},
    {24, "%RCPTS%", nullptr},
    {25, "%HEADER_RCPTS%", nullptr},
    {27, "%SUBJECT%", tokenvalues::subject},
    {28, "%HEADERS%", tokenvalues::headers},
    {29, "%DATE&TIME%", tokenvalues::dateAndTime},
    {31, "%ORIGINALMAILID%", nullptr},
    {30, "%MAILID%", nullptr},
    {32, "%PROTOCOL%", nullptr},
    {33, "%RULENAME%", nullptr},
    {34, "%RULETYPE%", nullptr},
    {35, "%DETECTED%", nullptr},
    {51, "%ENTITY%", nullptr},
    {36, "%FILENAME%", nullptr},
    {50, "%FILETYPE%", nullptr},
    {49, "%MSG_SIZE%", nullptr},
    {52, "%ATTACH_SIZE%", nullptr},
    {53, "%ATTACH_COUNT%", nullptr},
    {37, "%ACTION%", tokenvalues::actionText},
    {38, "%TACTION%", tokenvalues::targetActionText},
    {43, "%VIRUSACTION%", nullptr},
    {39, "%QUARANTINE_PATH%", tokenvalues::quarantinePath},
    {40, "%QUARANTINE_AREA%", nullptr},
    {42, "%VIRUSNAME%", nullptr},
    {48, "%HOSTNAME%", nullptr},
    {21, "%DEF_CHARSET%", tokenvalues::defaultCharset},
    {54, "%XMAILID%", tokenvalues::mailIdHeader},
    {5, "%MAILCHARSET%", tokenvalues::mailCharset},
    {0, "", nullptr},
};

// Filled once at start-up, read-only afterwards (several messages may be looked up at once).
std::map<std::string, ScanToken> g_nameTable;
std::map<ScanToken, ActionUtils::TokenValueFunction> g_functionTable;

const char kEmpty[] = "";

// The most bytes that token values may add to one text in one substitution (1 MiB). A stamp or
// notification text may name a token any number of times, and a token such as %SUBJECT% or
// %HEADERS% carries as much as the message does: without a bound one message could multiply
// itself into the text. The text's own characters are always kept; the value that reaches the
// bound is cut at a character boundary, later values are left out, and one level-2 line says so.
const size_t kMaxTokenFill = 1024 * 1024;

// How much of `value` fits in `room` bytes without splitting a UTF-8 sequence or a CR LF pair.
size_t fillCut(const char* value, size_t room) {
    size_t cut = room;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80; ++back) --cut;
    if ((static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) cut = room;  // not UTF-8: bytes it is
    if (cut > 0 && value[cut - 1] == '\r' && value[cut] == '\n') --cut;
    return cut;
}

}  // namespace

const ActionUtils::_tag_tok_str* ActionUtils::getTokenNames() { return g_tokens; }

void ActionUtils::_build_token_string_table() {
    g_nameTable.clear();
    g_functionTable.clear();
    std::string list;
    list.reserve(1024);
    for (const _tag_tok_str* t = g_tokens; t->name[0] != '\0'; ++t) {
        g_nameTable[t->name] = t->token;
        g_functionTable[t->token] = t->function;
        if (!list.empty()) list.push_back(',');
        list.append(t->name + 1);
        list.pop_back();  // the closing percent sign
    }
    L3("Supporting tokens: %s", list.c_str());
}

const char* ActionUtils::getTokenValue(KOLM::TokenMap<ScanToken>& tokens, const char* name,
                                       const OvMsgMailMessage& msg) {
    if (name == nullptr) return nullptr;
    auto found = g_nameTable.find(name);
    if (found == g_nameTable.end()) return nullptr;
    const ScanToken token = found->second;

    const char* present = tokens.GetToken(token);
    if (present != nullptr && *present != '\0') return present;

    std::string value;
    value.reserve(128);
    auto function = g_functionTable.find(token);
    if (function != g_functionTable.end() && function->second != nullptr) {
        function->second(tokens, msg, value);
    } else {
        // Every table name has both percent signs, so the stripped name is never negative in length.
        std::string bare(name);
        bare = bare.size() >= 2 ? bare.substr(1, bare.size() - 2) : std::string();
        L3("The value of token '%s' is empty (unfilled).", bare.c_str());
    }
    // Cached as a blank, so that the next lookup neither computes nor logs again.
    if (value.empty()) value = " ";
    tokens.AddReplaceToken(token, value.c_str());
    const char* stored = tokens.GetToken(token);
    return stored != nullptr ? stored : kEmpty;
}

void ActionUtils::replaceTokens(KOLM::TokenMap<ScanToken>& tokens, const std::string& text,
                                const OvMsgMailMessage& msg, std::string& out) {
    replaceTokens(tokens, text, msg, out, nullptr);
}

// One left-to-right pass: values are inserted (escaped when asked) and never scanned again. The
// bound on token values counts their bytes before escaping, so a value is cut on a character of
// its own, never inside an escape.
void ActionUtils::replaceTokens(KOLM::TokenMap<ScanToken>& tokens, const std::string& text,
                                const OvMsgMailMessage& msg, std::string& out, TokenValueEscape escape) {
    // Built aside, so that a caller may pass the same string as text and output.
    std::string result;
    result.reserve(1024);
    const size_t length = std::strlen(text.c_str());  // up to the first NUL
    size_t copyMark = 0;
    size_t scan = 0;
    size_t room = kMaxTokenFill;
    size_t leftOut = 0;
    while (scan < length) {
        size_t first = text.find('%', scan);
        if (first == std::string::npos || first >= length) break;
        size_t second = text.find('%', first + 1);
        if (second == std::string::npos || second >= length) break;
        if (second == first + 1) {  // "%%" stays as it is
            scan = second + 1;
            continue;
        }
        const std::string candidate = text.substr(first, second - first + 1);
        const char* value = getTokenValue(tokens, candidate.c_str(), msg);
        if (value == nullptr) {
            scan = second;  // the second sign may open the next token
            continue;
        }
        result.append(text, copyMark, first - copyMark);
        const size_t valueLength = std::strlen(value);
        size_t take = valueLength;
        if (take > room) {
            take = fillCut(value, room);
            room = 0;  // the values after a cut one would read out of context
        } else {
            room -= take;
        }
        if (escape != nullptr) {
            escape(value, take, result);
        } else {
            result.append(value, take);
        }
        leftOut += valueLength - take;
        copyMark = second + 1;
        scan = copyMark;
    }
    result.append(text, copyMark, length - copyMark);
    out.swap(result);
    if (leftOut > 0)
        L2("Token values cut: a text takes at most %zu bytes of token values; %zu bytes were left out.",
           kMaxTokenFill, leftOut);
}
