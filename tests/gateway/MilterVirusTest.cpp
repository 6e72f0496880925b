// The milter with rules on viruses against a private clamd, driven by miltertest: an infected
// attachment is cut out and the rest goes back to the MTA; a clamd that gives no verdict is a
// tempfail (451) unless [scanner] on_failure = hold; what can never be scanned (past
// [milter] max_message_size, or clamd's own size limit) is answered as [milter] on_limit says,
// where without a rule on viruses a message past max_message_size passed unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CliRun.h"
#include "support/MilterProcess.h"
#include "support/PrivateClamd.h"
#include "support/VirusMail.h"

using clitest::CliRun;
using clitest::runProgram;

namespace {

using miltertest::luaQuote;

// A text part and one attachment.
std::string body(const std::string& name, const std::string& bytes) {
    return virusmail::body({{name, "application/octet-stream", bytes}});
}

class MilterVirus : public clitest::CliTest {
protected:
    void SetUp() override {
        clitest::CliTest::SetUp();
        port = miltertest::freePort();
        ASSERT_NE(port, 0u);
    }

    void writeSettings(const std::string& clamdSocket, const std::string& milterExtra, const std::string& scannerExtra) {
        write("milter.ini", "[gateway]\nstore =\nspool = var/spool\n"
                            "[milter]\nsocket = inet:" + std::to_string(port) + "@127.0.0.1\n" + milterExtra +
                            "\n[scanner]\nclamd = unix:" + clamdSocket + "\nconnect_timeout = 2\n" + scannerExtra +
                            "\n[rule virus]\nid = 1\nvirus = yes\naction = deleteattachment:F\n");
    }

    // One message; `reply` is the SMFIR_ constant its end must get, `checks` Lua expressions that
    // must hold after it.
    CliRun send(const std::string& messageBody, const std::string& reply, const std::vector<std::string>& checks) {
        std::string lua = "local function error(text) mt.echo(\"FAIL \" .. text) os.exit(1) end\n"
                          "local conn = mt.connect(\"inet:" + std::to_string(port) + "@127.0.0.1\", 40, 0.25)\n"
                          "if conn == nil then error(\"no connection\") end\n"
                          "mt.macro(conn, SMFIC_MAIL, \"i\", \"4AbCdE\")\n"
                          "if mt.mailfrom(conn, \"<alice@example.org>\") ~= nil then error(\"MAIL\") end\n"
                          "if mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"MAIL reply\") end\n"
                          "if mt.rcptto(conn, \"<bob@example.net>\") ~= nil then error(\"RCPT\") end\n"
                          "if mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"RCPT reply\") end\n";
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"From", "alice@example.org"}, {"To", "bob@example.net"}, {"Subject", "the file"},
            {"MIME-Version", "1.0"}, {"Content-Type", "multipart/mixed; boundary=\"BOUND\""}};
        for (const auto& h : headers) {
            lua += "if mt.header(conn, " + luaQuote(h.first) + ", " + luaQuote(h.second) +
                   ") ~= nil or mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"header\") end\n";
        }
        lua += "if mt.bodystring(conn, " + luaQuote(messageBody) + ") ~= nil then error(\"body\") end\n"
               "if mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"body reply\") end\n"
               "if mt.eom(conn) ~= nil then error(\"EOM\") end\n"
               "local reply = mt.getreply(conn)\n"
               "if reply ~= " + reply + " then error(\"reply \" .. tostring(reply)) end\n";
        for (const auto& check : checks) {
            lua += "do local ok, holds = pcall(function() return " + check + " end)\n"
                   "if not ok or not holds then error(" + luaQuote("fails: " + check) + ") end end\n";
        }
        lua += "mt.disconnect(conn)\nmt.echo(\"DONE\")\n";
        write("case.lua", lua);
        return runProgram(dir.string(), {"/usr/bin/miltertest", "-s", "case.lua"});
    }

    unsigned port = 0;
};

