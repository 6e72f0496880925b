#include "TokenValueFunctions.h"

#include <cstring>
#include <ctime>

#include "ActQuarantine.h"
#include "ActionUtils.h"
#include "KolmAction.h"
#include "msgu.h"

// The message utilities take a modifiable message although these calls only read it.
namespace {
OvMsgMailMessage* mutableMsg(const OvMsgMailMessage& msg) { return const_cast<OvMsgMailMessage*>(&msg); }

// Scan tokens that hold the host's action lists behind "%ACTION%" and "%TACTION%".
const ScanToken kActionList = 12;
const ScanToken kTargetActionList = 13;
const ScanToken kQuarantineArea = 40;
}  // namespace

namespace tokenvalues {

bool subject(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out) {
    const char* mailCharset = nullptr;
    if (ActionUtils::getUseMailCharsetFlag()) {
        // A single blank when the message names no charset: the lookup caches it that way.
        mailCharset = ActionUtils::getTokenValue(tokens, "%MAILCHARSET%", msg);
    }
    return msgu::getSubject(mutableMsg(msg), ActionUtils::getLocalCharset(), mailCharset, out);
}

bool headers(KOLM::TokenMap<ScanToken>&, const OvMsgMailMessage& msg, std::string& out) {
    msgu::getHeaders(mutableMsg(msg), out);
    return true;
}

std::string formatLocalTime(long long when, const char* format) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return std::string();
    char buffer[256] = {0};
    size_t n = (format != nullptr) ? std::strftime(buffer, sizeof buffer, format, &local) : 0;
    if (n == 0) {
        buffer[0] = '\0';
        n = std::strftime(buffer, sizeof buffer, "%m/%d/%Y %r", &local);
    }
    return std::string(buffer, n);
}

bool dateAndTime(KOLM::TokenMap<ScanToken>&, const OvMsgMailMessage&, std::string& out) {
    out = formatLocalTime(static_cast<long long>(std::time(nullptr)), ActionUtils::getNotifyTimeFormat());
    return true;
}

bool actionText(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage&, std::string& out) {
    return KolmAction::CreateActionTokenString(tokens.GetToken(kActionList), out);
}

bool targetActionText(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage&, std::string& out) {
    return KolmAction::CreateActionTokenString(tokens.GetToken(kTargetActionList), out);
}

// Only a message that a quarantine action has handled has a quarantine path worth showing. The
// single blank is what a lookup of "%QUARANTINE_AREA%" leaves cached for an unfilled area: a
// text that names the area before the path must not make the path appear.
bool quarantinePath(KOLM::TokenMap<ScanToken>& tokens, const OvMsgMailMessage& msg, std::string& out) {
    const char* area = tokens.GetToken(kQuarantineArea);
    const bool unfilled = area == nullptr || *area == '\0' || std::strcmp(area, " ") == 0;
    if (!unfilled) {
        ActQuarantine::_genQuarantinePath(out, mutableMsg(msg));
    } else {
        out.clear();
    }
    return true;
}

bool defaultCharset(KOLM::TokenMap<ScanToken>&, const OvMsgMailMessage&, std::string& out) {
    out = ActionUtils::getDefaultDstCharset();
    return true;
}

bool mailIdHeader(KOLM::TokenMap<ScanToken>&, const OvMsgMailMessage& msg, std::string& out) {
    const char* id = msgu::getXMailId(mutableMsg(msg));
    out = (id != nullptr) ? id : "";
    return true;
}

bool mailCharset(KOLM::TokenMap<ScanToken>&, const OvMsgMailMessage& msg, std::string& out) {
    const char* charset = msgu::getCharset(mutableMsg(msg));
    out = (charset != nullptr && *charset != '\0') ? charset : "";
    return true;
}

}  // namespace tokenvalues
