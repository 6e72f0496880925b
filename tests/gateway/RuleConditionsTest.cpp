// The conditions of a rule: what each key asks of a message, its negation, repeated and
// combined keys, session values nobody told (neither a condition nor its negation holds), the
// attachment keys holding on one and the same part, and the bad values refused at start-up with
// their section and line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CidrList.h"
#include "HtmlText.h"
#include "RuleConfig.h"
#include "RulePattern.h"
#include "SizeBound.h"
#include "support/CliRun.h"

#include <nlohmann/json.hpp>

namespace {

enum class Session { Told, NotTold, ToldEmpty };

// Builds the same message for every case, so each expected truth can be checked by hand against
// these values. Only the session values change with the argument.
gw::PlainMessageFacts facts(Session session) {
    gw::PlainMessageFacts f;
    f.envelopeSender = "alice@example.org";
    f.envelopeRecipients = {"bob@example.net", "carol@example.com"};
    // X-Tag appears twice with names that differ in case. "header = X-Tag: ^two$" holding shows
    // that header names match without regard to case and that every instance is tried, not only
    // the first.
    f.header = {{"Subject", "Quarterly INVOICE"}, {"X-Tag", "one"}, {"x-tag", "two"}};
    // Chosen to sit between the size bounds in the table. 19K is 19456, below 20000, so ">19K"
    // holds. 20k is 20480, so ">20k" fails, and "<20000" fails because the bound is strict.
    f.size = 20000;
    // The first part has "please" only after a newline, and the second part starts with "second".
    // So "^second" holds while "^please" holds only with (?m): ^ anchors at the start of each part
    // but not after a line break inside one.
    f.texts = {"Hello,\nplease pay   the invoice today.", "second part"};
    if (session == Session::Told) {
        f.smtp.clientAddress = "192.0.2.10";
        f.smtp.authenticatedUser = "alice";
        f.smtp.daemonName = "smtpd-submission";
    } else if (session == Session::ToldEmpty) {
        f.smtp.clientAddress = "";
        f.smtp.authenticatedUser = "";
        f.smtp.daemonName = "";
    }
    return f;
}

// Wraps the conditions in a one-rule settings text and returns the rule's truth for these facts.
// It can also hand back the candidate indices the rule marked and its found text.
gw::Truth evaluate(const std::string& conditions, const gw::MessageFacts& f, std::vector<size_t>* marked = nullptr,
                   std::string* found = nullptr) {
    gw::RuleSet rules;
    std::string error;
    // local_domains must be present because a direction condition is refused at parse time without
    // it. The leading dot on .example.net also lets subdomains count as local, as the direction
    // test shows with Sub.Example.NET.
    const std::string text = "[gateway]\nlocal_domains = example.org, .example.net\n[rule r]\nid = 1\n" + conditions +
                             "\naction = delete\n";
    EXPECT_TRUE(gw::parseRules(text, rules, error)) << error;
    // If parsing failed (already reported by the EXPECT above), this returns Unknown instead of
    // indexing an empty set.
    if (rules.size() != 1) return gw::Truth::Unknown;
    gw::ConditionResult r = gw::matchRule(rules[0], f);
    if (marked != nullptr) *marked = r.candidates;
    if (found != nullptr) *found = r.found;
    return r.truth;
}

using gw::Truth;

// A rule's attachment conditions on stated candidates: whether it holds, which candidates it
// marks and, when given, what it found on the first.
struct CandidateCase {
    // The rule's condition lines, joined by newlines, as they would appear inside a rule section.
    const char* conditions;
    Truth expected;
    // Indices into the facts' candidates, in order. An empty list means the rule marks none, which
    // is also what a rule holding only through a negation expects.
    std::vector<size_t> marked;
    // An empty string means the found text is not checked (see the test in expectCandidateCases).
    const char* found = "";
};

// N is deduced from the array so a case table can be passed without a size. Each case runs through
// evaluate with the same facts.
template <size_t N>
void expectCandidateCases(const gw::MessageFacts& f, const CandidateCase (&cases)[N]) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conditions);
        std::vector<size_t> marked;
        std::string found;
        // Compared through truthName so a failure prints a readable name.
        EXPECT_EQ(gw::truthName(evaluate(c.conditions, f, &marked, &found)), gw::truthName(c.expected));
        // Checked for every case, so a case written with {} asserts that nothing was marked.
        EXPECT_EQ(marked, c.marked);
        // Only cases that spell out a found text check it. It describes the first marked candidate
        // using the patterns as written in the rule, e.g. "file name *.EXE".
        if (*c.found != '\0') {
            EXPECT_EQ(found, c.found);
        }
    }
}

