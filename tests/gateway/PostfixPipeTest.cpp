// The content filter in a real mail flow: a private Postfix whose master.cf holds the pipe
// transport and the re-injection listener of examples/postfix/master.cf (paths, user and port
// replaced), relaying to an SMTP sink. A message submitted to Postfix must pass the gateway once
// and arrive at the sink; with a gateway that cannot start it must stay deferred in Postfix's
// queue, never bounced.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/CliRun.h"
#include "support/MilterProcess.h"
#include "support/PostfixInstance.h"
#include "support/PostfixPipeServices.h"
#include "support/SmtpSink.h"

namespace fs = std::filesystem;

namespace {

class PostfixPipe : public clitest::CliTest {
protected:
    // The example's services for this test: our binary and settings, an unprivileged user that
    // pipe(8) accepts, the listener on a free port.
    std::string masterLines(unsigned reinjectPort) const {
        return postfixtest::pipeFilterServices(FA_CLI_BINARY, (dir / "gw.ini").string(), "nobody", reinjectPort);
    }

    // Settings with absolute paths (pipe(8) runs the command in Postfix's queue directory) and a
    // spool the unprivileged user can write.
    void settings(const std::string& spool, unsigned relayPort) {
        fs::create_directories(dir / "var");
        write("gw.ini", "[gateway]\nspool = " + spool + "\nstore =\nlog_level = 2\nlog_file = " +
                            (dir / "var/fa.log").string() + "\nresources = " + (dir / "resources").string() +
                            "\nsmtp_relay = 127.0.0.1:" + std::to_string(relayPort) +
                            "\n[rule tag]\nid = 1\nrecipient = @example.net\naction = tagsubject:F[SCANNED]\n");
        postfixtest::run("chown -R nobody '" + (dir / "var").string() + "'");
    }

    // Submits one message by SMTP (smtplib), "250" when Postfix took it.
    std::string send(unsigned port, const std::string& rcpt) {
        write("send.py",
              "import smtplib, sys\n"
              "msg = ('From: Alice <alice@example.org>\\r\\nTo: ' + sys.argv[2] + '\\r\\nSubject: figures\\r\\n'\n"
              "       '\\r\\nThe figures are attached.\\r\\n')\n"
              "try:\n"
              "    with smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=60) as s:\n"
              "        s.ehlo('client.example.org')\n"
              "        s.sendmail('alice@example.org', [sys.argv[2]], msg)\n"
              "    print(250)\n"
              "except smtplib.SMTPResponseException as e:\n"
              "    print(e.smtp_code)\n");
        clitest::CliRun r = clitest::runProgram(dir.string(), {"/usr/bin/python3", "send.py", std::to_string(port), rcpt});
        return r.out.substr(0, r.out.find('\n'));
    }

    template <typename Done>
    static bool waitFor(Done done, int seconds = 60) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

// One Postfix for both halves: pipe(8) starts the command afresh for every message, so a changed
// settings file takes effect at the next message.
TEST_F(PostfixPipe, MailPassesTheGatewayOnceAndABrokenSpoolLeavesItDeferred) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    const unsigned reinject = miltertest::freePort();
    settings((dir / "var/spool").string(), reinject);
    postfixtest::PostfixInstance postfix(sink.port(), "content_filter = filteraction:dummy\n", "pipe",
                                         masterLines(reinject));
    ASSERT_TRUE(postfix.ok()) << postfix.error();

    EXPECT_EQ(send(postfix.port(), "bob@example.net"), "250") << postfix.log();
    // Local submission: pipe(8) has no client address or HELO to give, and passes them empty.
    write("local.eml", "From: Carol <carol@example.org>\nTo: dave@example.net\nSubject: local\n\nHello.\n");
    postfixtest::run("/usr/sbin/sendmail -C '" + postfix.configDirectory() +
                     "' -f carol@example.org dave@example.net < '" + (dir / "local.eml").string() + "'");

    ASSERT_TRUE(waitFor([&] { return sink.messages().size() >= 2; }))
        << postfix.log() << clitest::readFile(dir / "var/fa.log");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // a second pass would show up by now
    auto got = sink.messages();
    ASSERT_EQ(got.size(), 2u) << postfix.log();
    for (const auto& m : got) {
        SCOPED_TRACE(m.data);
        // Tagged once: the re-injected copy did not pass the filter again.
        EXPECT_EQ(m.data.find("[SCANNED][SCANNED]"), std::string::npos);
        EXPECT_NE(m.data.find("Subject: [SCANNED]"), std::string::npos);
    }
    EXPECT_EQ(got[0].recipients.size() + got[1].recipients.size(), 2u);
    const std::string log = clitest::readFile(dir / "var/fa.log");
    EXPECT_NE(log.find("client=127.0.0.1 helo=client.example.org"), std::string::npos) << log;
    EXPECT_NE(log.find("from=<carol@example.org> to=<dave@example.net>"), std::string::npos) << log;
    EXPECT_EQ(log.find("fate=held"), std::string::npos) << log;

    // The spool cannot be created: the gateway does not take the message, Postfix keeps it.
    write("not-a-directory", "x\n");
    settings((dir / "not-a-directory/spool").string(), reinject);
    EXPECT_EQ(send(postfix.port(), "erin@example.net"), "250") << postfix.log();
    ASSERT_TRUE(waitFor([&] { return postfix.log().find("status=deferred") != std::string::npos; }))
        << postfix.log();
    const std::string mta = postfix.log();
    EXPECT_NE(mta.find("cannot create spool directory"), std::string::npos) << mta;
    EXPECT_EQ(mta.find("status=bounced"), std::string::npos) << mta;
    EXPECT_NE(postfix.queue().find("erin@example.net"), std::string::npos) << postfix.queue();
    EXPECT_EQ(sink.messages().size(), 2u);
}

}  // namespace
