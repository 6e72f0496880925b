#pragma once
#include <string>

#include "KolmTypes.h"
#include "TokenMap.h"

class OvMsgMailMessage;

namespace gw {

// The tokens the host knows about a message before any action runs: rule id (4), sender (23),
// envelope recipients (24), header recipients (25), mail id (30), protocol (32), rule name (33),
// host name (48) and message size (49).
void fillHostTokens(OvMsgMailMessage* msg, unsigned ruleId, size_t messageSize, KOLM::TokenMap<ScanToken>& tokens);

// The addresses of an address-list header value ("A <a@x>, b@y"), joined by ";".
std::string headerAddresses(const std::string& value);

}  // namespace gw
