#pragma once
// A recipient's own answer from an SMTP peer: data that the sender produces, the done log and the
// queue sidecars keep, and the reports show, so it sits below all of them.
#include <string>

namespace gw {

// What the peer said to one RCPT TO.
// `accepted` means this recipient has the message: after a whole failure none is accepted, and
// those the peer had taken (code 250) or never asked (code 0) carry the failure's `temporary`,
// while those it refused keep their own. `reply` is the text after the code ("5.1.1 no such
// user"). An address holding CR, LF or NUL is never sent: code 0, permanent, and `reply` is our
// own "not sent: ..." text.
struct RecipientOutcome {
    std::string address;
    bool accepted = false;
    bool temporary = false;  // a 4xx reply: trying again later may help
    int code = 0;            // the reply code, 0 when no reply came (connection lost before it)
    std::string reply;       // the reply text as the peer sent it (first line), without CRLF
};

}  // namespace gw
