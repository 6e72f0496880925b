// The envelope value and its checks (Envelope.h), over the mail library's address check.
#include "Envelope.h"

#include "EnvelopeCheck.h"

namespace gw {

std::string Envelope::check() const { return mailaddr::checkEnvelope(sender, recipients); }

Envelope Envelope::usable() const {
    Envelope fit;
    std::string why;
    if (mailaddr::checkEnvelopeSender(sender, why)) fit.sender = sender;
    for (const auto& r : recipients) {
        if (mailaddr::checkEnvelopeRecipient(r, why)) fit.recipients.push_back(r);
    }
    return fit;
}

std::string checkGivenSender(const std::string& address) {
    std::string why;
    return mailaddr::checkEnvelopeSender(address, why) ? std::string() : why;
}

std::string checkGivenRecipient(const std::string& address) {
    // A list separator would make one argument several recipients in the message library.
    if (address.find(';') != std::string::npos) return "is not one address";
    std::string why;
    return mailaddr::checkEnvelopeRecipient(address, why) ? std::string() : why;
}

}  // namespace gw