TEST(RuleConditions, EachKeyItsNegationAndTheirCombinations) {
    struct Case {
        const char* conditions;
        Session session;
        // The truth the one-rule set should give, compared by name.
        Truth expected;
    } cases[] = {
        {"sender = *@example.org", Session::Told, Truth::Holds},
        {"not sender = *@example.org", Session::Told, Truth::DoesNot},
        {"sender = re:^ALICE@", Session::Told, Truth::Holds},
        {"sender = re:^bob@", Session::Told, Truth::DoesNot},
        // Two "not" lines of a key exempt both values.
        {"not sender = x@example.org\nnot sender = alice@example.org", Session::Told, Truth::DoesNot},
        {"not sender = x@example.org\nnot sender = y@example.org", Session::Told, Truth::Holds},
        {"recipient = @example.com", Session::Told, Truth::Holds},
        {"recipient = @example.edu", Session::Told, Truth::DoesNot},
        {"header = Subject: invoice", Session::Told, Truth::Holds},
        {"header = X-Tag: ^two$", Session::Told, Truth::Holds},
        {"not header = Subject: ^invoice", Session::Told, Truth::Holds},
        {"header = Received: .", Session::Told, Truth::DoesNot},
        {"body = pay\\s+the", Session::Told, Truth::Holds},
        {"body = ^second", Session::Told, Truth::Holds},
        {"body = (?m)^please", Session::Told, Truth::Holds},
        {"body = ^please", Session::Told, Truth::DoesNot},
        {"not body = refund", Session::Told, Truth::Holds},
        {"message_size = >19K", Session::Told, Truth::Holds},
        {"message_size = >20k", Session::Told, Truth::DoesNot},
        {"message_size = <1M", Session::Told, Truth::Holds},
        {"message_size = <20000", Session::Told, Truth::DoesNot},
        {"client = 192.0.2.0/24", Session::Told, Truth::Holds},
        {"client = 10.0.0.0/8, 2001:db8::/32", Session::Told, Truth::DoesNot},
        {"client = 10.0.0.0/8\nclient = 192.0.2.10", Session::Told, Truth::Holds},
        {"not client = 192.0.2.0/24", Session::Told, Truth::DoesNot},
        {"authenticated = yes", Session::Told, Truth::Holds},
        {"authenticated = no", Session::Told, Truth::DoesNot},
        {"authenticated = AL*", Session::Told, Truth::Holds},
        {"authenticated = re:^bob$", Session::Told, Truth::DoesNot},
        {"daemon = smtpd-*", Session::Told, Truth::Holds},
        {"not daemon = smtpd-*", Session::Told, Truth::DoesNot},
        {"direction = outbound", Session::Told, Truth::Holds},
        {"direction = inbound", Session::Told, Truth::DoesNot},
        {"direction = internal", Session::Told, Truth::DoesNot},
        // Different keys must all hold.
        {"sender = *@example.org\nclient = 10.0.0.0/8", Session::Told, Truth::DoesNot},
        {"sender = *@example.org\nclient = 192.0.2.0/24\nbody = invoice", Session::Told, Truth::Holds},
        // Session values nobody told: neither the condition nor its negation holds...
        {"client = 192.0.2.0/24", Session::NotTold, Truth::Unknown},
        {"not client = 192.0.2.0/24", Session::NotTold, Truth::Unknown},
        {"authenticated = yes", Session::NotTold, Truth::Unknown},
        {"not authenticated = no", Session::NotTold, Truth::Unknown},
        {"daemon = *", Session::NotTold, Truth::Unknown},
        // ...unless another key already fails, or what they decide is known without them.
        {"client = 192.0.2.0/24\nsender = nobody@example.org", Session::NotTold, Truth::DoesNot},
        {"direction = outbound", Session::NotTold, Truth::Holds},
        // Told empty: no client address (a local submission), no login.
        {"client = 0.0.0.0/0", Session::ToldEmpty, Truth::DoesNot},
        {"not client = 0.0.0.0/0", Session::ToldEmpty, Truth::Holds},
        {"authenticated = no", Session::ToldEmpty, Truth::Holds},
        {"authenticated = *", Session::ToldEmpty, Truth::DoesNot},
        // The attachments were not inspected.
        {"attachments = >0", Session::Told, Truth::Unknown},
        {"not attachment_name = *.exe", Session::Told, Truth::Unknown},
    };
    // Each case gets freshly built facts, so no case can change another's message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conditions);
        // The case's conditions alone decide the result, because evaluate adds only the id and a
        // delete action.
        EXPECT_EQ(gw::truthName(evaluate(c.conditions, facts(c.session))), gw::truthName(c.expected));
    }
}

