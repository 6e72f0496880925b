// Rules of the settings file: what is refused at start-up (with its place), which messages a
// rule's conditions select, and that scan walks them as the milter does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "RuleConfig.h"
#include "support/CliRun.h"

namespace {

// Repeated condition keys and actions are kept, rules stay in file order, and a ";" line is a
// comment.
TEST(RuleConfig, ReadsRulesInFileOrderWithRepeatedKeys) {
    gw::RuleSet rules;
    std::string error;
    ASSERT_TRUE(gw::parseRules("[gateway]\nspool = x\n"
                               "[rule first]\nid = 7\nsender = *@example.org\nsender = boss@example.com\n"
                               "action = tagsubject:F[SPAM]\naction = handoff:blob1;ip=127.0.0.1;port=25\n"
                               "token = 42:X-Virus-Name\nstop = yes\n"
                               "; a comment\n[rule second]\nid = 8\nrecipient = @Example.NET\naction = delete\n",
                               rules, error))
        << error;
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].name, "first");
    EXPECT_EQ(rules[0].id, 7u);
    ASSERT_EQ(rules[0].actions.size(), 2u);
    // A setting keeps its ";" and "," : one action per line.
    EXPECT_EQ(rules[0].actions[1].setting, "blob1;ip=127.0.0.1;port=25");
    EXPECT_EQ(rules[0].conditions.count("sender"), 2u);
    ASSERT_EQ(rules[0].headerTokens.size(), 1u);
    // A token line "42:X-Virus-Name" is read as id 42 paired with the header name.
    EXPECT_EQ(rules[0].headerTokens[0].first, 42u);
    EXPECT_TRUE(rules[0].stop);
    // stop defaults to off when the rule does not set it.
    EXPECT_FALSE(rules[1].stop);
}

