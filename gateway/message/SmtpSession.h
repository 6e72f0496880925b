#pragma once
// What the MTA knew of the SMTP session a message came in on: the client's address, its HELO
// name, the SASL login and the listener that took it, as Postfix's pipe(8) passes them
// (${client_address}, ${client_helo}, ${sasl_username}) or a milter's macros tell them. Rules on
// the session read them from the request; the outcome line shows them. They never go into the
// message's header.
#include <string>

#include "MessageFacts.h"

namespace gw {

struct SmtpSession {
    std::string clientAddress;  // an IPv4 or IPv6 literal; empty: not known (local submission)
    std::string clientHelo;     // empty: none given
    std::string saslUsername;   // empty: not authenticated
    std::string daemonName = {};  // the MTA's name for the listener; empty: none given
    // Which values the front end was told. A value told empty is a fact (no client address for
    // a local submission, no login for a client that did not authenticate); one not told is
    // unknown to the rules, and a condition on it neither holds nor fails.
    bool clientAddressKnown = false;
    bool saslUsernameKnown = false;
    bool daemonNameKnown = false;

    bool empty() const {
        return clientAddress.empty() && clientHelo.empty() && saslUsername.empty() && daemonName.empty();
    }
};

// The session as the rules' conditions see it.
SessionFacts sessionFacts(const SmtpSession& session);

// The bounds a session value must keep: a HELO name fits in Postfix's longest SMTP line, and a
// login in the longest SASL name the usual back ends store.
constexpr size_t kMaxClientHelo = 2048;
constexpr size_t kMaxSaslUsername = 256;
constexpr size_t kMaxDaemonName = 256;

// Checks each value as it comes from the command line: the address must be an IPv4 or IPv6
// literal (the "IPv6:" tag and brackets of an SMTP address literal are allowed and taken away),
// the HELO name, the login and the daemon name must hold no control character and keep their
// bounds. Empty values
// mean "not known" and pass. False with a one-line reason naming the option; on success the
// values in `session` are the checked ones.
// `fromMacros`: the values came as the milter's macros, which the reason names instead.
bool checkSmtpSession(SmtpSession& session, std::string& error, bool fromMacros = false);

}  // namespace gw
