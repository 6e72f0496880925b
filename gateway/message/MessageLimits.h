#pragma once
// The limits a message must keep before the gateway looks into it: [gateway] mime_part_limit,
// mime_nesting_limit, header_size_limit and header_block_limit. A message beyond one will never
// pass, however often it is tried: its failure is permanent, and every front end answers it the
// same way (the hold queue for a scan; [milter] on_limit for the milter). Later limits of the
// same kind (an archive too deep to open, a part too large for the virus scanner) are reported
// through the same LimitBreach, so they reach the same answer.
#include <string>

#include "GatewaySettings.h"
#include "MimeLimits.h"

namespace gw {

// Why a message is beyond what the gateway looks into. Empty `setting`: within every limit.
struct LimitBreach {
    std::string setting;  // the limit broken, by its setting key ("mime_part_limit")
    std::string text;     // what broke it, short and without '%' ("more than 5000 MIME parts")

    explicit operator bool() const { return !setting.empty(); }
    // The hold reason and log text: "over mime_part_limit: more than 5000 MIME parts".
    std::string reason() const { return "over " + setting + ": " + text; }
};

// Reads the four keys of [gateway]; an absent key keeps its built-in value. False with a
// one-line reason for a value that is not a whole number from 1 up.
bool readMessageLimits(GatewaySettings& settings, OvMsgMimeLimits& out, std::string& error);

// One limit key of [gateway] read the same way, for the other limits (ArchiveLimits): `out`
// keeps its value when the key is absent.
bool readLimitSetting(GatewaySettings& settings, const char* key, size_t& out, std::string& error);

// Scans the bytes (see MimeLimits.h); nothing is parsed.
LimitBreach checkMessageLimits(const std::string& bytes, const OvMsgMimeLimits& limits);

}  // namespace gw