// A missing id or action is reported at the section's first line. A repeated rule name is reported
// at the second section. An address pattern with a space is refused.
TEST(RuleConfig, RefusesABadRuleWithItsSectionAndLine) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"[rule a]\nid = 1\naction = frobnicate\n", "[rule a] line 3: unknown action type 'frobnicate'"},
        {"[rule a]\nid = 1\ncolour = red\naction = delete\n", "[rule a] line 3: unknown key 'colour'"},
        {"[rule a]\nid = 1\nheader = Subject: [unclosed\naction = delete\n", "[rule a] line 3: header regex"},
        {"[rule a]\nid = 1\nheader = no colon here\naction = delete\n", "[rule a] line 3: header 'no colon here'"},
        {"[rule a]\nid = 1\ntoken = x:X-Virus\naction = delete\n", "[rule a] line 3: token 'x:X-Virus'"},
        {"[rule a]\nid = 99999999999\naction = delete\n", "[rule a] line 2: id '99999999999'"},
        {"[rule a]\naction = delete\n", "[rule a] line 1: no id"},
        {"[rule a]\nid = 1\n[other]\n", "[rule a] line 1: no action"},
        {"[rule a]\nid = 1\nstop = maybe\naction = delete\n", "[rule a] line 3: stop 'maybe'"},
        {"[rule a]\nid = 1\nsender = a b\naction = delete\n", "[rule a] line 3: sender 'a b'"},
        {"[rule a]\nid = 1\naction = delete\n[rule a]\nid = 2\naction = delete\n", "[rule a] line 4: a second rule"},
        {"[rule]\nid = 1\n", "line 1: a rule section needs a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        gw::RuleSet rules;
        std::string error;
        EXPECT_FALSE(gw::parseRules(c.text, rules, error));
        // Matched as a substring, so the expected text can be just the leading part of the error.
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

// Matching ignores case and covers the whole address. "@domain" matches any local part at exactly
// that domain, not at its subdomains, while "@*.domain" takes the subdomains. "*" matches even an
// empty address, and "@example.org" does not.
TEST(RuleConfig, AddressPatterns) {
    struct Case {
        const char* pattern;
        const char* address;
        bool matches;
    } cases[] = {
        {"alice@example.org", "Alice@Example.ORG", true},
        {"alice@example.org", "malice@example.org", false},
        {"@example.org", "bob@example.org", true},
        {"@example.org", "bob@sub.example.org", false},
        {"@*.example.org", "bob@sub.example.org", true},
        {"*@example.org", "bob@example.org.evil.net", false},
        {"a*b*c@x", "aXXbYYc@x", true},
        {"a*b*c@x", "aXXbYY@x", false},
        {"*", "", true},
        {"@example.org", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.address);
        EXPECT_EQ(gw::addressMatches(c.pattern, c.address), c.matches);
    }
}

// Adds nothing to CliTest and gives the scan tests their own fixture name.
class RuleScan : public clitest::CliTest {};

// Which rules run on which message: conditions of one key are alternatives, different keys must
// all hold, `stop` ends the walk, and header tokens carry an earlier filter's findings.
TEST_F(RuleScan, ScanWithoutActionWalksTheRulesOfTheSettingsFile) {
    // The virus rule takes any non-empty X-Virus-Name, copies it into token 42, and stops. The
    // sales rule has two sender alternatives and a Subject regex that ignores case.
    write("rules.ini",
          "[gateway]\nstore =\nspool = var/spool\n"
          "[rule virus]\nid = 11\nheader = X-Virus-Name: .\ntoken = 42:X-Virus-Name\naction = tagsubject:F[VIRUS]\n"
          "stop = yes\n"
          "[rule sales]\nid = 12\nsender = @sales.example.org\nsender = boss@example.org\n"
          "header = Subject: offer|deal\naction = tagsubject:F[SALES]\n"
          "[rule all]\nid = 13\nrecipient = *@example.net\naction = tagsubject:F[ALL]\n");
    struct Case {
        const char* name;
        const char* from;
        const char* subject;
        const char* extra;
        std::vector<std::string> rules;
        // The tags are added in walk order, each in front, so sales then all gives "[ALL][SALES]".
        const char* subjectAfter;
    } cases[] = {
        {"virus stops the walk", "x@sales.example.org", "Deal", "X-Virus-Name: Eicar-Test\n", {"virus"},
         "[VIRUS]Deal"},
        {"both conditions hold", "x@sales.example.org", "Big DEAL", "", {"sales", "all"}, "[ALL][SALES]Big DEAL"},
        {"second sender value", "boss@example.org", "an offer", "", {"sales", "all"}, "[ALL][SALES]an offer"},
        {"header fails", "x@sales.example.org", "hello", "", {"all"}, "[ALL]hello"},
        {"sender fails", "x@example.org", "deal", "", {"all"}, "[ALL]deal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's output, so the file read below is this case's.
        std::filesystem::remove_all(dir / "out");
        write("m.eml", std::string("From: ") + c.from + "\nTo: b@example.net\nSubject: " + c.subject + "\n" + c.extra +
                           "\nbody\n");
        clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --out out --json m.eml");
        ASSERT_EQ(r.status, 0) << r.err;
        auto m = nlohmann::json::parse(r.out)["messages"][0];
        EXPECT_EQ(m["rules"], nlohmann::json(c.rules));
        // The output file is the rewritten message, and its Subject carries the tags.
        const std::string out = clitest::readFile(dir / "out/m.eml");
        EXPECT_NE(out.find(std::string("Subject: ") + c.subjectAfter + "\n"), std::string::npos) << out;
        if (c.rules[0] == "virus") {
            // The header value found by the virus rule is reported under its token.
            EXPECT_EQ(m["tokens"]["42"], "Eicar-Test");
            // Token 4 carries 11, the id of the virus rule that ran.
            EXPECT_EQ(m["tokens"]["4"], "11");
        }
    }
}

// A rule line longer than the INI reader's line limit (a long stamp or notify setting) is read
// whole, and the other sections around it still are.
TEST_F(RuleScan, ALongRuleLineIsNotASyntaxError) {
    // 300 characters make the action line longer than the INI reader's line limit.
    const std::string tag(300, 'X');
    write("rules.ini", "[gateway]\nstore =\n[rule long]\nid = 1\naction = tagsubject:F[" + tag +
                           "]\n[gateway]\nspool = var/other-spool\n");
    write("m.eml", "From: a@example.org\nTo: b@example.net\nSubject: x\n\nbody\n");
    clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini --json m.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "var/other-spool/outbox"));
    // The whole tag reaches the JSON output, not a cut one.
    EXPECT_NE(r.out.find(tag), std::string::npos);
}

