#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "RecipientOutcome.h"

namespace gw {

// The outcome of one SMTP transaction. `delivered` is true when the peer took the message for at
// least one recipient; each recipient's own outcome is in `recipients`, in the order given, one
// per distinct mailbox (distinctRecipients in EnvelopeAddress.h: a mailbox given twice is one
// RCPT and one outcome).
// When the transaction failed as a whole (no connection, refused sender or data, timeout),
// `delivered` is false, `temporary` says whether a retry could help, and `reason` says why.
// When every recipient was refused that is a whole failure too, temporary only when every
// refusal was. When delivered, `code` and `reason` hold the peer's reply to the data.
struct SmtpResult {
    bool delivered = false;
    bool temporary = true;
    int code = 0;            // the reply code that ended the transaction, 0 for none
    std::string reason;      // one line: the peer's reply or the transport error
    std::vector<RecipientOutcome> recipients;
};

// Sends one message over SMTP. `data` may use LF or CRLF line ends; it goes out with CRLF.
// One transaction: the accepted recipients get one copy between them. Never throws; `host` is a
// host name or IP literal (anything else is refused without connecting).
SmtpResult sendSmtp(const std::string& host, unsigned port, const std::string& from,
                    const std::vector<std::string>& recipients, const std::string& data);
// The same for a message that lies in pieces (see MessagePieces), sent in their order.
struct ByteRange {
    const char* data;
    size_t size;
};
SmtpResult sendSmtp(const std::string& host, unsigned port, const std::string& from,
                    const std::vector<std::string>& recipients, const std::vector<ByteRange>& data);

// "host", "host:port" or "[v6]:port"; false when the text is not one of those.
bool parseHostPort(const std::string& text, unsigned defaultPort, std::string& host, unsigned& port);

}  // namespace gw
