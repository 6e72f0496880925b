// The exit statuses a caller acts on: `scan --pipe` answers Postfix's pipe(8) with 0 only when
// the gateway has the message and 75 otherwise (any other status bounces the mail), and a plain
// scan answers a start-up failure that may pass with 75, not with the 2 of bad usage.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CliRun.h"
#include "support/MilterProcess.h"
#include "support/SmtpSink.h"

namespace fs = std::filesystem;

namespace {

using clitest::CliRun;
using clitest::runCli;

const char* const kMessage = "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: figures\r\n\r\n"
                             "The figures are attached.\r\n";

class ScanPipe : public clitest::CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        write("msg.eml", kMessage);
        write("garbage.bin", std::string("\x01\x02 no header here\n\x7f\n", 20));
        write("empty.eml", "");
    }
    // A settings file whose spool is under the test directory and whose relay is `relayPort`
    // (0: no relay), followed by `extra` (more keys of [gateway], then other sections).
    void settings(unsigned relayPort, const std::string& extra = "") {
        std::string text = "[gateway]\nspool = var/spool\nstore =\nlog_level = 2\n";
        if (relayPort != 0) text += "smtp_relay = 127.0.0.1:" + std::to_string(relayPort) + "\n";
        write("gw.ini", text + extra);
    }
    size_t filesIn(const std::string& sub, const std::string& ext) const {
        size_t n = 0;
        if (!fs::exists(dir / sub)) return 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / sub)) n += e.path().extension() == ext;
        return n;
    }
};

const std::string kPipe = "scan --pipe --config gw.ini --from alice@example.org ";

// Every way the pipe form can fail before the gateway has the message answers 75 with the
// reason, and leaves nothing behind; only a message the gateway took answers 0.
TEST_F(ScanPipe, AnswersZeroOnlyWhenTheGatewayHasTheMessage) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    const unsigned relay = sink.port();
    struct Case {
        const char* name;
        std::string settings;  // "-": no settings file written
        unsigned relayPort;
        std::string args;
        int status;
        const char* err;         // on stderr
        size_t atSink, held;     // messages at the sink, files in the hold queue
    } cases[] = {
        {"unknown option", "", relay, kPipe + "--bogus -- bob@example.net < msg.eml", 75, "--bogus", 0, 0},
        // Help is no delivery: pipe(8) must not take it for one.
        {"help asked for", "", relay, kPipe + "--help -- bob@example.net < msg.eml", 75, "", 0, 0},
        // Values as pipe(8) passes them: empty, or beginning with "-", they stay values.
        {"a HELO name that looks like an option", "", relay,
         kPipe + "--client-helo --help --client-address '' -- bob@example.net < msg.eml", 0,
         "input=- helo=--help from=<alice@example.org> to=<bob@example.net> fate=delivered", 1, 0},
        {"empty values after =", "", relay,
         kPipe + "--client-address= --client-helo=mx.example.org --sasl-username= -- bob@example.net < msg.eml", 0,
         "input=- helo=mx.example.org from=<alice@example.org> to=<bob@example.net> fate=delivered", 1, 0},
        {"no sender", "", relay, "scan --pipe --config gw.ini -- bob@example.net < msg.eml", 75, "--pipe needs --from", 0, 0},
        {"no recipient", "", relay, kPipe + "< msg.eml", 75, "--pipe needs a recipient", 0, 0},
        {"an option of batch scans", "", relay, kPipe + "--action delete -- bob@example.net < msg.eml", 75,
         "--action does not go with --pipe", 0, 0},
        {"client address not an address", "", relay,
         kPipe + "--client-address 300.1.2.3 -- bob@example.net < msg.eml", 75, "--client-address '300.1.2.3'", 0, 0},
        {"helo with a control character", "", relay,
         kPipe + "--client-helo \"$(printf 'mx\\033[2J')\" -- bob@example.net < msg.eml", 75, "holds a control character", 0, 0},
        {"missing settings file", "-", relay, kPipe + "-- bob@example.net < msg.eml", 75, "gw.ini", 0, 0},
        {"a rule with an unknown action", "[rule r]\nid = 1\naction = explode\n", relay,
         kPipe + "-- bob@example.net < msg.eml", 75, "[rule r]", 0, 0},
        {"no relay", "", 0, kPipe + "-- bob@example.net < msg.eml", 75, "smtp_relay is not set", 0, 0},
        {"bytes that are no message", "", relay, kPipe + "-- bob@example.net < garbage.bin", 0, "", 0, 1},
        {"an empty message", "", relay, kPipe + "-- bob@example.net < empty.eml", 0, "", 0, 1},
        {"an envelope the gateway refuses", "", relay, kPipe + "-- 'bob@exa mple.net' < msg.eml", 0, "", 0, 1},
        {"relay delivers", "", relay, kPipe + "-- bob@example.net carol@example.net < msg.eml", 0, "fate=delivered", 1, 0},
        {"--to works as well", "", relay, kPipe + "--to bob@example.net < msg.eml", 0, "fate=delivered", 1, 0},
        {"a rule consumes it", "[rule gone]\nid = 1\naction = delete\n", relay,
         kPipe + "-- bob@example.net < msg.eml", 0, "fate=consumed", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "var");
        fs::remove(dir / "gw.ini");
        if (c.settings != "-") settings(c.relayPort, c.settings);
        const size_t before = sink.messages().size();
        CliRun r = runCli(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(sink.messages().size() - before, c.atSink);
        EXPECT_EQ(filesIn("var/spool/hold", ".eml"), c.held);
        EXPECT_EQ(filesIn("var/spool/outbox", ".eml"), 0u);  // a relay is the only way out
    }
}

