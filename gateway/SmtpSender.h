#pragma once
#include <string>
#include <vector>

namespace gw {

// What the peer said to one RCPT TO.
struct RecipientOutcome {
    std::string address;
    bool accepted = false;
    bool temporary = false;  // a 4xx reply: trying again later may help
    int code = 0;            // the reply code, 0 when no reply came (connection lost before it)
    std::string reply;       // the reply text as the peer sent it (first line), without CRLF
};

// The outcome of one SMTP transaction. `delivered` is true when the peer took the message for at
// least one recipient; each recipient's own outcome is in `recipients`, in the order given.
// When the transaction failed as a whole (no connection, refused sender or data, timeout),
// `delivered` is false, `temporary` says whether a retry could help, and `reason` says why.
struct SmtpResult {
    bool delivered = false;
    bool temporary = true;
    int code = 0;            // the reply code that ended the transaction, 0 for none
    std::string reason;      // one line: the peer's reply or the transport error
    std::vector<RecipientOutcome> recipients;
};

// Sends one message over SMTP. `data` may use LF or CRLF line ends; it goes out with CRLF.
SmtpResult sendSmtp(const std::string& host, unsigned port, const std::string& from,
                    const std::vector<std::string>& recipients, const std::string& data);

// "host", "host:port" or "[v6]:port"; false when the text is not one of those.
bool parseHostPort(const std::string& text, unsigned defaultPort, std::string& host, unsigned& port);

}  // namespace gw
