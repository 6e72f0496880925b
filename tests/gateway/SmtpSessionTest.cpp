// The SMTP session values of the pipe form: what pipe(8) can pass is taken (and an SMTP address
// literal made bare), and what could smuggle a line or a flood into a log line is refused.
#include <gtest/gtest.h>

#include <string>

#include "SmtpSession.h"

namespace {

// Each case runs through checkSmtpSession on a copy of its given session, and the returned flag
// must match ok. On success the kept address must equal address: a bracketed SMTP literal comes
// back bare, so "[IPv6:2001:db8::25]" keeps "2001:db8::25". HELO and login must stay as given.
TEST(SmtpSession, TakesWhatPostfixPassesAndRefusesTheRest) {
    struct Case {
        const char* name;
        // Aggregate order is client address, HELO, SASL login, then daemon name; members left out
        // stay empty, so "nothing known" is an all-empty session.
        gw::SmtpSession given;
        bool ok;
        std::string address;  // as kept
        // Only a substring the error text must contain, not the whole text; empty for cases that
        // pass.
        const char* error;
    } cases[] = {
        {"nothing known", {}, true, "", ""},
        {"IPv4", {"192.0.2.1", "mx.example.org", "alice"}, true, "192.0.2.1", ""},
        {"IPv6", {"2001:db8::25", "", ""}, true, "2001:db8::25", ""},
        {"IPv4-mapped IPv6", {"::ffff:192.0.2.1", "", ""}, true, "::ffff:192.0.2.1", ""},
        {"SMTP address literal", {"[192.0.2.1]", "", ""}, true, "192.0.2.1", ""},
        {"SMTP IPv6 literal", {"[IPv6:2001:db8::25]", "", ""}, true, "2001:db8::25", ""},
        {"HELO that is an address literal", {"", "[192.0.2.1]", ""}, true, "", ""},
        {"octet out of range", {"300.1.2.3", "", ""}, false, "", "--client-address '300.1.2.3'"},
        {"a host name", {"mx.example.org", "", ""}, false, "", "not an IPv4 or IPv6 address"},
        {"brackets only", {"[]", "", ""}, false, "", "--client-address"},
        {"address with a line break", {"192.0.2.1\n", "", ""}, false, "", "--client-address '192.0.2.1\\x0A'"},
        {"HELO with a line break", {"", "mx\r\nX-Injected: 1", ""}, false, "", "--client-helo"},
        {"HELO with an escape", {"", "mx\x1b[2J", ""}, false, "", "holds a control character"},
        {"HELO at the bound", {"", std::string(gw::kMaxClientHelo, 'h'), ""}, true, "", ""},
        {"HELO beyond the bound", {"", std::string(gw::kMaxClientHelo + 1, 'h'), ""}, false, "", "--client-helo is longer"},
        {"login at the bound", {"", "", std::string(gw::kMaxSaslUsername, 'u')}, true, "", ""},
        {"login beyond the bound", {"", "", std::string(gw::kMaxSaslUsername + 1, 'u')}, false, "", "--sasl-username is longer"},
        {"login with a tab", {"", "", "alice\tbob"}, false, "", "--sasl-username"},
        {"UTF-8 login", {"", "", "j\xc3\xb6rg@example.org"}, true, "", ""},
        {"daemon name", {"", "", "", "submission"}, true, "", ""},
        {"daemon name with a line break", {"", "", "", "smtpd\nX"}, false, "", "--daemon-name 'smtpd\\x0AX' holds"},
        {"daemon name beyond the bound", {"", "", "", std::string(gw::kMaxDaemonName + 1, 'd')}, false, "",
         "--daemon-name is longer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the check may rewrite the address in place while c.given stays the
        // reference for what came in.
        gw::SmtpSession session = c.given;
        std::string error;
        // The error is streamed so that a wrong verdict shows the text the check produced.
        EXPECT_EQ(gw::checkSmtpSession(session, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(session.clientAddress, c.address);
            EXPECT_EQ(session.clientHelo, c.given.clientHelo);
            EXPECT_EQ(session.saslUsername, c.given.saslUsername);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // The error must stay a single log line even when the refused value held a line break.
            EXPECT_EQ(error.find('\n'), std::string::npos);
            // On refusal no bracket is stripped, so "[]" stays "[]" rather than becoming empty.
            EXPECT_EQ(session.clientAddress, c.given.clientAddress);  // nothing changed
        }
    }
}

}  // namespace
