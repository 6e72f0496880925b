#pragma once
// The envelope as the host reads it off a message, and the envelope checks under the names the
// host's callers use. The checks themselves live in the mail library (EnvelopeCheck.h), where
// the rule-action library can reach them too.
#include <string>
#include <vector>

#include "EnvelopeCheck.h"

class OvMsgMailMessage;

namespace gw {

using mailaddr::checkEnvelope;
using mailaddr::checkEnvelopeRecipient;
using mailaddr::checkEnvelopeSender;

// A message's envelope as it stands now ("" and none when it has no session information).
std::string envelopeSender(OvMsgMailMessage* msg);
std::vector<std::string> envelopeRecipients(OvMsgMailMessage* msg);

}  // namespace gw
