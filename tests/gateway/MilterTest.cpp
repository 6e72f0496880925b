// The milter's answers, driven by miltertest (a milter client without an MTA): each outcome of
// the message path becomes the protocol step that carries it out, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CliRun.h"
#include "support/MilterProcess.h"

namespace fs = std::filesystem;
using clitest::CliRun;
using clitest::runCli;
using clitest::runProgram;

namespace {

using miltertest::luaQuote;

std::string macroList(const std::vector<std::pair<std::string, std::string>>& macros) {
    std::string list;
    for (const auto& m : macros) list += ", " + luaQuote(m.first) + ", " + luaQuote(m.second);
    return list;
}

struct MilterCase {
    const char* name;
    std::string recipient;
    std::string subject;
    const char* reply;                // SMFIR_ constant the end of the message must get
    std::vector<std::string> checks;  // Lua expressions that must hold after the end of the message
    // Session macros the MTA sends (name, value), with the queue id at MAIL: libmilter finds a
    // macro of an earlier stage at the end of the message too.
    std::vector<std::pair<std::string, std::string>> sessionMacros = {};
};

class MilterAnswers : public clitest::CliTest {
protected:
    void SetUp() override {
        clitest::CliTest::SetUp();
        stamp = addRecord("stamp --name footer --placement 2 --text 'Scanned by the gateway.'");
        area = addRecord("quarantine --name Default --aging-days 14");
        ASSERT_FALSE(stamp.empty());
        ASSERT_FALSE(area.empty());
        port = miltertest::freePort();
        ASSERT_NE(port, 0u);
    }

    std::string addRecord(const std::string& args) {
        CliRun r = runCli(dir, "admin --store var/filteraction.db add " + args);
        return r.status == 0 ? r.out.substr(0, r.out.find_first_of("\r\n")) : std::string();
    }

    // The settings: one rule per recipient, so each case picks its rule by whom it is for.
    void writeSettings(const std::string& milterExtra) {
        write("milter.ini", "[general]\nqueue_quarantine = var/quarantine\n"
                            "[gateway]\nstore = var/filteraction.db\nspool = var/spool\n"
                            "[milter]\nsocket = inet:" + std::to_string(port) + "@127.0.0.1\n" + milterExtra +
                            "\n[rule tag]\nid = 1\nrecipient = tag@example.net\nheader = Subject: ^buy\n"
                            "action = tagsubject:F[SPAM]\n"
                            "[rule stamp]\nid = 2\nrecipient = stamp@example.net\naction = stamp:1-" + stamp + "\n"
                            "[rule copy]\nid = 3\nrecipient = copy@example.net\n"
                            "action = bcc:blob1;rcpt=audit@example.org\n"
                            "[rule quarantine]\nid = 4\nrecipient = q@example.net\naction = quarantine:1-" + area + "\n"
                            "[rule broken]\nid = 5\nrecipient = broken@example.net\naction = quarantine:1-99\n");
    }

    // Sends one message and checks the answer; the script's own error names what failed.
    CliRun send(const MilterCase& c) {
        // miltertest exits 1 on error() without saying why: say it first.
        std::string lua = "local function error(text) mt.echo(\"FAIL \" .. text) os.exit(1) end\n"
                          "local conn = mt.connect(\"inet:" + std::to_string(port) + "@127.0.0.1\", 40, 0.25)\n"
                          "if conn == nil then error(\"no connection\") end\n"
                          "mt.macro(conn, SMFIC_MAIL, \"i\", \"4AbCdE\"" + macroList(c.sessionMacros) + ")\n"
                          "if mt.mailfrom(conn, \"<alice@example.org>\") ~= nil then error(\"MAIL\") end\n"
                          "if mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"MAIL reply\") end\n"
                          "if mt.rcptto(conn, " + luaQuote("<" + c.recipient + ">") + ") ~= nil then error(\"RCPT\") end\n"
                          "if mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"RCPT reply\") end\n";
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"From", "Alice <alice@example.org>"}, {"To", c.recipient}, {"Subject", c.subject}};
        for (const auto& h : headers) {
            lua += "if mt.header(conn, " + luaQuote(h.first) + ", " + luaQuote(h.second) +
                   ") ~= nil or mt.getreply(conn) ~= SMFIR_CONTINUE then error(\"header\") end\n";
        }
        lua += "if mt.bodystring(conn, " + luaQuote("Hello,\r\nthe figures are attached.\r\n") +
               ") ~= nil then error(\"body\") end\n"
               // A milter may answer for the whole message early (one over the size limit).
               "local reply = mt.getreply(conn)\n"
               "if reply == SMFIR_CONTINUE then\n"
               "  if mt.eom(conn) ~= nil then error(\"EOM\") end\n"
               "  reply = mt.getreply(conn)\n"
               "end\n"
               "if reply ~= " + std::string(c.reply) + " then error(\"reply \" .. tostring(reply)) end\n";
        for (const auto& check : c.checks) {
            lua += "do local ok, holds = pcall(function() return " + check + " end)\n"
                   "if not ok or not holds then error(" + luaQuote("fails: " + check) + ") end end\n";
        }
        lua += "mt.disconnect(conn)\n";
        write("case.lua", lua);
        return runProgram(dir.string(), {"/usr/bin/miltertest", "-s", "case.lua"});
    }

    size_t quarantined() const {
        size_t n = 0;
        if (!fs::exists(dir / "var/quarantine")) return 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / "var/quarantine")) n += e.path().extension() == ".DF";
        return n;
    }

    std::string stamp, area;
    unsigned port = 0;
};

