// A notification rule end to end through the command, with real peers: the notification and the
// scanned message reach an SMTP sink with their envelopes, the enclosed message is the scanned
// one byte for byte, the notification comes back through the rule once and is not notified
// about again, and snmptrapd receives the trap. Mail readers (Python's email package) read the
// subject and body back in each destination charset, and an HTML reader finds no markup that
// came from the mail. Malformed mail still gets its notification.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CliRun.h"
#include "support/SmtpSink.h"
#include "support/TrapReceiver.h"

namespace fs = std::filesystem;

namespace {

const char kScanned[] =
    "From: Alice <alice@example.org>\r\n"
    "To: bob@example.com\r\n"
    "Subject: hello\r\n"
    "Message-ID: <n1@example.org>\r\n"
    "\r\n"
    "Quarterly figures attached.\r\n";

class NotifyCli : public clitest::CliTest {
protected:
    void addRecord(const std::vector<std::string>& fields) {
        std::vector<std::string> argv = {FA_CLI_BINARY, "admin", "--store", "s.db", "add", "notify", "--name", "alert"};
        argv.insert(argv.end(), fields.begin(), fields.end());
        clitest::CliRun r = clitest::runProgram(dir.string(), argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    nlohmann::json scan(int expected, const std::string& actions = "--action notify:1-1") {
        clitest::CliRun r = clitest::runCli(dir, "scan --config gw.ini " + actions + " --json in.eml");
        EXPECT_EQ(r.status, expected) << r.err;
        nlohmann::json report = nlohmann::json::parse(r.out, nullptr, false);
        if (report.is_discarded() || !report.contains("messages")) {
            ADD_FAILURE() << "no report: " << r.out << r.err;
            return nlohmann::json::object();
        }
        return report["messages"][0];
    }
    static bool logged(const nlohmann::json& m, int level, const std::string& text) {
        for (const auto& l : m["log"])
            if (l["level"] == level && l["text"] == text) return true;
        return false;
    }
};

TEST_F(NotifyCli, ThroughRelayWithTrapAndOneRescan) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    traptest::TrapReceiver traps("sekrit");
    ASSERT_TRUE(traps.ok()) << traps.error();
    write("gw.ini", "[General-Notification]\nPreferredCharset = utf-8\nSNMPServer = " + traps.server() +
                        "\nCommunity = sekrit\nNotificationSkipScan = 0\n[MessageModule]\nIgnoreSnmpError = 0\n"
                        "[gateway]\nstore = s.db\nspool = var/spool\nsmtp_relay = 127.0.0.1:" +
                        std::to_string(sink.port()) + "\nlog_level = 2\n");
    addRecord({"--sender", "Gateway <gw@example.net>", "--recipients", "admin@example.net;", "--subject",
               "Blocked: %SUBJECT%", "--body", "From %SENDER% to %RCPTS%.", "--notify-sender", "--attach",
               "--send-snmp", "--snmp-text", "notified about %SUBJECT%", "--trap-code", "7"});
    write("in.eml", kScanned);
    nlohmann::json m = scan(0);
    ASSERT_TRUE(m.contains("notifications"));

    // The notification went out once, marked; when it came back through the rule it was skipped.
    ASSERT_EQ(m["notifications"].size(), 1u) << m.dump(1);
    const auto& n = m["notifications"][0];
    EXPECT_EQ(n["op"], "sendScanned");
    EXPECT_EQ(n["sender"], "gw@example.net");
    EXPECT_EQ(n["recipients"], nlohmann::json({"admin@example.net", "alice@example.org"}));
    EXPECT_EQ(n["destination"], "relay 127.0.0.1:" + std::to_string(sink.port()));
    EXPECT_TRUE(logged(m, 2, "Skip SMTP notification due to it's a notification mail already.")) << m["log"].dump();
    EXPECT_EQ(m["disposition"]["fate"], "delivered");

    std::vector<smtptest::SinkMessage> got = sink.messages();
    ASSERT_EQ(got.size(), 2u);
    const smtptest::SinkMessage* note = nullptr;
    const smtptest::SinkMessage* scanned = nullptr;
    for (const auto& g : got) (g.from == "gw@example.net" ? note : scanned) = &g;
    ASSERT_TRUE(note && scanned);
    EXPECT_EQ(scanned->data, kScanned);
    EXPECT_EQ(note->recipients, (std::vector<std::string>{"admin@example.net", "alice@example.org"}));
    const std::string& d = note->data;
    std::string head = d.substr(0, d.find("\r\n\r\n") + 2);
    for (const char* line : {"From: \"Gateway\" <gw@example.net>\r\n", "Subject: Blocked: hello\r\n",
                             "MIME-Version: 1.0\r\n", "To: admin@example.net;;alice@example.org\r\n",
                             "X-kolm-reprocess-type: notification\r\n"}) {
        EXPECT_NE(head.find(line), std::string::npos) << line << head;
    }
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
    const std::string enclosure = "Content-Type: message/rfc822\r\n\r\n";
    size_t at = d.find(enclosure);
    ASSERT_NE(at, std::string::npos) << d;
    EXPECT_EQ(d.substr(at + enclosure.size(), sizeof kScanned - 1), kScanned);

    ASSERT_EQ(m["traps"].size(), 1u);
    EXPECT_EQ(m["traps"][0]["result"], 0);
    EXPECT_EQ(m["traps"][0]["community"], "configured");
    std::vector<std::string> received = traps.waitFor(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].find("community sekrit"), std::string::npos) << received[0];
    EXPECT_NE(received[0].find("OID: .1.3.6.1.4.1.32473.1.7"), std::string::npos) << received[0];
    EXPECT_NE(received[0].find("STRING: \"notified about hello\""), std::string::npos) << received[0];
}

// The notification passes its rule again: the rule has already acted on it, so only its notify
// actions run, and they recognise the notification. It is neither quarantined nor deleted nor
// notified about.
TEST_F(NotifyCli, RuleActionsOnTheRescannedNotification) {
    addRecord({"--sender", "gw@example.net", "--recipients", "admin@example.net", "--subject", "Seen: %SUBJECT%",
               "--attach"});
    clitest::CliRun added = clitest::runProgram(
        dir.string(), {FA_CLI_BINARY, "admin", "--store", "s.db", "add", "quarantine", "--name", "q", "--no-aging"});
    ASSERT_EQ(added.status, 0) << added.err;
    write("in.eml", kScanned);
    write("gw.ini", "[General-Notification]\nNotificationSkipScan = 0\n[general]\nqueue_quarantine = var/q\n"
                    "[gateway]\nstore = s.db\nspool = var/spool\nlog_level = 2\n");
    auto files = [&](const fs::path& under, const std::string& extension) {
        size_t n = 0;
        if (!fs::exists(under)) return n;
        for (const auto& e : fs::recursive_directory_iterator(under)) n += e.path().extension() == extension;
        return n;
    };

    for (const char* actions : {"--action quarantine:1-2 --action notify:1-1", "--action delete --action notify:1-1"}) {
        SCOPED_TRACE(actions);
        fs::remove_all(dir / "var");
        nlohmann::json m = scan(0, actions);
        EXPECT_EQ(m["disposition"]["fate"], "consumed");
        ASSERT_EQ(m["notifications"].size(), 1u) << m.dump(1);
        EXPECT_TRUE(logged(m, 2, "Skip SMTP notification due to it's a notification mail already."));
        std::string sent = m["notifications"][0]["destination"].get<std::string>();
        EXPECT_EQ(sent.rfind("var/spool/outbox/", 0), 0u) << sent;
        EXPECT_NE(clitest::readFile(dir / sent).find("Subject: Seen: hello"), std::string::npos);
        EXPECT_EQ(files(dir / "var/q", ".DF"), std::string(actions).find("quarantine") != std::string::npos ? 1u : 0u);
        EXPECT_EQ(files(dir / "var/spool/outbox", ".eml"), 1u);
    }

}

// A virus mail with a From that names no usable address: the host would refuse that address in
// any envelope, so it is left out and the notification reaches the administrator.
TEST_F(NotifyCli, AFromWithNoUsableAddressDoesNotCostTheNotification) {
    addRecord({"--sender", "gw@example.net", "--recipients", "admin@example.net", "--subject", "Virus: %SUBJECT%",
               "--notify-sender"});
    write("gw.ini", "[General-Notification]\nNotificationGetSenderFromMIME = 1\nNotificationSkipScan = 1\n"
                    "[gateway]\nstore = s.db\nspool = var/spool\nlog_level = 3\n");
    for (const char* from : {"Mail Delivery System", "undisclosed-recipients:;", "bob@exa mple.com",
                             "\xFF\xFE <\xFF\xFE@example.org>"}) {
        SCOPED_TRACE(from);
        fs::remove_all(dir / "var");
        write("in.eml", std::string("From: ") + from + "\r\nTo: bob@example.com\r\nSubject: hello\r\n\r\nx\r\n");
        // The envelope is given: one taken from this From would hold the scanned message.
        nlohmann::json m = scan(0, "--action notify:1-1 --from alice@example.org --to bob@example.com");
        ASSERT_EQ(m["notifications"].size(), 1u) << m.dump(1);
        const auto& n = m["notifications"][0];
        EXPECT_EQ(n["error"], 0) << n.dump();
        EXPECT_EQ(n["recipients"], nlohmann::json({"admin@example.net"}));
        std::string sent = n["destination"].is_string() ? n["destination"].get<std::string>() : "";
        EXPECT_EQ(sent.rfind("var/spool/outbox/", 0), 0u) << n.dump();
        EXPECT_TRUE(logged(m, 3, "Invalid message sender for SMTP Notification recipient.")) << m["log"].dump();
    }
}

// A subject built to look like the gateway's own release link. The notification body is HTML:
// an HTML parser finds only the template's elements in it, and the subject as text.
TEST_F(NotifyCli, MarkupFromTheMailIsTextInTheNotification) {
    const std::string link = "<a href=\"http://evil.example/login\">Click to release</a>";
    addRecord({"--sender", "gw@example.net", "--recipients", "admin@example.net", "--subject", "Held: %SUBJECT%",
               "--body", "<p>Subject: <b>%SUBJECT%</b></p>"});
    write("gw.ini", "[General-Notification]\nPreferredCharset = utf-8\nNotificationSkipScan = 1\n"
                    "[gateway]\nstore = s.db\nspool = var/spool\nlog_level = 2\n");
    write("in.eml", "From: alice@example.org\r\nTo: bob@example.com\r\nSubject: " + link + "\r\n\r\nx\r\n");
    write("read.py",
          "import sys, json, glob, email, email.policy, html.parser\n"
          "class P(html.parser.HTMLParser):\n"
          "    tags, text = [], ''\n"
          "    def handle_starttag(self, tag, attrs): self.tags.append(tag)\n"
          "    def handle_data(self, data): self.text += data\n"
          "for side in glob.glob('var/spool/outbox/*.json'):\n"
          "    if json.load(open(side))['sender'] != 'gw@example.net': continue\n"
          "    m = email.message_from_binary_file(open(side[:-5] + '.eml', 'rb'), policy=email.policy.default)\n"
          "    p = P(convert_charrefs=True)\n"
          "    p.feed(m.get_content())\n"
          "    print(json.dumps({'subject': str(m['subject']), 'type': m.get_content_type(), 'tags': p.tags,\n"
          "                      'text': p.text.strip()}))\n");
    scan(0);
    clitest::CliRun r = clitest::runProgram(dir.string(), {"/usr/bin/python3", "read.py"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json read = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(read.is_discarded()) << r.out;
    EXPECT_EQ(read["type"], "text/html");
    EXPECT_EQ(read["tags"], nlohmann::json({"p", "b"}));
    EXPECT_EQ(read["text"], "Subject: " + link);
    EXPECT_EQ(read["subject"], "Held: " + link);
}

// The library's start-up line names its built-in community whatever the host does; when traps
// will go out without a Community, the host says which community they carry, and never a
// password the administrator chose.
TEST_F(NotifyCli, StartUpNamesTheCommunityTrapsUseWhenNoneIsSet) {
    const std::string kestraLine =
        "SNMP traps use the community 'kestra' ([gateway] snmp_default_community), since [General-Notification] "
        "Community is empty or missing.";
    const std::string hiddenLine =
        "SNMP traps use the community of [gateway] snmp_default_community (hidden), since [General-Notification] "
        "Community is empty or missing.";
    struct Case {
        const char* name;
        std::string notification;  // lines of [General-Notification]
        std::string gateway;       // more lines of [gateway]
        std::string line;          // the host's line, empty: none
        bool libraryLine;          // the library's own line about 'kestra'
    };
    const Case cases[] = {
        {"no Community", "SNMPServer = 127.0.0.1:9\n", "", kestraLine, true},
        {"an empty Community, an own default", "SNMPServer = 127.0.0.1:9\nCommunity =\n",
         "snmp_default_community = s3cret\n", hiddenLine, false},
        {"a Community", "SNMPServer = 127.0.0.1:9\nCommunity = sekrit\n", "", "", false},
        {"no trap server", "", "", "", true},
    };
    addRecord({"--sender", "gw@example.net", "--recipients", "admin@example.net"});
    write("in.eml", kScanned);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("gw.ini", "[General-Notification]\n" + c.notification + "[gateway]\nstore = s.db\nspool = var/spool\n" +
                            "log_level = 2\n" + c.gateway);
        clitest::CliRun r = clitest::runCli(dir, "scan --config gw.ini --action notify:1-1 --json in.eml");
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json report = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(!report.is_discarded() && report.contains("log")) << r.out;
        std::vector<std::string> lines;
        bool libraryLine = false;
        for (const auto& l : report["log"]) {
            const std::string text = l["text"];
            if (text.rfind("SNMP traps use", 0) == 0) lines.push_back(text);
            libraryLine |= l["level"] == 2 && text == "Missing community string, default is 'kestra'.";
        }
        EXPECT_EQ(libraryLine, c.libraryLine);
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>() : std::vector<std::string>{c.line});
        EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    }
}

TEST_F(NotifyCli, ReadBackByMailReadersInEachCharset) {
    const std::string subject = "\xE4\xBB\xB6\xE5\x90\x8D %SUBJECT%";  // 件名
    const std::string body = "\xE6\x9C\xAC\xE6\x96\x87\xE3\x81\xA7\xE3\x81\x99 %SENDER%";  // 本文です
    addRecord({"--sender", "gw@example.net", "--recipients", "admin@example.net", "--subject", subject, "--body",
               body});
    write("in.eml", kScanned);
    // Prints the subject and the text of the notification (the outbox file the sidecar says came
    // from gw@example.net) as JSON.
    write("read.py",
          "import sys, json, glob, email, email.policy\n"
          "for side in glob.glob('var/spool/outbox/*.json'):\n"
          "    if json.load(open(side))['sender'] != 'gw@example.net': continue\n"
          "    m = email.message_from_binary_file(open(side[:-5] + '.eml', 'rb'), policy=email.policy.default)\n"
          "    print(json.dumps({'subject': str(m['subject']), 'body': m.get_content().rstrip('\\r\\n'),\n"
          "                      'charset': m.get_content_charset()}))\n");
    for (const char* charset : {"iso-2022-jp", "utf-8", "iso-8859-1"}) {
        SCOPED_TRACE(charset);
        fs::remove_all(dir / "var");
        write("gw.ini", std::string("[General-Notification]\nPreferredCharset = ") + charset +
                            "\nNotificationSkipScan = 1\n[gateway]\nstore = s.db\nspool = var/spool\nlog_level = 2\n");
        nlohmann::json m = scan(0);
        clitest::CliRun r = clitest::runProgram(dir.string(), {"/usr/bin/python3", "read.py"});
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json read = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(read.is_discarded()) << r.out;
        EXPECT_EQ(read["subject"], "\xE4\xBB\xB6\xE5\x90\x8D hello");
        EXPECT_EQ(read["body"], "\xE6\x9C\xAC\xE6\x96\x87\xE3\x81\xA7\xE3\x81\x99 alice@example.org");
        // A charset that cannot hold the text is not claimed for it.
        EXPECT_EQ(read["charset"], std::string(charset) == "iso-8859-1" ? "utf-8" : charset);
    }
}

}  // namespace