// Direction turns on which domains are ours and on the login: a sender from elsewhere who
// authenticated sends outbound; one who did not, or whose login nobody told, is not known to.
TEST(RuleConditions, DirectionFromLocalDomainsAndTheLogin) {
    // Each case replaces the envelope of the standard facts and asks for one direction, with local
    // domains example.org and .example.net.
    struct Case {
        const char* sender;
        std::vector<std::string> recipients;
        Session session;
        // Written as the value after "direction =", so it may be any of inbound, outbound or
        // internal.
        const char* direction;
        Truth expected;
    } cases[] = {
        {"a@example.org", {"x@elsewhere.com"}, Session::NotTold, "outbound", Truth::Holds},
        {"a@Sub.Example.NET", {"x@example.org"}, Session::NotTold, "internal", Truth::Holds},
        {"a@example.net", {"x@example.org"}, Session::NotTold, "internal", Truth::Holds},
        {"a@elsewhere.com", {"x@example.org"}, Session::ToldEmpty, "inbound", Truth::Holds},
        {"a@elsewhere.com", {"x@example.org"}, Session::NotTold, "inbound", Truth::Unknown},
        {"a@elsewhere.com", {"x@example.org"}, Session::Told, "inbound", Truth::DoesNot},
        {"a@elsewhere.com", {"x@other.com"}, Session::Told, "outbound", Truth::Holds},
        {"a@elsewhere.com", {"x@other.com"}, Session::ToldEmpty, "outbound", Truth::DoesNot},
        {"a@notexample.org", {"x@example.org"}, Session::ToldEmpty, "inbound", Truth::Holds},
        {"", {"x@example.org"}, Session::ToldEmpty, "inbound", Truth::Holds},
        {"a@example.org", {"x@example.org", "y@other.com"}, Session::ToldEmpty, "internal", Truth::DoesNot},
    };
    for (const auto& c : cases) {
        // The trace names both the sender and the direction asked, since several cases share a
        // sender.
        SCOPED_TRACE(std::string(c.sender) + " " + c.direction);
        // The session comes from the case, but everything else in the standard facts stays. Only
        // the envelope below is replaced.
        gw::PlainMessageFacts f = facts(c.session);
        f.envelopeSender = c.sender;
        // Internal needs every recipient to be local. With one foreign recipient among local ones,
        // "internal" fails even for a local sender.
        f.envelopeRecipients = c.recipients;
        EXPECT_EQ(gw::truthName(evaluate(std::string("direction = ") + c.direction, f)), gw::truthName(c.expected));
    }
}

