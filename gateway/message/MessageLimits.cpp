// Reading the limit settings and naming the limit a message broke. The defaults are those of
// the mail systems administrators compare us with: Postfix's mime_nesting_limit (100) and
// header_size_limit (102400 bytes for one field); a header block of 1 MiB and 5000 parts stay
// far above real mail (the largest real messages carry a few hundred parts) while bounding what
// one message can cost.
#include "MessageLimits.h"

#include <cerrno>
#include <cstdlib>

namespace gw {
namespace {

// The largest value taken: far above any sensible limit, and well inside size_t.
constexpr unsigned long long kMaxLimit = 1ull << 40;

bool readLimit(GatewaySettings& settings, const char* key, size_t& out, std::string& error) {
    std::string text;
    if (settings.getString(key, &text, "gateway", 0) != 0) return true;
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    std::string value = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    bool digits = !value.empty() && value.size() <= 13 && value.find_first_not_of("0123456789") == std::string::npos;
    unsigned long long n = digits ? std::strtoull(value.c_str(), nullptr, 10) : 0;
    if (!digits || n == 0 || n > kMaxLimit) {
        error = "[gateway] " + std::string(key) + " = '" + text + "' must be a whole number from 1 up";
        return false;
    }
    out = static_cast<size_t>(n);
    return true;
}

}  // namespace

bool readLimitSetting(GatewaySettings& settings, const char* key, size_t& out, std::string& error) {
    return readLimit(settings, key, out, error);
}

bool readMessageLimits(GatewaySettings& settings, OvMsgMimeLimits& out, std::string& error) {
    OvMsgMimeLimits limits;
    if (!readLimit(settings, "mime_part_limit", limits.parts, error) ||
        !readLimit(settings, "mime_nesting_limit", limits.nesting, error) ||
        !readLimit(settings, "header_size_limit", limits.headerField, error) ||
        !readLimit(settings, "header_block_limit", limits.headerBlock, error)) {
        return false;
    }
    out = limits;
    return true;
}

LimitBreach checkMessageLimits(const std::string& bytes, const OvMsgMimeLimits& limits) {
    OvMsgMimeShape shape = OvMsg_CheckMimeLimits(bytes.data(), bytes.size(), limits);
    switch (shape.broken) {
        case OvMsgLimit::None: return {};
        case OvMsgLimit::Parts:
            return {"mime_part_limit", "more than " + std::to_string(limits.parts) + " MIME parts"};
        case OvMsgLimit::Nesting:
            return {"mime_nesting_limit", "MIME parts nested more than " + std::to_string(limits.nesting) + " deep"};
        case OvMsgLimit::HeaderField:
            return {"header_size_limit",
                    "a header field of more than " + std::to_string(limits.headerField) + " bytes"};
        case OvMsgLimit::HeaderBlock:
            return {"header_block_limit",
                    "a header block of more than " + std::to_string(limits.headerBlock) + " bytes"};
    }
    return {};
}

}  // namespace gw
