// `filteraction scan` through the real command: the JSON report, a consumed message, a failed
// delete that holds the message, an unconsumed one delivered unchanged, report order with
// several jobs, bad usage that changes nothing (exit 2), preset tokens, and help on stdout.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/CliRun.h"

namespace fs = std::filesystem;

namespace {

using clitest::CliRun;
using clitest::runCli;

// Each test works in the fixture directory dir from clitest::CliTest, which SetUp seeds with
// msg.eml: one From address, one To address.
class ScanCommand : public clitest::CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        // The CRLF line ends matter for the delivered-unchanged test, which compares the outbox
        // copy byte for byte with this file.
        write("msg.eml", "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: hello\r\n\r\nHi Bob.\r\n");
    }
};

TEST_F(ScanCommand, DeleteReportsTheAdapterCallAndConsumesTheMessage) {
    // No --config is given, so the spool lands under dir/var/spool, where the existence checks
    // below look.
    CliRun r = runCli(dir, "scan --action delete --json msg.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    auto report = nlohmann::json::parse(r.out);
    const auto& m = report["messages"][0];
    // The queue id is expected to be 36 characters long. The hold and outbox file names in other
    // tests are built from it.
    EXPECT_EQ(m["queue_id"].get<std::string>().size(), 36u);
    EXPECT_TRUE(m["consumed"].get<bool>());
    EXPECT_EQ(m["actions"][0]["type"], "delete");
    // type_id is checked alongside the type name, so the report must carry both the text and the
    // numeric form of delete.
    EXPECT_EQ(m["actions"][0]["type_id"], 1);
    EXPECT_TRUE(m["actions"][0]["result"].get<bool>());
    EXPECT_TRUE(m["actions"][0]["msg_consumed"].get<bool>());
    EXPECT_EQ(m["adapter"][0]["op"], "deleteMessage");
    EXPECT_EQ(m["adapter"][0]["error"], 0);
    // Report tokens are keyed by number written as a string. The expected values are the address
    // parts of the From and To headers in msg.eml.
    EXPECT_EQ(m["tokens"]["23"], "alice@example.org");
    EXPECT_EQ(m["tokens"]["24"], "bob@example.net");
    EXPECT_EQ(m["tokens"]["4"], "1");
    // A successful delete leaves a record in the spool's deletion log. The next test makes exactly
    // this path unwritable.
    EXPECT_TRUE(fs::exists(dir / "var/spool/deleted.log"));
    EXPECT_FALSE(report["log"].empty());  // start-up lines
}

TEST_F(ScanCommand, AFailingDeleteExitsOneAndHoldsTheMessage) {
    // The deletion log is a directory: the adapter cannot record the deletion.
    fs::create_directories(dir / "var/spool/deleted.log");
    // The settings file moves nothing but fixes the spool at var/spool and sets log_level 1, so
    // the adapter's failure line is captured at level 1 in the message's log.
    std::ofstream(dir / "gw.ini") << "[gateway]\nspool = var/spool\nlog_level = 1\n";
    CliRun r = runCli(dir, "scan --config gw.ini --action delete --json --out out msg.eml");
    // Exit 1 marks a run that finished but held a message. Bad usage, tested below, exits 2
    // instead.
    EXPECT_EQ(r.status, 1) << r.err;
    auto m = nlohmann::json::parse(r.out)["messages"][0];
    EXPECT_FALSE(m["actions"][0]["result"].get<bool>());
    // Both the action result and msg_consumed must be false: a failed delete may not count the
    // message as consumed.
    EXPECT_FALSE(m["actions"][0]["msg_consumed"].get<bool>());
    EXPECT_NE(m["adapter"][0]["error"], 0);
    ASSERT_FALSE(m["log"].empty());
    EXPECT_EQ(m["log"][0]["level"], 1);
    EXPECT_NE(m["log"][0]["text"].get<std::string>().find("Failed to delete a message, error"), std::string::npos);
    // A delete that failed must not let the message through: it waits in hold.
    EXPECT_EQ(m["disposition"]["fate"], "held");
    std::string id = m["queue_id"];
    EXPECT_TRUE(fs::exists(dir / "var/spool/hold" / (id + ".eml")));
    // With --out the held message still goes to hold, and no outbox directory is created at all.
    // The result file and its JSON report are still written to out.
    EXPECT_FALSE(fs::exists(dir / "var/spool/outbox"));
    EXPECT_TRUE(fs::exists(dir / "out/msg.eml"));
    EXPECT_TRUE(fs::exists(dir / "out/msg.json"));
}

TEST_F(ScanCommand, AnUnconsumedMessageIsDeliveredUnchanged) {
    // virusclean serves as an action that leaves the message unconsumed, so the message must reach
    // the outbox.
    CliRun r = runCli(dir, "scan --action virusclean msg.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    int found = 0;
    // Only .eml files are compared and counted; any other file beside a delivered message is
    // skipped.
    for (const auto& e : fs::directory_iterator(dir / "var/spool/outbox")) {
        if (e.path().extension() != ".eml") continue;
        std::stringstream got, want;
        got << std::ifstream(e.path()).rdbuf();
        want << std::ifstream(dir / "msg.eml").rdbuf();
        EXPECT_EQ(got.str(), want.str());
        ++found;
    }
    // Exactly one delivered copy: the single input must not be spooled twice.
    EXPECT_EQ(found, 1);
}

TEST_F(ScanCommand, SeveralMessagesAtOnceKeepTheirOrderInTheReport) {
    // Six messages over three jobs. The report must list them in argument order whatever order the
    // jobs finish in.
    std::string args = "scan --jobs 3 --action virusclean --json --out out";
    for (int i = 0; i < 6; ++i) {
        std::string name = "m" + std::to_string(i) + ".eml";
        // LF-only messages with a numbered Subject and body, so every input differs from the
        // others.
        std::ofstream(dir / name) << "From: a@example.org\nTo: b@example.org\nSubject: " << i << "\n\nbody " << i << "\n";
        args += " " + name;
    }
    CliRun r = runCli(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto messages = nlohmann::json::parse(r.out)["messages"];
    ASSERT_EQ(messages.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(messages[i]["input"], "m" + std::to_string(i) + ".eml");
        EXPECT_TRUE(fs::exists(dir / ("out/m" + std::to_string(i) + ".eml")));
    }
}

// Every row must be refused before any work: exit 2, its reason on stderr, and no var directory,
// which is where the default spool would appear.
TEST_F(ScanCommand, BadUsageAndUnreadableInputChangeNothing) {
    struct Case {
        const char* args;
        const char* reason;
    } cases[] = {
        {"scan --action delete missing.eml", "cannot read 'missing.eml'"},
        {"scan --action explode msg.eml", "unknown action type 'explode'"},
        {"scan msg.eml", "at least one --action is needed"},
        {"scan --action delete --token x=1 msg.eml", "--token 'x=1' is not N=VALUE"},
        {"scan --config nowhere.ini --action delete msg.eml", "cannot read settings file 'nowhere.ini'"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"scan --action delete --store nowhere.db msg.eml", "no store at 'nowhere.db'"},
        {"scan --action delete --config . msg.eml", "settings file '.' is a directory"},
        {"scan --action delete --token NOSUCHTOKEN=1 msg.eml", "--token 'NOSUCHTOKEN=1' is not N=VALUE or NAME=VALUE"},
        {"scan --action delete --token %VIRUSNAME=1 msg.eml", "is not N=VALUE or NAME=VALUE"},
        {"scan --action delete --out msg.eml msg.eml", "--out 'msg.eml' is not a directory"},
        {"help frobnicate", "unknown command 'frobnicate'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = runCli(dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // var stays absent even in rows whose message is readable, so nothing was spooled, logged
        // or deleted before the refusal.
        EXPECT_FALSE(fs::exists(dir / "var"));
    }
}

TEST_F(ScanCommand, ATokenIsPresetByNumberOrByName) {
    // Three spellings are tried: the number, the bare name, and the name between percent signs.
    // Each must set the token reported under key "42".
    for (const char* token : {"42=EICAR", "VIRUSNAME=EICAR", "%VIRUSNAME%=EICAR"}) {
        SCOPED_TRACE(token);
        CliRun r = runCli(dir, std::string("scan --action virusclean --out out --json --token '") + token + "' msg.eml");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["messages"][0]["tokens"]["42"], "EICAR");
        // out is emptied between rounds, so each round starts with no earlier result in it.
        fs::remove_all(dir / "out");
    }
}

// Help is asked for, so it goes to stdout with status 0; `help COMMAND` is `COMMAND --help`.
TEST_F(ScanCommand, HelpAndVersionGoToStdout) {
    // Each row lists fragments that must all appear on stdout. stderr must stay empty and the
    // status must be 0.
    struct Case {
        const char* args;
        std::vector<const char*> shows;
    } cases[] = {
        {"--version", {"filteraction "}},
        {"--help", {"filteraction help [COMMAND]", "--version"}},
        {"help", {"usage: filteraction"}},
        {"help scan",
         {"Usage: filteraction scan", "delete, virusclean, lurewatcher", "handoff                            blob1;ip=HOST;port=N",
          "tagsubject", "whether signed and encrypted mail is tagged too", "Exit status: 0", "75"}},
        {"help tokens", {"number, name, meaning"}},
        {"help admin", {"--config"}},
        {"setting encode --help", {"whether signed and encrypted messages are tagged too"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = runCli(dir, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        for (const char* text : c.shows) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    // Both ways of asking for scan help must print identical text.
    EXPECT_EQ(runCli(dir, "help scan").out, runCli(dir, "scan --help").out);
}

}  // namespace