// The attachment keys of a rule hold on one and the same candidate, and mark it.
TEST(RuleConditions, AttachmentKeysHoldOnOneCandidate) {
    // Three candidates: a disguised executable, a large text file, and an encrypted archive
    // member. The table checks which keys hold on each one and which indices get marked.
    gw::PlainMessageFacts f = facts(Session::Told);
    gw::AttachmentCandidate exe;
    exe.name = "invoice.pdf.exe";
    // The extensions list is what extension conditions read. The member below has none set, so
    // "attachment_extension = js" fails even though its name ends in .js.
    exe.extensions = {"pdf", "exe"};
    exe.declaredType = "application/pdf";
    // Declared and detected types differ. attachment_type matches either one,
    // attachment_type_declared only the first and attachment_type_detected only the second.
    exe.detectedType = "application/x-dosexec";
    // "attachment_type_detected = PE32 executable*" holding shows that detected-type patterns are
    // also tried against this description.
    exe.detectedDescription = "PE32 executable (GUI) Intel 80386, for MS Windows";
    exe.size = 5000;
    exe.partPath = "2";
    gw::AttachmentCandidate big;
    // The trailing dot and space are there to test "*.txt", which still holds on this name.
    big.name = "notes.txt. ";
    big.extensions = {"txt"};
    big.declaredType = "text/plain";
    // 2 << 20 is 2097152 bytes, above the 1M bound of 1048576, so ">1M" holds on this candidate
    // only.
    big.size = 2 << 20;
    big.partPath = "3";
    gw::AttachmentCandidate member;
    member.name = "a.js";
    // Counts for archive_encrypted, which marks index 2.
    member.encrypted = true;
    member.partPath = "4";
    // A memberPath makes this an archive member. It is left out of the "attachments" count, so
    // with two real parts ">1" holds and ">2" fails.
    member.memberPath = "a.js";
    f.candidates = std::vector<gw::AttachmentCandidate>{exe, big, member};
    // Positive keys of one rule must hold on the same candidate, and every candidate that
    // qualifies is marked. A negated attachment key looks at all candidates: "not attachment_name
    // = *.exe" fails on big too, because the exe exists.
    const CandidateCase cases[] = {
        {"attachment_name = *.EXE", Truth::Holds, {0}, "file name *.EXE"},
        {"attachment_name = *.exe\nattachment_size = >1M", Truth::DoesNot, {}},
        {"attachment_name = *.exe\nattachment_type = application/x-dosexec", Truth::Holds, {0},
         "file name *.exe, type application/x-dosexec"},
        // Every extension counts, not only the last.
        {"attachment_extension = PDF", Truth::Holds, {0}, "extension PDF"},
        {"attachment_extension = exe\nattachment_extension = txt", Truth::Holds, {0, 1}},
        {"attachment_extension = js", Truth::DoesNot, {}},
        {"not attachment_extension = pdf", Truth::DoesNot, {}},
        {"attachment_type_declared = application/x-dosexec", Truth::DoesNot, {}},
        {"attachment_type_detected = application/*", Truth::Holds, {0}},
        {"attachment_type = application/pdf", Truth::Holds, {0}},
        {"attachment_type_detected = PE32 executable*", Truth::Holds, {0}},
        {"attachment_type_declared = re:executable", Truth::DoesNot, {}},
        // Trailing dots and spaces some programs drop do not hide the name.
        {"attachment_name = *.txt", Truth::Holds, {1}},
        {"attachment_name = *.exe\nattachment_name = *.txt", Truth::Holds, {0, 1}},
        {"attachment_size = >1M\nnot attachment_name = *.exe", Truth::DoesNot, {}},
        {"attachment_size = >1M\nnot attachment_name = *.scr", Truth::Holds, {1}},
        {"not attachment_name = *.exe", Truth::DoesNot, {}},
        {"not attachment_name = *.scr", Truth::Holds, {}},
        {"archive_encrypted = yes", Truth::Holds, {2}},
        {"unscannable = yes", Truth::DoesNot, {}},
        // Archive members are not attachments of the message.
        {"attachments = >1", Truth::Holds, {}},
        {"attachments = >2", Truth::DoesNot, {}},
        {"sender = nobody@example.org\nattachment_name = *.exe", Truth::DoesNot, {}},
    };
    // All cases share the facts above. Neither evaluate nor the helper changes them.
    expectCandidateCases(f, cases);
}

