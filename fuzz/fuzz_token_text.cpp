// Token substitution over arbitrary texts, with a token map that holds values for some tokens
// (texts with percent signs among them) and leaves the others to be computed from a parsed
// message or cached as blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ActionUtils.h"
#include "OvMsg.h"
#include "TokenMap.h"

namespace {

struct MessageDeleter {
    void operator()(OvMsgMailMessage* m) const { OvMsg_DeleteMailMessage(m); }
};

const char kMail[] =
    "From: Alice <alice@example.org>\r\n"
    "To: bob@example.com\r\n"
    "Subject: =?iso-8859-1?Q?100=25_Gr=FC=DFe?=\r\n"
    "X-Mail-ID: 0815\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "\r\n"
    "Hallo\r\n";

// Parsed once: the value functions only read the message.
const OvMsgMailMessage& message() {
    static std::unique_ptr<OvMsgMailMessage, MessageDeleter> msg = [] {
        ActionUtils::_build_token_string_table();
        int error = 0;
        return std::unique_ptr<OvMsgMailMessage, MessageDeleter>(
            OvMsg_ParseMailMessage(kMail, sizeof kMail - 1, "alice@example.org", {"bob@example.com"}, &error));
    }();
    if (!msg) std::abort();
    return *msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const OvMsgMailMessage& msg = message();
    KOLM::TokenMap<ScanToken> tokens;
    tokens.AddReplaceToken(23, "alice@example.org");
    tokens.AddReplaceToken(24, "%RCPTS%");
    tokens.AddReplaceToken(12, "1,2;x");
    tokens.AddReplaceToken(40, "Default");

    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string out;
    ActionUtils::replaceTokens(tokens, text, msg, out);
    // Without any "%" the text (up to its first NUL) comes back unchanged.
    const std::string head(text.c_str());
    if (head.find('%') == std::string::npos && out != head) std::abort();

    // Every name looked up directly is a token or not, never anything in between.
    const char* value = ActionUtils::getTokenValue(tokens, head.c_str(), msg);
    if (value != nullptr && *value == '\0') std::abort();
    return 0;
}
