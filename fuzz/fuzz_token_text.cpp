// Token substitution over arbitrary texts, with a token map that holds values for some tokens
// (texts with percent signs among them) and leaves others to be computed or cached as blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ActionUtils.h"
#include "OvMsg.h"
#include "TokenMap.h"

namespace {

// A message that answers only its queue id; the tokens computed from the message content are
// preset in the map, so the fuzzer exercises the scanner and the lookup, not the mail library.
class QueueIdOnly : public OvMsgMailMessage {
public:
    OvMsgEntity* rootEntity() const override { return nullptr; }
    int insertStamp(int, OvMsgResourceLocator*, int, const char*, const char*) override { return 1; }
    bool isSigned() const override { return false; }
    bool isEncrypted() const override { return false; }
    const char* queueId() const override { return "0123456789abcdef0123456789abcdef0123"; }
    OvMsgEntity* messageEntity(int) const override { return nullptr; }
    OvMsgMailSessionInfo* sessionInfo() const override { return nullptr; }
};

bool g_built = [] {
    ActionUtils::_build_token_string_table();
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)g_built;
    KOLM::TokenMap<ScanToken> tokens;
    tokens.AddReplaceToken(23, "alice@example.org");
    tokens.AddReplaceToken(24, "%RCPTS%");
    tokens.AddReplaceToken(27, "Subject with 100% %");
    tokens.AddReplaceToken(28, "Header: x");
    tokens.AddReplaceToken(54, "id");
    tokens.AddReplaceToken(5, "utf-8");
    tokens.AddReplaceToken(12, "1,2;x");
    tokens.AddReplaceToken(40, "Default");
    QueueIdOnly msg;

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