// The scanner's verdicts: only a file it gave a verdict on is infected or clean; one it did
// not scan (an archive member, reported on its part) is neither.
TEST(RuleConditions, VirusHoldsOnWhatTheScannerNamed) {
    // The member shares partPath "2" with the infected zip but was not scanned itself. It has no
    // verdict, so neither "virus = yes" nor "virus = no" can hold on it.
    gw::PlainMessageFacts f = facts(Session::Told);
    gw::AttachmentCandidate infected;
    infected.name = "invoice.zip";
    infected.extensions = {"zip"};
    infected.scanned = true;
    // "virus = win.trojan.*" holding shows that virus globs ignore case against this name.
    infected.virusName = "Win.Trojan.Agent-1";
    infected.partPath = "2";
    gw::AttachmentCandidate clean;
    clean.name = "notes.pdf";
    clean.extensions = {"pdf"};
    // Scanned with no virus name, this is the only candidate "virus = no" marks.
    clean.scanned = true;
    clean.partPath = "3";
    gw::AttachmentCandidate member;
    member.name = "a.exe";
    member.partPath = "2";
    member.memberPath = "a.exe";
    f.candidates = std::vector<gw::AttachmentCandidate>{infected, clean, member};
    // "not virus = Eicar-*" holds and marks nothing, like other negations. "virus =
    // no\nattachment_name = *.exe" fails because the only .exe is the unscanned member.
    const CandidateCase cases[] = {
        {"virus = yes", Truth::Holds, {0}, "virus"},
        {"virus = no", Truth::Holds, {1}, "no virus"},
        {"virus = win.trojan.*", Truth::Holds, {0}, "virus win.trojan.*"},
        {"virus = re:^Eicar", Truth::DoesNot, {}},
        {"not virus = yes", Truth::DoesNot, {}},
        {"not virus = Eicar-*", Truth::Holds, {}},
        // Attachment keys hold on one file together.
        {"virus = yes\nattachment_name = *.pdf", Truth::DoesNot, {}},
        {"virus = yes\nattachment_name = *.zip", Truth::Holds, {0}, "virus, file name *.zip"},
        {"virus = no\nattachment_name = *.exe", Truth::DoesNot, {}},
    };
    // Then checks which rules make the part handling ask for a virus scan.
    expectCandidateCases(f, cases);
    gw::RuleSet rules;
    std::string error;
    ASSERT_TRUE(gw::parseRules("[rule a]\nid = 1\nnot virus = yes\naction = delete\n[rule b]\nid = 2\n"
                               "attachment_name = *.exe\naction = delete\n", rules, error)) << error;
    // A negated virus condition needs scanning too, since its truth rests on the verdicts.
    EXPECT_TRUE(rules[0].conditions.partNeeds().virus);
    EXPECT_FALSE(rules[1].conditions.partNeeds().virus);
    // The set-wide result is true here because rule a needs a scan, even though rule b does not.
    EXPECT_TRUE(gw::partNeeds(rules).virus);
}

