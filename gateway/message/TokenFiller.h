#pragma once
#include <string>

#include "AddressList.h"
#include "KolmTypes.h"
#include "TokenMap.h"

class OvMsgEntity;
class OvMsgMailMessage;

namespace gw {

// The tokens the host knows about a message before any action runs: rule id (4), sender (23),
// envelope recipients (24), header recipients (25), mail id (30), protocol (32), rule name (33),
// host name (48) and message size (49).
void fillHostTokens(OvMsgMailMessage* msg, unsigned ruleId, size_t messageSize, KOLM::TokenMap<ScanToken>& tokens);

// The mailboxes of the To and Cc fields, in that order, as the mail library reads them
// (AddressList.h); `unreadable` names the first text in them that is not an address.
mailaddr::AddressList headerRecipients(OvMsgEntity* root);

}  // namespace gw