TEST_F(MilterAnswers, EachOutcomeBecomesItsProtocolStep) {
    writeSettings("");
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", port);
    ASSERT_TRUE(milter.ok()) << milter.log();

    const MilterCase cases[] = {
        {"a tagged subject is a header change", "tag@example.net", "buy now", "SMFIR_ACCEPT",
         {"mt.eom_check(conn, MT_HDRCHANGE, \"Subject\", \"[SPAM]buy now\")", "not mt.eom_check(conn, MT_BODYCHANGE)",
          "not mt.eom_check(conn, MT_RCPTADD, \"<audit@example.org>\")"}},
        {"a rule whose header condition fails changes nothing", "tag@example.net", "hello", "SMFIR_ACCEPT",
         {"not mt.eom_check(conn, MT_HDRCHANGE)", "not mt.eom_check(conn, MT_BODYCHANGE)",
          "not mt.eom_check(conn, MT_HDRADD)", "not mt.eom_check(conn, MT_HDRINSERT)"}},
        {"a stamp replaces the body", "stamp@example.net", "report", "SMFIR_ACCEPT",
         {"mt.eom_check(conn, MT_BODYCHANGE)", "not mt.eom_check(conn, MT_HDRCHANGE, \"Subject\")"}},
        {"a blind copy adds a recipient", "copy@example.net", "report", "SMFIR_ACCEPT",
         {"mt.eom_check(conn, MT_RCPTADD, \"<audit@example.org>\")", "not mt.eom_check(conn, MT_RCPTDELETE, \"<copy@example.net>\")",
          "not mt.eom_check(conn, MT_BODYCHANGE)"}},
        {"a quarantined message is discarded", "q@example.net", "report", "SMFIR_DISCARD", {}},
        // A temporary failure with our own 451 text comes as an explicit reply code.
        {"a failing consuming action is a temporary failure", "broken@example.net", "report", "SMFIR_REPLYCODE",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = quarantined();
        CliRun r = send(c);
        EXPECT_EQ(r.status, 0) << r.out << r.err << milter.log();
        // Discarded only once the quarantine copy is on disk; nothing else lands there.
        EXPECT_EQ(quarantined(), before + (std::string(c.reply) == "SMFIR_DISCARD" ? 1 : 0));
    }
    EXPECT_EQ(milter.stop(), 0) << milter.log();
    const std::string log = milter.log();
    // One summary line per message, with the MTA's queue id, envelope, rules and outcome.
    EXPECT_NE(log.find("mta_id=4AbCdE from=<alice@example.org> to=<tag@example.net> rules=tag fate=returned"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("to=<q@example.net> rules=quarantine fate=consumed"), std::string::npos) << log;
    EXPECT_NE(log.find("to=<broken@example.net> rules=broken fate=unplaced"), std::string::npos) << log;
    // The quarantined copy records the MTA's queue id, to find the message in the MTA's log.
    size_t sidecars = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "var/quarantine")) {
        if (e.path().extension() != ".json") continue;
        ++sidecars;
        EXPECT_EQ(nlohmann::json::parse(clitest::readFile(e.path())).value("mta_id", std::string()), "4AbCdE");
    }
    EXPECT_EQ(sidecars, 1u);
}