// Regex forms the host engine does not run (a back-reference, a lookahead) are refused at
// start-up. So are a K suffix on a count, networks with prefixes that are too long, and "not" on a
// key that is not a condition.
TEST(RuleConditions, BadValuesStopTheStartWithSectionAndLine) {
    struct Case {
        const char* lines;
        // Matched as a substring of the error, so it can be just the leading part of the message.
        const char* expected;
    } cases[] = {
        {"header = Subject: (a)\\1", "[rule a] line 3: header regex '(a)\\1' is not a regex this host runs: "},
        {"header = Subject: (?=look)", "[rule a] line 3: header regex '(?=look)'"},
        {"body = [unclosed", "[rule a] line 3: body regex '[unclosed'"},
        {"sender = re:(", "[rule a] line 3: sender '(' is not a regex"},
        {"attachment_name = [abc", "[rule a] line 3: attachment_name glob '[abc' leaves a [ set open"},
        {"message_size = 10", "[rule a] line 3: message_size '10' is not >N or <N"},
        {"message_size = >10G", "[rule a] line 3: message_size '>10G'"},
        {"attachments = >1K", "[rule a] line 3: attachments '>1K' is not >N or <N"},
        {"attachment_size = <", "[rule a] line 3: attachment_size '<'"},
        {"client = 10.0.0.0/33", "[rule a] line 3: client '10.0.0.0/33' is not an IPv4 or IPv6 network"},
        {"client = 10.0.0.0/8,example.org", "[rule a] line 3: client 'example.org' is not"},
        {"client = 2001:db8::/129", "[rule a] line 3: client '2001:db8::/129'"},
        {"client = ,", "[rule a] line 3: client names no network"},
        {"direction = sideways", "[rule a] line 3: direction 'sideways' is not inbound, outbound or internal"},
        {"archive_encrypted = maybe", "[rule a] line 3: archive_encrypted 'maybe' is not yes or no"},
        {"virus = [abc", "[rule a] line 3: virus glob '[abc' leaves a [ set open"},
        {"not virus = re:(", "[rule a] line 3: not virus '(' is not a regex"},
        {"not id = 3", "[rule a] line 3: 'not' takes a condition key, not 'id'"},
        {"not colour = red", "[rule a] line 3: 'not' takes a condition key, not 'colour'"},
        {"sender = a@example.org\nnot recipient = re:[", "[rule a] line 4: not recipient"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        gw::RuleSet rules;
        std::string error;
        EXPECT_FALSE(gw::parseRules(std::string("[rule a]\nid = 1\n") + c.lines + "\naction = delete\n", rules, error));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

// direction needs our domains; without them it would call every sender foreign.
TEST(RuleConditions, DirectionNeedsLocalDomains) {
    // The first parse has no [gateway] section at all. The second has local_domains that are not
    // domains.
    gw::RuleSet rules;
    std::string error;
    EXPECT_FALSE(gw::parseRules("[rule a]\nid = 1\ndirection = inbound\naction = delete\n", rules, error));
    // Reported at the direction line, not at a [gateway] line.
    EXPECT_NE(error.find("[rule a] line 3: direction needs [gateway] local_domains"), std::string::npos) << error;
    // Reuses rules and error, so the error tested below comes only from this parse.
    EXPECT_FALSE(gw::parseRules("[gateway]\nlocal_domains = a@b.org\n[rule a]\nid = 1\ndirection = inbound\n"
                                "action = delete\n",
                                rules, error));
    EXPECT_NE(error.find("[rule a] line 5: direction needs [gateway] local_domains, which is not a list of domains: "
                         "'a@b.org' is not a domain"),
              std::string::npos)
        << error;
}

// Which session values a rule set makes the milter ask the MTA for.
TEST(RuleConditions, SessionNeedsFollowTheKeysUsed) {
    // A sender-only rule needs no session value. "not client" then needs the client address, and
    // direction needs the login. No rule here tests the daemon.
    gw::RuleSet rules;
    std::string error;
    // Sender conditions read the envelope, not the session.
    ASSERT_TRUE(gw::parseRules("[rule a]\nid = 1\nsender = x@y\naction = delete\n", rules, error)) << error;
    EXPECT_FALSE(gw::sessionNeeds(rules).any());
    ASSERT_TRUE(gw::parseRules("[gateway]\nlocal_domains = y\n[rule a]\nid = 1\nnot client = 10.0.0.0/8\n"
                               "action = delete\n[rule b]\nid = 2\ndirection = inbound\naction = delete\n",
                               rules, error))
        << error;
    gw::SessionNeeds needs = gw::sessionNeeds(rules);
    EXPECT_TRUE(needs.clientAddress);
    EXPECT_TRUE(needs.authenticatedUser);
    // Only keys that are used cause a request, so the daemon name stays off.
    EXPECT_FALSE(needs.daemonName);
}

// Glob cases show that matching ignores case, including é against É, and that ? takes one
// character. . ( ) | are literal, a backslash escapes * and ?, and * crosses a newline. A byte
// that is not valid UTF-8 still counts as one character.
TEST(RuleValues, GlobsNetworksAndBounds) {
    struct Glob {
        const char* pattern;
        const char* text;
        bool matches;
    } globs[] = {
        {"*.exe", "INVOICE.PDF.EXE", true},  {"*.exe", "invoice.exe.pdf", false}, {"?.js", "a.js", true},
        {"?.js", "ab.js", false},            {"[ab]*.zip", "B1.zip", true},       {"[!ab]*", "a", false},
        {"r\\*sum\\?", "r*sum?", true},      {"r\\*sum\\?", "rasumx", false},     {"a.b", "axb", false},
        {"(x)|y", "(x)|y", true},            {"(x)|y", "y", false},               {"*", "", true},
        {"é*.txt", "ÉTÉ.txt", true},         {"line*", "line\nbreak", true},
        // Names that are not UTF-8 (a Latin-1 "résumé", a stray lead byte) are not a way past a rule.
        {"*.exe", "r\xe9sum\xe9.exe", true},  {"r?sum?.EXE", "r\xe9sum\xe9.exe", true},
        {"*.exe", "\xc0\xaf.exe", true},      {"*.pdf", "r\xe9sum\xe9.exe", false},
    };
    for (const auto& g : globs) {
        SCOPED_TRACE(std::string(g.pattern) + " ~ " + g.text);
        gw::RulePattern p;
        std::string why;
        // Every pattern in the table must compile, so a false below is a failed match, not a
        // refused pattern.
        ASSERT_TRUE(gw::RulePattern::glob(g.pattern, p, why)) << why;
        EXPECT_EQ(p.matches(g.text), g.matches);
    }

    // A bare address is a single host. IPv4 and IPv4-mapped IPv6 match across forms, and ::/0 does
    // not take a plain IPv4. An "IPv6:" prefix and brackets on the address are accepted. An
    // address that cannot be read is simply not contained.
    struct Net {
        const char* list;
        const char* address;
        bool contains;
    } nets[] = {
        {"192.0.2.0/24", "192.0.2.255", true},
        {"192.0.2.0/24", "192.0.3.1", false},
        {"192.0.2.128/25", "192.0.2.127", false},
        {"192.0.2.1", "192.0.2.1", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"2001:db8::/32", "2001:DB8:0:1::5", true},
        {"2001:db8::/32", "2001:db9::5", false},
        {"192.0.2.0/24", "::ffff:192.0.2.7", true},
        {"::ffff:192.0.2.0/120", "192.0.2.7", true},
        {"192.0.2.0/24", "IPv6:::ffff:192.0.2.7", true},
        {"192.0.2.0/24", "[192.0.2.7]", true},
        {"::/0", "192.0.2.7", false},
        {"10.0.0.0/8", "not-an-address", false},
    };
    for (const auto& n : nets) {
        SCOPED_TRACE(std::string(n.list) + " ∋ " + n.address);
        gw::CidrList list;
        std::string why;
        ASSERT_TRUE(gw::CidrList::parse(n.list, list, why)) << why;
        // A network list is parsed once and then asked about one address.
        EXPECT_EQ(list.contains(n.address), n.contains);
    }

    // K and M are 1024 and 1048576, either case, with a space allowed after the operator. Both
    // comparisons are strict: 10240 is not >10K, and 1048576 is not <1M.
    struct Bound {
        const char* text;
        uint64_t value;
        bool holds;
    } bounds[] = {
        {">10K", 10240, false}, {">10K", 10241, true}, {"<1m", 1048575, true},
        {"<1M", 1048576, false}, {"> 5", 6, true},     {">999999999999M", ~0ULL, true},
    };
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.text);
        gw::SizeBound bound;
        std::string why;
        // The true argument is the same for every case.
        ASSERT_TRUE(gw::SizeBound::parse(b.text, true, bound, why)) << why;
        // The last case asks about the largest uint64 value, which lies above the 999999999999M
        // bound.
        EXPECT_EQ(bound.holdsFor(b.value), b.holds);
    }
}

// Block tags become newlines, and script, style and comment content is dropped. Numeric references
// are decoded, &#0; becomes U+FFFD, and &amp;, &lt;, &gt; are decoded while &eacute; stays as
// written. A "<" that opens no tag is kept, and an unclosed tag or script at the end drops what
// follows.
TEST(HtmlText, KeepsTheTextAReaderSees) {
    struct Case {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p>Pay <b>now</b></p>", "\nPay now\n"},
        {"a<br>b", "a\nb"},
        {"<style>p{color:red}</style><script>var x='<p>';</script>ok", "ok"},
        {"<!-- hidden <p> -->shown", "shown"},
        {"R&eacute;sum&#233; &amp; &#x263A; &lt;tag&gt; &#0;", "R&eacute;sumé & ☺ <tag> \xEF\xBF\xBD"},
        {"a < b and c>d", "a < b and c>d"},
        {"<a href=\"http://x\">li</a>nk", "link"},
        {"open <b", "open "},
        {"<SCRIPT>never</script", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(gw::htmlText(c.html), c.text);
    }
}

// Runs scan on m.eml with --json in the fixture directory and returns the names of the rules that
// ran on the first message.
class ConditionScan : public clitest::CliTest {
protected:
    // The rules that ran on m.eml, scanned with `options`.
    nlohmann::json rulesRun(const std::string& options) {
        clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json " + options + " m.eml");
        EXPECT_EQ(r.status, 0) << r.err;
        // A failed run returns null, which differs from every expected list, so the comparison in
        // the test fails too.
        if (r.status != 0) return nullptr;
        return nlohmann::json::parse(r.out)["messages"][0]["rules"];
    }
};

// An exception written as `not sender` keeps the rule off the one sender and on everyone else.
TEST_F(ConditionScan, NotSenderSkipsTheRuleForThatSender) {
    write("rules.ini", "[gateway]\nstore =\nspool = var/spool\n"
                       "[rule tag]\nid = 1\nrecipient = @example.net\nnot sender = postmaster@example.org\n"
                       "action = tagsubject:F[EXT]\n");
    struct Case {
        const char* from;
        std::vector<std::string> rules;
    } cases[] = {
        {"postmaster@example.org", {}},
        {"Postmaster@Example.ORG", {}},
        {"alice@example.org", {"tag"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        // Each case rewrites m.eml, and the rules are read again on every run.
        write("m.eml", std::string("From: ") + c.from + "\nTo: b@example.net\nSubject: x\n\nbody\n");
        EXPECT_EQ(rulesRun(""), nlohmann::json(c.rules));
    }
}

// The body condition reads the decoded text of the text parts (quoted-printable and base64
// undone, the charset converted, HTML stripped) and nothing of the attachments; the session
// conditions read what the scan is told, and a rule on a value it is not told never runs.
TEST_F(ConditionScan, BodyAndSessionConditionsThroughScan) {
    // Five rules, one per condition kind, each tagging a different marker, so the list of rules
    // that ran shows which conditions held.
    write("rules.ini",
          "[gateway]\nstore =\nspool = var/spool\n"
          "[rule body]\nid = 1\nbody = r\u00e9sum\u00e9 (?:due|owed)\naction = tagsubject:F[B]\n"
          "[rule client]\nid = 2\nclient = 192.0.2.0/24, 2001:db8::/32\naction = tagsubject:F[C]\n"
          "[rule notclient]\nid = 3\nnot client = 192.0.2.0/24\naction = tagsubject:F[N]\n"
          "[rule auth]\nid = 4\nauthenticated = no\naction = tagsubject:F[A]\n"
          "[rule daemon]\nid = 5\ndaemon = submission\naction = tagsubject:F[D]\n");
    // The plain part in Latin-1 and quoted-printable, the HTML part in base64, and an attached
    // text file that says what the rule looks for.
    auto message = [](const std::string& plainQp, const std::string& htmlBase64) {
        // The attachment says "résumé owed" in UTF-8, which would match the body rule if
        // attachments were read as body.
        return "From: a@example.org\nTo: b@example.net\nSubject: x\nMIME-Version: 1.0\n"
               "Content-Type: multipart/mixed; boundary=b\n\n"
               "--b\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n" +
               plainQp +
               "\n--b\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: base64\n\n" +
               htmlBase64 +
               "\n--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\n"
               "r\xC3\xA9sum\xC3\xA9 owed\n"
               "--b--\n";
    };
    // plainSays has =E9 for é in Latin-1 and a soft line break "=\n" that joins its lines before "
    // due". So the match needs decoding, charset conversion and the soft break undone.
    const std::string plainSays = "Your r=E9sum=E9=\n due", plainNot = "nothing here";
    // The words appear here only through character references, so the body rule can match only
    // after the HTML is decoded and its tags stripped.
    const std::string htmlSays = "PHA+UiYjMjMzO3N1bSYjeGU5OyA8Yj5vd2VkPC9iPjwvcD4=";  // <p>R&#233;sum&#xe9; <b>owed</b></p>
    const std::string htmlNot = "PHA+bm90aGluZzwvcD4=";                                // <p>nothing</p>
    write("m.eml", message(plainSays, htmlNot));
    struct Case {
        const char* options;
        std::vector<std::string> rules;
    } cases[] = {
        {"", {"body"}},
        {"--client-address 192.0.2.7", {"body", "client"}},
        {"--client-address '[IPv6:2001:db8::1]' --daemon-name submission", {"body", "client", "notclient", "daemon"}},
        {"--client-address 203.0.113.1 --sasl-username ''", {"body", "notclient", "auth"}},
        {"--client-address '' --sasl-username alice --daemon-name smtpd", {"body", "notclient"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(rulesRun(c.options), nlohmann::json(c.rules));
    }
    // The HTML part alone says it; then only the attachment does, which is not the body.
    write("m.eml", message(plainNot, htmlSays));
    EXPECT_EQ(rulesRun(""), nlohmann::json(std::vector<std::string>{"body"}));
    write("m.eml", message(plainNot, htmlNot));
    // An empty array, not null: the scan succeeded, and no rule ran.
    EXPECT_EQ(rulesRun(""), nlohmann::json::array());

    // A rule on a value the run is not told is named at the start, so a trial on a file does not
    // pass for a rule that holds.
    clitest::CliRun told = clitest::runCli(dir, "scan --config rules.ini --client-address 192.0.2.1 m.eml");
    EXPECT_NE(told.err.find("[rule daemon] line 20: tests the receiving daemon, which this run is not told "
                            "(--daemon-name), so a condition on it holds neither way"),
              std::string::npos)
        << told.err;
    EXPECT_EQ(told.err.find("tests the client address"), std::string::npos) << told.err;

    // The shell puts a real newline into the daemon name, and the run refuses it with usage status
    // 2, showing the byte escaped.
    clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --daemon-name \"$(printf 'a\\nb')\" m.eml");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--daemon-name 'a\\x0Ab' holds a control character"), std::string::npos) << r.err;
}

}  // namespace
