#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "RecipientOutcome.h"
#include "Status.h"

namespace gw {

// The outcome of one SMTP transaction. `status` is success when the peer took the message for
// at least one recipient; each recipient's own outcome is in `recipients`, in the order given, one
// per distinct mailbox (distinctRecipients in EnvelopeAddress.h: a mailbox given twice is one
// RCPT and one outcome).
// When the transaction failed as a whole (no connection, refused sender or data, timeout),
// `status` is a temporary or permanent failure whose one-line text says why. When every
// recipient was refused that is a whole failure too, temporary only when every refusal was. When
// delivered, `code` and `reply` hold the peer's reply to the data. A result nobody filled in is a
// temporary failure: a message is never taken for sent by default.
struct SmtpResult {
    Status status = Status::temporaryFailure("not sent");
    int code = 0;            // the reply code that ended the transaction, 0 for none
    std::string reply;       // delivered: one line, the peer's reply to the data
    std::vector<RecipientOutcome> recipients;

    bool delivered() const { return status.ok(); }
    // One line: the peer's reply when delivered, else why not.
    const std::string& reason() const { return status.ok() ? reply : status.text(); }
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
