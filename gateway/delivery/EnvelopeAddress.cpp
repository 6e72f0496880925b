// A message's envelope as the host reads it. The checks on it are the mail library's
// (EnvelopeCheck.h).
#include "EnvelopeAddress.h"

#include <cctype>
#include <unordered_set>

#include "OvMsg.h"

namespace gw {
namespace {

// The form under which two spellings of one mailbox compare equal.
std::string mailboxKey(const std::string& address) {
    size_t at = address.rfind('@');
    std::string key = address;
    for (size_t i = at == std::string::npos ? 0 : at + 1; i < key.size(); ++i) {
        key[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
    }
    return key;
}

}  // namespace

std::vector<std::string> distinctRecipients(const std::vector<std::string>& recipients) {
    std::vector<std::string> out;
    out.reserve(recipients.size());
    std::unordered_set<std::string> seen;
    for (const auto& r : recipients) {
        if (seen.insert(mailboxKey(r)).second) out.push_back(r);
    }
    return out;
}

std::string envelopeSender(OvMsgMailMessage* msg) {
    OvMsgMailSessionInfo* session = msg->sessionInfo();
    OvMsgMailAddress* address = session ? session->senderAddress() : nullptr;
    const char* text = address ? address->address() : nullptr;
    return text ? text : "";
}

std::vector<std::string> envelopeRecipients(OvMsgMailMessage* msg) {
    OvMsgMailSessionInfo* session = msg->sessionInfo();
    return session ? distinctRecipients(session->recipients()) : std::vector<std::string>();
}

Envelope envelopeOf(OvMsgMailMessage* msg) { return {envelopeSender(msg), envelopeRecipients(msg)}; }

}  // namespace gw
