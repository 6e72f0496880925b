// Checking the SMTP session values given on the command line. They reach log lines and rules, so
// a value with a line break or escape sequence, or a megabyte of HELO, is refused here rather than
// carried along. Nothing is changed when a check fails.
#include "SmtpSession.h"

#include <arpa/inet.h>

#include "SafeText.h"

namespace gw {
namespace {

bool isIpLiteral(const std::string& text) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// "[192.0.2.1]", "[IPv6:2001:db8::1]" and "IPv6:2001:db8::1" are the forms an address takes
// inside SMTP; the bare literal is what is kept.
std::string bareAddress(std::string text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (text.size() > 5 && text.compare(0, 5, "IPv6:") == 0) text = text.substr(5);
    return text;
}

bool hasControl(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

bool checkSmtpSession(SmtpSession& session, std::string& error, bool fromMacros) {
    const std::string client = fromMacros ? "{client_addr}" : "--client-address";
    const std::string helo = fromMacros ? "{s}" : "--client-helo";
    const std::string login = fromMacros ? "{auth_authen}" : "--sasl-username";
    const std::string daemon = fromMacros ? "{daemon_name}" : "--daemon-name";
    std::string address = bareAddress(session.clientAddress);
    if (!session.clientAddress.empty() && !isIpLiteral(address)) {
        error = client + " '" + visible(session.clientAddress) + "' is not an IPv4 or IPv6 address";
        return false;
    }
    if (hasControl(session.clientHelo)) {
        error = helo + " '" + visible(session.clientHelo) + "' holds a control character";
        return false;
    }
    if (session.clientHelo.size() > kMaxClientHelo) {
        error = helo + " is longer than " + std::to_string(kMaxClientHelo) + " bytes";
        return false;
    }
    if (hasControl(session.saslUsername)) {
        error = login + " '" + visible(session.saslUsername) + "' holds a control character";
        return false;
    }
    if (session.saslUsername.size() > kMaxSaslUsername) {
        error = login + " is longer than " + std::to_string(kMaxSaslUsername) + " bytes";
        return false;
    }
    if (hasControl(session.daemonName)) {
        error = daemon + " '" + visible(session.daemonName) + "' holds a control character";
        return false;
    }
    if (session.daemonName.size() > kMaxDaemonName) {
        error = daemon + " is longer than " + std::to_string(kMaxDaemonName) + " bytes";
        return false;
    }
    session.clientAddress = address;
    return true;
}

SessionFacts sessionFacts(const SmtpSession& session) {
    SessionFacts facts;
    if (session.clientAddressKnown) facts.clientAddress = session.clientAddress;
    if (session.saslUsernameKnown) facts.authenticatedUser = session.saslUsername;
    if (session.daemonNameKnown) facts.daemonName = session.daemonName;
    return facts;
}

}  // namespace gw
