#pragma once
// The envelope as the host reads it off a message, and the envelope checks under the names the
// host's callers use. The checks themselves live in the mail library (EnvelopeCheck.h), where
// the rule-action library can reach them too.
#include <string>
#include <vector>

#include "Envelope.h"
#include "EnvelopeCheck.h"

class OvMsgMailMessage;

namespace gw {

using mailaddr::checkEnvelope;
using mailaddr::checkEnvelopeRecipient;
using mailaddr::checkEnvelopeSender;

// A message's envelope as it stands now ("" and none when it has no session information). The
// recipients are distinct (distinctRecipients): a blind copy to someone already listed, or a
// readdress to the same address twice, must not send or keep the message twice.
std::string envelopeSender(OvMsgMailMessage* msg);
std::vector<std::string> envelopeRecipients(OvMsgMailMessage* msg);
Envelope envelopeOf(OvMsgMailMessage* msg);

// Ours: each mailbox once, the first spelling kept, in the order given. Two addresses name the
// same mailbox when their local parts are equal byte for byte and their domains equal but for
// ASCII case ("postmaster" alone in any case); a local part is never folded, since only its own
// host may say that two spellings of it are one mailbox, and a copy too many is better than one
// lost.
std::vector<std::string> distinctRecipients(const std::vector<std::string>& recipients);

}  // namespace gw