TEST_F(ScanPipe, TheEnvelopeIsTheMtasAndTheSessionIsLogged) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    settings(sink.port());
    // A bounce: the null sender must stay null, not become the From header's address.
    CliRun r = runCli(dir, "scan --pipe --config gw.ini --from '' --client-address 2001:db8::25 "
                           "--client-helo mail.example.org --sasl-username alice -- bob@example.net < msg.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, "");
    EXPECT_EQ(got[0].recipients, std::vector<std::string>{"bob@example.net"});
    EXPECT_EQ(got[0].data, kMessage);
    EXPECT_NE(r.err.find("client=2001:db8::25 helo=mail.example.org sasl_username=alice"), std::string::npos)
        << r.err;
    // One line for the message, not the settings report of every start: pipe(8) logs it all.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Empty values are what pipe(8) passes for a local submission: not known, not an error.
    r = runCli(dir, "scan --pipe --config gw.ini --from alice@example.org --client-address '' --client-helo '' "
                    "--sasl-username '' -- bob@example.net < msg.eml");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("client="), std::string::npos) << r.err;
}

// What the pipe holds records the client it came from, beside the envelope, for whoever looks
// at the hold queue; a message from no known client has no such key.
TEST_F(ScanPipe, AHeldMessageRecordsTheClientItCameFrom) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    struct Case {
        const char* name;
        std::string args;
        const char* client;  // null: no "client" key
    } cases[] = {
        {"bytes that are no message", "--client-address 192.0.2.7 -- bob@example.net < garbage.bin", "192.0.2.7"},
        {"an envelope the gateway refuses", "--client-address 2001:db8::25 -- 'bob@exa mple.net' < msg.eml",
         "2001:db8::25"},
        {"a local submission", "--client-address '' -- bob@example.net < garbage.bin", nullptr},
        {"no client told", "-- bob@example.net < garbage.bin", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "var");
        settings(sink.port());
        CliRun r = runCli(dir, kPipe + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(filesIn("var/spool/hold", ".json"), 1u);
        fs::path sidecarPath;
        for (const auto& e : fs::directory_iterator(dir / "var/spool/hold")) {
            if (e.path().extension() == ".json") sidecarPath = e.path();
        }
        auto sidecar = nlohmann::json::parse(clitest::readFile(sidecarPath));
        EXPECT_EQ(sidecar.contains("client"), c.client != nullptr) << sidecar.dump();
        if (c.client) {
            EXPECT_EQ(sidecar["client"], c.client);
        }
        EXPECT_FALSE(sidecar.contains("mta_id"));  // pipe(8) passes no queue id
        CliRun listed = runCli(dir, "queue --config gw.ini list --json hold");
        ASSERT_EQ(listed.status, 0) << listed.err;
        auto entry = nlohmann::json::parse(listed.out)["messages"].at(0);
        EXPECT_EQ(entry.contains("client"), c.client != nullptr) << entry.dump();
        if (c.client) {
            EXPECT_EQ(entry["client"], c.client);
        }
    }
}

