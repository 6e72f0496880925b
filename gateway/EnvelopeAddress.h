#pragma once
#include <string>
#include <vector>

class OvMsgMailMessage;

namespace gw {

// Envelope addresses end up inside SMTP commands and sidecars. One that carries a line break, a
// space or an angle bracket could smuggle a second command or ESMTP parameters ("bob@x>
// NOTIFY=SUCCESS"), so each is checked before it reaches either.
//
// Accepted: local@domain with a dot-atom or quoted local part of at most 64 bytes, a domain of at
// most 255 bytes (letters, digits, "-", "." and UTF-8, or an address literal in brackets), the
// whole at most 254 bytes; "postmaster" alone as a recipient; the empty (null) sender.
// Anything else is refused with a reason naming the first fault.
bool checkEnvelopeSender(const std::string& address, std::string& why);
bool checkEnvelopeRecipient(const std::string& address, std::string& why);

// The first bad address of an envelope, as "recipient 'x': why"; empty when all are good.
std::string checkEnvelope(const std::string& sender, const std::vector<std::string>& recipients);

// A message's envelope as it stands now ("" and none when it has no session information).
std::string envelopeSender(OvMsgMailMessage* msg);
std::vector<std::string> envelopeRecipients(OvMsgMailMessage* msg);

}  // namespace gw
