// The milter in a real mail flow: a private Postfix on loopback with smtpd_milters pointing at
// `filteraction milter`, relaying to an SMTP sink. What the client is told and what arrives is
// the proof: changed mail arrives changed, quarantined mail does not arrive but is kept, and a
// failure is a 4xx that leaves the message with the client.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/CliRun.h"
#include "support/MilterProcess.h"
#include "support/PostfixInstance.h"
#include "support/SmtpSink.h"

namespace fs = std::filesystem;

namespace {

class PostfixMilter : public clitest::CliTest {
protected:
    std::string addRecord(const std::string& args) {
        clitest::CliRun r = clitest::runCli(dir, "admin --store var/filteraction.db add " + args);
        return r.status == 0 ? r.out.substr(0, r.out.find_first_of("\r\n")) : std::string();
    }

    // Sends one message with Python's smtplib; the reply code of the end of data (or of the
    // first refused step).
    std::string send(unsigned port, const std::string& rcpt, const std::string& subject) {
        write("send.py",
              "import smtplib, sys\n"
              "port, rcpt, subject = int(sys.argv[1]), sys.argv[2], sys.argv[3]\n"
              "msg = ('From: Alice <alice@example.org>\\r\\nTo: ' + rcpt + '\\r\\nSubject: ' + subject +\n"
              "       '\\r\\n\\r\\nHello,\\r\\nthe figures are attached.\\r\\n')\n"
              "try:\n"
              "    with smtplib.SMTP('127.0.0.1', port, timeout=60) as s:\n"
              "        s.sendmail('alice@example.org', [rcpt], msg)\n"
              "    print(250)\n"
              "except smtplib.SMTPRecipientsRefused as e:\n"
              "    print(list(e.recipients.values())[0][0])\n"
              "except smtplib.SMTPResponseException as e:\n"
              "    print(e.smtp_code)\n");
        clitest::CliRun r = clitest::runProgram(dir.string(), {"/usr/bin/python3", "send.py", std::to_string(port),
                                                               rcpt, subject});
        return r.out.substr(0, r.out.find('\n'));
    }
};

size_t countFiles(const fs::path& dir, const std::string& ext) {
    size_t n = 0;
    if (!fs::exists(dir)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.path().extension() == ext;
    return n;
}

TEST_F(PostfixMilter, MailThroughPostfixMeetsTheRules) {
    const std::string stamp = addRecord("stamp --name footer --placement 2 --text 'Scanned by the gateway.'");
    const std::string area = addRecord("quarantine --name Default --aging-days 14");
    ASSERT_FALSE(stamp.empty());
    ASSERT_FALSE(area.empty());

    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    const unsigned milterPort = miltertest::freePort();
    write("milter.ini", "[general]\nqueue_quarantine = var/quarantine\n"
                        "[gateway]\nstore = var/filteraction.db\nspool = var/spool\n"
                        "[milter]\nsocket = inet:" + std::to_string(milterPort) + "@127.0.0.1\n"
                        "[rule quarantine]\nid = 1\nrecipient = q@example.net\naction = quarantine:1-" + area +
                        "\nstop = yes\n"
                        "[rule broken]\nid = 2\nrecipient = broken@example.net\naction = quarantine:1-99\nstop = yes\n"
                        "[rule mark]\nid = 3\nrecipient = @example.net\naction = tagsubject:F[TAGGED]\n"
                        "action = stamp:1-" + stamp + "\n");
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", milterPort);
    ASSERT_TRUE(milter.ok()) << milter.log();
    postfixtest::PostfixInstance postfix(sink.port(), "smtpd_milters = inet:127.0.0.1:" + std::to_string(milterPort) +
                                                          "\nmilter_default_action = tempfail\nmilter_protocol = 6\n");
    ASSERT_TRUE(postfix.ok()) << postfix.error();

    // Stamped and tagged on its way through.
    EXPECT_EQ(send(postfix.port(), "bob@example.net", "figures"), "250") << postfix.log() << milter.log();
    // Quarantined: accepted from the client, kept in the quarantine, never relayed.
    EXPECT_EQ(send(postfix.port(), "q@example.net", "secret figures"), "250") << postfix.log() << milter.log();
    // A consuming action that fails: 4xx to the client, which keeps the message.
    EXPECT_EQ(send(postfix.port(), "broken@example.net", "broken figures"), "451") << postfix.log() << milter.log();

    std::vector<smtptest::SinkMessage> got;
    for (int i = 0; i < 300 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = sink.messages();
    }
    // Let a wrong second delivery show up too before counting.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    got = sink.messages();
    ASSERT_EQ(got.size(), 1u) << postfix.log() << milter.log();
    EXPECT_EQ(got[0].recipients, std::vector<std::string>{"bob@example.net"});
    EXPECT_NE(got[0].data.find("Subject: [TAGGED]figures\r\n"), std::string::npos) << got[0].data;
    EXPECT_NE(got[0].data.find("Scanned by the gateway."), std::string::npos) << got[0].data;
    EXPECT_NE(got[0].data.find("the figures are attached."), std::string::npos) << got[0].data;

    ASSERT_EQ(countFiles(dir / "var/quarantine", ".DF"), 1u);
    for (const auto& e : fs::recursive_directory_iterator(dir / "var/quarantine")) {
        if (e.path().extension() != ".DF") continue;
        const std::string kept = clitest::readFile(e.path());
        EXPECT_NE(kept.find("Subject: secret figures"), std::string::npos) << kept;
        EXPECT_NE(kept.find("the figures are attached."), std::string::npos) << kept;
    }
    // Nothing of the refused message stayed behind in Postfix either: the client has the only copy.
    EXPECT_EQ(postfix.queue().find("broken@example.net"), std::string::npos) << postfix.queue();
    EXPECT_NE(milter.log().find("rules=broken fate=unplaced"), std::string::npos);
}

// Postfix hands over the session macros a rule reads at the end of the message, where the milter
// asks for them: the client's address, the listener's name ({daemon_name}, $myhostname unless set)
// and, for a client that did not log in, no {auth_authen}.
TEST_F(PostfixMilter, SessionConditionsSeeWhatPostfixTells) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    const unsigned milterPort = miltertest::freePort();
    write("milter.ini", "[gateway]\nstore = var/filteraction.db\nspool = var/spool\n"
                        "[milter]\nsocket = inet:" + std::to_string(milterPort) + "@127.0.0.1\n"
                        "[rule loopback]\nid = 1\nclient = 127.0.0.0/8, ::1\naction = tagsubject:F[LOOP]\n"
                        "[rule elsewhere]\nid = 2\nnot client = 127.0.0.0/8, ::1\naction = tagsubject:F[FAR]\n"
                        "[rule daemon]\nid = 3\ndaemon = gateway-in\naction = tagsubject:F[D]\n"
                        "[rule anonymous]\nid = 4\nauthenticated = no\naction = tagsubject:F[ANON]\n");
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", milterPort);
    ASSERT_TRUE(milter.ok()) << milter.log();
    postfixtest::PostfixInstance postfix(sink.port(), "smtpd_milters = inet:127.0.0.1:" + std::to_string(milterPort) +
                                                          "\nmilter_default_action = tempfail\nmilter_protocol = 6\n"
                                                          "milter_macro_daemon_name = gateway-in\n");
    ASSERT_TRUE(postfix.ok()) << postfix.error();
    EXPECT_EQ(send(postfix.port(), "bob@example.net", "figures"), "250") << postfix.log() << milter.log();
    std::vector<smtptest::SinkMessage> got;
    for (int i = 0; i < 300 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = sink.messages();
    }
    ASSERT_EQ(got.size(), 1u) << postfix.log() << milter.log();
    EXPECT_NE(got[0].data.find("Subject: [ANON][D][LOOP]figures\r\n"), std::string::npos) << got[0].data;
    EXPECT_EQ(milter.stop(), 0);
    EXPECT_NE(milter.log().find("client=127.0.0.1"), std::string::npos) << milter.log();
}

}  // namespace