// A relay that fails for a moment leaves the message with Postfix (75), which retries it; one
// that refuses for good has it held (0), since Postfix would only bounce it.
TEST_F(ScanPipe, ARelayFailureThatMayPassLeavesTheMessageWithTheMta) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> replies;
        smtptest::SinkFaults faults;
        int status;
        size_t held;
    } cases[] = {
        {"451 to the data", {}, {"", "", "451 4.3.0 try later", {}}, 75, 0},
        {"451 to the recipient", {{"bob@example.net", "451 4.2.0 try later"}}, {}, 75, 0},
        {"550 to the recipient", {{"bob@example.net", "550 5.1.1 no such user"}}, {}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "var");
        smtptest::SmtpSink sink(c.replies, c.faults);
        ASSERT_TRUE(sink.ok()) << sink.error();
        settings(sink.port(), "[rule tag]\nid = 1\naction = tagsubject:F[T]\n");
        CliRun r = runCli(dir, kPipe + "-- bob@example.net < msg.eml");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(filesIn("var/spool/hold", ".eml"), c.held);
        EXPECT_TRUE(sink.messages().empty());
    }
    // Nothing was left behind in the spool for the retry to duplicate: the done log has no line.
    fs::remove_all(dir / "var");
    smtptest::SmtpSink later({}, {"", "", "451 4.3.0 try later", {}});
    settings(later.port());
    EXPECT_EQ(runCli(dir, kPipe + "-- bob@example.net < msg.eml").status, 75);
    EXPECT_EQ(clitest::readFile(dir / "var/spool/done.log"), "");
}

// A readdress the relay takes for some recipients only: the gateway holds the refused one's copy,
// so pipe(8) is told 0, and the one line it logs names the refusal.
TEST_F(ScanPipe, AReaddressThePeerPartlyRefusesIsHeldForTheRefusedAndAnswersZero) {
    smtptest::SmtpSink sink(std::map<std::string, std::string>{{"bad@example.net", "550 5.1.1 no such user"}});
    ASSERT_TRUE(sink.ok()) << sink.error();
    settings(sink.port(), "[rule move]\nid = 1\naction = readdress:blob1;rcpt=carol@example.net%3Bbad@example.net\n");
    CliRun r = runCli(dir, kPipe + "-- bob@example.net < msg.eml");
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].recipients, std::vector<std::string>{"carol@example.net"});
    EXPECT_EQ(filesIn("var/spool/hold", ".eml"), 1u);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(" fate=consumed "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bad@example.net (550 5.1.1 no such user); their copy is held"), std::string::npos) << r.err;
}

// With messages given, a start-up failure that a later try may get past is 75 (keep them and
// retry); a mistake in the command line or the settings stays 2.
TEST_F(ScanPipe, AScanThatCannotStartForNowAnswersTempFail) {
    write("spool-file", "not a directory\n");
    const std::string deadStore = "postgresql://fa@127.0.0.1:" + std::to_string(miltertest::freePort()) +
                                  "/filteraction?connect_timeout=5";
    struct Case {
        const char* name;
        std::string ini;
        std::string args;
        int status;
        const char* err;
    } cases[] = {
        {"spool cannot be created", "[gateway]\nspool = spool-file/spool\n", "", 75, "spool-file/spool"},
        {"log file cannot be opened", "[gateway]\nspool = var/spool\nlog_file = no/such/dir/fa.log\n", "", 75,
         "no/such/dir/fa.log"},
        {"store does not answer", "[gateway]\nspool = var/spool\nstore = " + deadStore + "\n", "", 75,
         "cannot load named objects"},
        {"store given does not answer", "[gateway]\nspool = var/spool\n", "--store '" + deadStore + "' ", 75,
         "cannot load named objects"},
        {"bad relay setting", "[gateway]\nspool = var/spool\nsmtp_relay = relay:99999\n", "", 2, "smtp_relay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("gw.ini", c.ini);
        CliRun r = runCli(dir, "scan --config gw.ini " + c.args + "--action tagsubject:F[T] msg.eml");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(filesIn("var/spool", ".eml"), 0u);
    }
}

}  // namespace
