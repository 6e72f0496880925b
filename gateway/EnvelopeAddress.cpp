// A message's envelope as the host reads it. The checks on it are the mail library's
// (EnvelopeCheck.h).
#include "EnvelopeAddress.h"

#include "OvMsg.h"

namespace gw {

std::string envelopeSender(OvMsgMailMessage* msg) {
    OvMsgMailSessionInfo* session = msg->sessionInfo();
    OvMsgMailAddress* address = session ? session->senderAddress() : nullptr;
    const char* text = address ? address->address() : nullptr;
    return text ? text : "";
}

std::vector<std::string> envelopeRecipients(OvMsgMailMessage* msg) {
    OvMsgMailSessionInfo* session = msg->sessionInfo();
    return session ? session->recipients() : std::vector<std::string>();
}

}  // namespace gw
