#pragma once
// Envelope addresses end up inside SMTP commands and sidecars. One that carries a line break, a
// space or an angle bracket could smuggle a second command or ESMTP parameters ("bob@x>
// NOTIFY=SUCCESS"), so each is checked before it reaches either. The host checks every envelope
// here, and the library can check an address it is about to send to by the same rules.
//
// Accepted: local@domain with a dot-atom or quoted local part of at most 64 bytes, a domain of at
// most 255 bytes (letters, digits, "-", "." and UTF-8, or an address literal in brackets), the
// whole at most 254 bytes; "postmaster" alone as a recipient; the empty (null) sender.
// Anything else is refused with a reason naming the first fault. Pure functions over bytes:
// nothing is changed, so callers decide whether a refusal means "bad usage" (the command line)
// or "hold the message" (an address taken from a header).
#include <string>
#include <vector>

namespace mailaddr {

bool checkEnvelopeSender(const std::string& address, std::string& why);
bool checkEnvelopeRecipient(const std::string& address, std::string& why);

// The first bad address of an envelope, as "recipient 'x': why" with the address printable
// (control bytes and bytes that are not UTF-8 as \xNN); empty when all are good.
std::string checkEnvelope(const std::string& sender, const std::vector<std::string>& recipients);

}  // namespace mailaddr
