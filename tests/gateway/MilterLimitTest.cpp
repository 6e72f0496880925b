// The milter's answer to a message beyond a limit, driven by miltertest: the MTA's hold queue by
// default, a 5xx naming the limit with [milter] on_limit = reject; never a tempfail, which would
// only bring the same message back. A message within the limits is answered as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CliRun.h"
#include "support/MilterProcess.h"

using clitest::CliRun;
using clitest::runProgram;

namespace {

class MilterLimit : public clitest::CliTest {
protected:
    void SetUp() override {
        clitest::CliTest::SetUp();
        port = miltertest::freePort();
        ASSERT_NE(port, 0u);
    }

    void writeSettings(const std::string& milterExtra) {
        write("milter.ini", "[gateway]\nstore =\nspool = var/spool\nheader_size_limit = 200\n"
                            "[milter]\nsocket = inet:" + std::to_string(port) + "@127.0.0.1\n" + milterExtra +
                            "\n[rule tag]\nid = 1\naction = tagsubject:F[TAG]\n");
    }

    // One message whose Subject field has `subjectBytes` bytes of text; `reply` is the SMFIR_
    // constant its end must get, `checks` Lua expressions that must hold after it.
    CliRun send(size_t subjectBytes, const std::string& reply, const std::vector<std::string>& checks) {
        std::string lua = "local function error(text) mt.echo(\"FAIL \" .. text) os.exit(1) end\n"
                          "local conn = mt.connect(\"inet:" + std::to_string(port) + "@127.0.0.1\", 40, 0.25)\n"
                          "if conn == nil then error(\"no connection\") end\n"
                          "mt.macro(conn, SMFIC_MAIL, \"i\", \"4AbCdE\")\n"
                          "if mt.mailfrom(conn, \"<alice@example.org>\") ~= nil then error(\"MAIL\") end\n"
                          "if mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"MAIL reply\") end\n"
                          "if mt.rcptto(conn, \"<bob@example.net>\") ~= nil then error(\"RCPT\") end\n"
                          "if mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"RCPT reply\") end\n"
                          "for _, h in ipairs({{\"From\", \"alice@example.org\"}, {\"To\", \"bob@example.net\"},\n"
                          "                    {\"Subject\", string.rep(\"s\", " + std::to_string(subjectBytes) + ")}}) do\n"
                          "  if mt.header(conn, h[1], h[2]) ~= nil or mt.getreply(conn) ~= SMFIR_CONTINUE then\n"
                          "    error(\"header\") end\n"
                          "end\n"
                          "if mt.bodystring(conn, \"Hello.\\r\\n\") ~= nil then error(\"body\") end\n"
                          "if mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"body reply\") end\n"
                          "if mt.eom(conn) ~= nil then error(\"EOM\") end\n"
                          "local reply = mt.getreply(conn)\n"
                          "if reply ~= " + reply + " then error(\"reply \" .. tostring(reply)) end\n";
        for (const auto& check : checks) {
            lua += "if not (" + check + ") then error(\"fails: \" .. [[" + check + "]]) end\n";
        }
        lua += "mt.disconnect(conn)\nmt.echo(\"DONE\")\n";
        write("case.lua", lua);
        return runProgram(dir.string(), {"/usr/bin/miltertest", "-s", "case.lua"});
    }

    unsigned port = 0;
};

// miltertest matches a reply only with its code, enhanced code and text together.
const char* const kRejected =
    "mt.eom_check(conn, MT_SMTPREPLY, \"554\", \"5.6.0\", "
    "\"Message refused: over header_size_limit: a header field of more than 200 bytes\")";

TEST_F(MilterLimit, OnLimitHoldOrRejectNeverTempfail) {
    // "Subject: " (9 bytes), the text and CRLF: 189 bytes of text make a field of exactly 200.
    const struct {
        const char* name;
        const char* settings;
        size_t subject;
        const char* reply;
        std::vector<std::string> checks;
    } cases[] = {
        {"within the limit the rule runs", "", 189, "SMFIR_ACCEPT",
         {"mt.eom_check(conn, MT_HDRCHANGE, \"Subject\")", "not mt.eom_check(conn, MT_QUARANTINE)"}},
        {"past it, held by default", "", 190, "SMFIR_ACCEPT",
         {"mt.eom_check(conn, MT_QUARANTINE)", "not mt.eom_check(conn, MT_HDRCHANGE)"}},
        {"past it, held when asked", "on_limit = hold\n", 190, "SMFIR_ACCEPT", {"mt.eom_check(conn, MT_QUARANTINE)"}},
        {"past it, refused when asked", "on_limit = reject\n", 190, "SMFIR_REPLYCODE",
         {kRejected, "not mt.eom_check(conn, MT_QUARANTINE)"}},
        // A processing failure that may pass is still a tempfail; a limit is not.
        {"on_failure = hold does not change a rejected limit", "on_limit = reject\non_failure = hold\n", 190,
         "SMFIR_REPLYCODE", {kRejected}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(c.settings);
        miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", port);
        ASSERT_TRUE(milter.ok()) << milter.log();
        CliRun r = send(c.subject, c.reply, c.checks);
        EXPECT_EQ(r.status, 0) << r.out << r.err << milter.log();
        EXPECT_NE(r.out.find("DONE"), std::string::npos) << r.out;
        EXPECT_EQ(milter.stop(), 0);
        const std::string log = milter.log();
        if (c.subject > 189) {
            EXPECT_NE(log.find("reason=over header_size_limit: a header field of more than 200 bytes"),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(MilterLimit, ABadOnLimitStopsTheStart) {
    writeSettings("on_limit = bounce\n");
    CliRun r = clitest::runCli(dir, "milter --config milter.ini");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("[milter] on_limit 'bounce' is neither hold nor reject"), std::string::npos) << r.err;
}

}  // namespace
