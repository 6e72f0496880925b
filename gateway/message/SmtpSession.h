#pragma once
// What the MTA knew of the SMTP session a message came in on: the client's address, its HELO
// name and the SASL login, as Postfix's pipe(8) passes them (${client_address}, ${client_helo},
// ${sasl_username}). Rules on the session read them from the request; the outcome line shows
// them. They never go into the message's header.
#include <string>

namespace gw {

struct SmtpSession {
    std::string clientAddress;  // an IPv4 or IPv6 literal; empty: not known (local submission)
    std::string clientHelo;     // empty: none given
    std::string saslUsername;   // empty: not authenticated

    bool empty() const { return clientAddress.empty() && clientHelo.empty() && saslUsername.empty(); }
};

// The bounds a session value must keep: a HELO name fits in Postfix's longest SMTP line, and a
// login in the longest SASL name the usual back ends store.
constexpr size_t kMaxClientHelo = 2048;
constexpr size_t kMaxSaslUsername = 256;

// Checks each value as it comes from the command line: the address must be an IPv4 or IPv6
// literal (the "IPv6:" tag and brackets of an SMTP address literal are allowed and taken away),
// the HELO name and the login must hold no control character and keep their bounds. Empty values
// mean "not known" and pass. False with a one-line reason naming the option; on success the
// values in `session` are the checked ones.
bool checkSmtpSession(SmtpSession& session, std::string& error);

}  // namespace gw
