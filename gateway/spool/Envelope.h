#pragma once
// A message's envelope as one value: the sender (empty: the null sender) and the recipients.
// Whoever hands a message on takes its envelope afresh from the message at that moment, since an
// action (a readdress, a blind copy) may have changed it on the way; and every envelope is
// checked by the one check the mail library has for what may go into an SMTP command.
#include <string>
#include <vector>

namespace gw {

struct Envelope {
    std::string sender;
    std::vector<std::string> recipients;

    bool empty() const { return sender.empty() && recipients.empty(); }
    // The first address that may not go into an SMTP command unchanged, as "recipient 'x':
    // why"; empty when every one may.
    std::string check() const;
    // Only the addresses that may: what a sidecar can name of an envelope that was refused.
    Envelope usable() const;
};

// An envelope address an administrator or an MTA gives on a command line: empty when it may go
// into an SMTP command unchanged, else why not ("is not one address", the check's reason).
std::string checkGivenSender(const std::string& address);
std::string checkGivenRecipient(const std::string& address);

}  // namespace gw