TEST_F(MilterVirus, InfectedAttachmentsAreCutAndCleanMailIsLeftAlone) {
    clamdtest::PrivateClamd clamd;
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    writeSettings(clamd.socketPath(), "", "");
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", port);
    ASSERT_TRUE(milter.ok()) << milter.log();

    const std::string clean = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n";
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> checks;
    } cases[] = {
        // The changed body leaves the EICAR part out and keeps the text.
        {"an EICAR attachment", body("eicar.com", clamdtest::eicar()),
         {"mt.eom_check(conn, MT_BODYCHANGE)", "not mt.eom_check(conn, MT_QUARANTINE)"}},
        {"a clean attachment", body("notes.pdf", clean),
         {"not mt.eom_check(conn, MT_BODYCHANGE)", "not mt.eom_check(conn, MT_HDRCHANGE)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CliRun r = send(c.body, "SMFIR_ACCEPT", c.checks);
        EXPECT_EQ(r.status, 0) << r.out << r.err << milter.log();
    }
    EXPECT_EQ(milter.stop(), 0);
    EXPECT_NE(milter.log().find("rules=virus found=rule virus: virus: eicar.com fate=returned"), std::string::npos)
        << milter.log();
}

// clamd gives no verdict: never read as clean. [scanner] on_failure chooses the answer, apart
// from [milter] on_failure, which still answers the gateway's own failures.
TEST_F(MilterVirus, AClamdThatGivesNoVerdictIsATempfailOrAHold) {
    clamdtest::PrivateClamd clamd;
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    const std::string socket = clamd.socketPath();
    clamd.stop();
    struct Case {
        const char* what;
        std::string milterExtra, scannerExtra;
        const char* reply;
        std::vector<std::string> checks;
    } cases[] = {
        {"by default", "", "", "SMFIR_REPLYCODE", {}},
        {"on_failure = hold", "", "on_failure = hold", "SMFIR_ACCEPT", {"mt.eom_check(conn, MT_QUARANTINE)"}},
        {"[milter] on_failure = hold alone", "on_failure = hold", "", "SMFIR_REPLYCODE", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeSettings(socket, c.milterExtra, c.scannerExtra);
        miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", port);
        ASSERT_TRUE(milter.ok()) << milter.log();
        CliRun r = send(body("notes.pdf", "%PDF-1.4\n"), c.reply, c.checks);
        EXPECT_EQ(r.status, 0) << r.out << r.err << milter.log();
        EXPECT_EQ(milter.stop(), 0);
        EXPECT_NE(milter.log().find("virus scan failed: clamd at 'unix:" + socket), std::string::npos) << milter.log();
        // Said at the start already, once.
        EXPECT_NE(milter.log().find("until it answers, mail for rules on viruses is answered as [scanner] on_failure"),
                  std::string::npos)
            << milter.log();
    }
}

// What can never be scanned never passes: held by the MTA (on_limit = hold, the default) or
// refused for good, never a tempfail that would bring it back.
TEST_F(MilterVirus, WhatCannotBeScannedFollowsOnLimit) {
    clamdtest::PrivateClamd clamd({false, 1024});
    ASSERT_TRUE(clamd.ok()) << clamd.error();
    struct Case {
        const char* what;
        std::string milterExtra;
        std::string body;
        const char* reply;
        std::vector<std::string> checks;
        const char* logged;
    } cases[] = {
        {"past max_message_size", "max_message_size = 300", body("big.bin", std::string(2000, 'x')), "SMFIR_ACCEPT",
         {"mt.eom_check(conn, MT_QUARANTINE)", "not mt.eom_check(conn, MT_BODYCHANGE)"},
         "message over [milter] max_message_size (300 bytes): cannot be scanned for viruses"},
        {"past max_message_size, on_limit = reject", "max_message_size = 300\non_limit = reject",
         body("big.bin", std::string(2000, 'x')), "SMFIR_REPLYCODE", {},
         "message over [milter] max_message_size (300 bytes): cannot be scanned for viruses"},
        {"past clamd's StreamMaxLength", "", body("big.bin", std::string(4096, 'x')), "SMFIR_ACCEPT",
         {"mt.eom_check(conn, MT_QUARANTINE)"}, ": size limit exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeSettings(clamd.socketPath(), c.milterExtra, "");
        miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", port);
        ASSERT_TRUE(milter.ok()) << milter.log();
        CliRun r = send(c.body, c.reply, c.checks);
        EXPECT_EQ(r.status, 0) << r.out << r.err << milter.log();
        EXPECT_EQ(milter.stop(), 0);
        EXPECT_NE(milter.log().find(c.logged), std::string::npos) << milter.log();
    }
}

}  // namespace