// Session conditions read the MTA's macros: a client address it does not send is unknown (the
// rule does not run, nor does its negation's), while {auth_authen}, which MTAs send only for a
// client that logged in, is "not authenticated" when absent.
TEST_F(MilterAnswers, SessionConditionsReadTheMtaMacros) {
    write("milter.ini", "[gateway]\nstore = var/filteraction.db\nspool = var/spool\n"
                        "[milter]\nsocket = inet:" + std::to_string(port) + "@127.0.0.1\n"
                        "[rule client]\nid = 1\nclient = 192.0.2.0/24\naction = tagsubject:F[C]\n"
                        "[rule elsewhere]\nid = 2\nnot client = 192.0.2.0/24\naction = tagsubject:F[E]\n"
                        "[rule anonymous]\nid = 3\nauthenticated = no\naction = tagsubject:F[N]\n"
                        "[rule daemon]\nid = 4\ndaemon = re:^submission$\naction = tagsubject:F[D]\n");
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", port);
    ASSERT_TRUE(milter.ok()) << milter.log();
    auto subject = [](const std::string& s) { return "mt.eom_check(conn, MT_HDRCHANGE, \"Subject\", \"" + s + "\")"; };
    const MilterCase cases[] = {
        {"no macros", "a@example.net", "report", "SMFIR_ACCEPT", {subject("[N]report")}},
        {"a client in the network", "a@example.net", "report", "SMFIR_ACCEPT", {subject("[N][C]report")},
         {{"{client_addr}", "192.0.2.7"}}},
        {"a client elsewhere that logged in, on the submission port", "a@example.net", "report", "SMFIR_ACCEPT",
         {subject("[D][E]report")},
         {{"{client_addr}", "2001:db8::7"}, {"{auth_authen}", "alice"}, {"{daemon_name}", "submission"}}},
        // A macro that is not what it should be leaves the whole session unknown: no rule on it runs.
        {"a client address that is none", "a@example.net", "report", "SMFIR_ACCEPT",
         {"not mt.eom_check(conn, MT_HDRCHANGE)"},
         {{"{client_addr}", "not-an-address"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliRun r = send(c);
        EXPECT_EQ(r.status, 0) << r.out << r.err << milter.log();
    }
    EXPECT_EQ(milter.stop(), 0) << milter.log();
    EXPECT_NE(milter.log().find("client=2001:db8::7 sasl_username=alice daemon=submission"), std::string::npos)
        << milter.log();
    EXPECT_NE(milter.log().find("milter: session macros not used: {client_addr} 'not-an-address' is not an IPv4 or "
                                "IPv6 address"),
              std::string::npos)
        << milter.log();
}

TEST_F(MilterAnswers, OnFailureHoldUsesTheMtaHoldQueueAndReportsAreWritten) {
    writeSettings("on_failure = hold\nreport_dir = var/reports\n");
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", port);
    ASSERT_TRUE(milter.ok()) << milter.log();
    CliRun r = send({"held", "broken@example.net", "report", "SMFIR_ACCEPT", {"mt.eom_check(conn, MT_QUARANTINE)"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err << milter.log();
    EXPECT_EQ(milter.stop(), 0);
    size_t reports = 0;
    for (const auto& e : fs::directory_iterator(dir / "var/reports")) {
        reports += e.path().extension() == ".json";
        EXPECT_NE(clitest::readFile(e.path()).find("\"fate\": \"unplaced\""), std::string::npos);
    }
    EXPECT_EQ(reports, 1u);
}

TEST_F(MilterAnswers, AMessageOverTheSizeLimitPassesUnchanged) {
    writeSettings("max_message_size = 80\n");
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", port);
    ASSERT_TRUE(milter.ok()) << milter.log();
    CliRun r = send({"too big to quarantine", "q@example.net", "report", "SMFIR_ACCEPT",
                     {"not mt.eom_check(conn, MT_HDRCHANGE)", "not mt.eom_check(conn, MT_BODYCHANGE)"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err << milter.log();
    EXPECT_EQ(quarantined(), 0u);
    EXPECT_EQ(milter.stop(), 0);
    EXPECT_NE(milter.log().find("4AbCdE: milter: message over [milter] max_message_size (80 bytes)"),
              std::string::npos)
        << milter.log();
}

TEST_F(MilterAnswers, BadSettingsStopTheStartWithTheirPlace) {
    struct Bad {
        std::string extra, expected;
        std::string milter = "";  // more [milter] keys
    } cases[] = {
        {"[rule odd]\nid = 9\naction = frobnicate\n", "[rule odd] line 32: unknown action type 'frobnicate'"},
        {"[rule odd]\nid = 9\naction = quarantine:zz\n", "[rule odd] line 32: action quarantine: setting 'zz'"},
        {"[rule odd]\nid = 9\nheader = Subject: (\naction = delete\n", "[rule odd] line 32: header regex '('"},
        {"", "[milter] socket_mode '0980' is not an octal mode (like 0660)\n", "socket_mode = 0980"},
        {"", "[milter] socket_mode 'rw-rw----' is not an octal mode (like 0660)\n", "socket_mode = rw-rw----"},
        {"", "[milter] socket_mode '1777' is not an octal mode (like 0660)\n", "socket_mode = 1777"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        writeSettings(c.milter);
        write("milter.ini", clitest::readFile(dir / "milter.ini") + c.extra);
        CliRun r = runCli(dir, "milter --config milter.ini");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_FALSE(miltertest::canConnect(port));
    }
    write("milter.ini", "[gateway]\nstore =\n[milter]\nsocket = nowhere\n");
    CliRun r = runCli(dir, "milter --config milter.ini");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("[milter] socket 'nowhere'"), std::string::npos) << r.err;
}

}  // namespace