TEST_F(RuleScan, ARuleTheActionRefusesStopsTheScanBeforeAnyMessage) {
    // The action rejects the setting "zz" at start-up, so no message is processed. That is why no
    // outbox is created.
    write("rules.ini", "[gateway]\nstore =\nspool = var/spool\n[rule bad]\nid = 1\naction = quarantine:zz\n");
    write("m.eml", "From: a@example.org\nTo: b@example.net\nSubject: x\n\nbody\n");
    clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini m.eml");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("[rule bad] line 6: action quarantine: setting 'zz' was not accepted"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "var/spool/outbox"));
    // Without rules and without --action there is nothing to run.
    r = clitest::runCli(dir, "scan m.eml");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("at least one --action is needed"), std::string::npos) << r.err;
}

// An address a readdress or blind copy sends to, that the envelope check would refuse at every
// message the rule meets (holding each), stops the start instead, with its section and line; on
// the command line it is bad usage.
TEST_F(RuleScan, AnAddressTheEnvelopeCheckRefusesStopsTheStart) {
    // Recipients in a setting are percent-encoded: %20, %3B and %0A decode to a space, ";" and a
    // line break. A ";" then separates recipients, which is how "nodomain" becomes its own
    // recipient. The accepted case shows that empty entries and blanks around separators are
    // ignored.
    write("m.eml", "From: a@example.org\nTo: b@example.net\nSubject: x\n\nbody\n");
    struct Case {
        const char* action;
        const char* error;  // empty: accepted, and the message delivered
    } cases[] = {
        {"bcc:blob1;rcpt=audit@exa%20mple.org",
         "[rule r] line 6: action bcc: recipient 'audit@exa mple.org' holds a space in its domain"},
        {"readdress:blob1;rcpt=carol@example.net%3Bnodomain",
         "[rule r] line 6: action readdress: recipient 'nodomain' has no domain"},
        {"readdress:blob1;rcpt=a%0Ab@example.org",
         "[rule r] line 6: action readdress: recipient 'a\\x0Ab@example.org' holds a line break"},
        {"bcc:blob1;rcpt=%3B%20", "[rule r] line 6: action bcc: names no recipient"},
        {"bcc:blob1;rcpt=Audit@Example.org%3B%20ok@example.net%3B", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Removes the spool, so the hold and outbox checks see only this case.
        std::filesystem::remove_all(dir / "var");
        write("rules.ini", std::string("[gateway]\nstore =\nspool = var/spool\n[rule r]\nid = 1\naction = ") +
                               c.action + "\n");
        clitest::CliRun r = clitest::runCli(dir, "scan --config rules.ini m.eml");
        // The accepted case only has to run with status 0.
        if (*c.error == '\0') {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        // Neither a hold nor an outbox directory exists, so the refusal came before any message.
        EXPECT_FALSE(std::filesystem::exists(dir / "var/spool/hold")) << "a message ran";
        EXPECT_FALSE(std::filesystem::exists(dir / "var/spool/outbox")) << "a message ran";

        // The same action given on the command line is bad usage, and the error quotes it.
        r = clitest::runCli(dir, std::string("scan --action '") + c.action + "' m.eml");
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(std::string("--action '") + c.action + "' "), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "var/spool/hold")) << "a message ran";
    }
}

}  // namespace
