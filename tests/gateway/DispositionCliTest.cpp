// The disposition actions through the real command: a quarantined message is a file at the path
// the tokens report, a handed-off or readdressed message reaches an SMTP peer with its envelope,
// a postponed one waits in the deferred queue, and each failure leaves the message in hold. A
// send the peer takes for only some recipients says so as normal delivery does, and a mailbox
// named twice is sent one copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CliRun.h"
#include "support/SmtpSink.h"

namespace fs = std::filesystem;
using clitest::readFile;
using clitest::runCli;

namespace {

// LF line ends throughout: the SMTP peer receives these lines with CRLF endings, while the hold
// and deferred queues keep these exact bytes.
const char kMessage[] = "From: a@example.org\nTo: b@example.org\nSubject: hi\n\nbody line\n";

// Each test starts with m.eml written into the fixture's folder, and every scan below reads that
// one file.
class DispositionCli : public clitest::CliTest {
protected:
    void SetUp() override {
        clitest::CliTest::SetUp();
        write("m.eml", kMessage);
    }
    // Runs "scan --json <args> m.eml" and returns the report's first message. Output that does not
    // parse, or a report with no messages, is recorded as a failure and yields an empty object, so
    // the caller's later lookups fail as mismatches instead of throwing.
    nlohmann::json scan(const std::string& args, int expectedStatus) {
        clitest::CliRun r = runCli(dir, "scan --json " + args + " m.eml");
        EXPECT_EQ(r.status, expectedStatus) << r.err;
        // The third argument turns off exceptions, so bad output becomes a discarded value that
        // the next check can test.
        auto report = nlohmann::json::parse(r.out, nullptr, false);
        if (report.is_discarded() || report["messages"].empty()) {
            ADD_FAILURE() << "no report: " << r.out << r.err;
            return nlohmann::json::object();
        }
        return report["messages"][0];
    }
    // Adds a record through the admin command; its id.
    std::string addRecord(const std::string& args) {
        // Records go into var/filteraction.db, so the scans that use them must pass the same
        // --store.
        clitest::CliRun r = runCli(dir, "admin --store var/filteraction.db add " + args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The id is the first line of the output. When the output has no line end, find_first_of
        // gives npos and the whole output is taken.
        return r.out.substr(0, r.out.find_first_of("\r\n"));
    }
    // True when some log line has exactly this level and contains the text anywhere.
    static bool hasLine(const nlohmann::json& m, int level, const std::string& text) {
        for (const auto& l : m["log"]) {
            if (l["level"] == level && l["text"].get<std::string>().find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Returns the first adapter call with this op. With no such call it returns an empty object,
    // so ["args"]["path"] on it gives null and the comparison fails rather than throws.
    static nlohmann::json adapterCall(const nlohmann::json& m, const std::string& op) {
        for (const auto& c : m["adapter"]) {
            if (c["op"] == op) return c;
        }
        return nlohmann::json::object();
    }
    // Counts files at any depth whose extension, dot included, equals ext. A missing folder counts
    // as zero, because iterating a nonexistent directory would throw.
    size_t filesIn(const std::string& sub, const std::string& ext) const {
        size_t n = 0;
        if (!fs::exists(dir / sub)) return 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / sub)) n += e.path().extension() == ext;
        return n;
    }
    // A settings file that sends mail to the local sink at this port, puts the quarantine queue
    // under var/quarantine and leaves store empty.
    void writeRelay(unsigned port) {
        write("gw.ini", "[general]\nqueue_quarantine = var/quarantine\n[gateway]\nspool = var/spool\nstore =\n"
                        "smtp_relay = 127.0.0.1:" + std::to_string(port) + "\n");
    }
};

TEST_F(DispositionCli, AQuarantinedMessageIsAtThePathTheTokenReports) {
    const std::string area = addRecord("quarantine --name Default --aging-days 14");
    ASSERT_FALSE(area.empty());

    // Rule 12 reappears below as the X-kolm-reprocess-rules header in the stored copy.
    auto m = scan("--store var/filteraction.db --rule-id 12 --action quarantine:1-" + area, 0);
    EXPECT_EQ(m["disposition"]["fate"], "consumed");
    const std::string id = m["queue_id"];
    // Two folder levels come from the first two characters of the queue id. For example, id "AB7"
    // gives var/quarantine/A/B/AB7.DF.
    const std::string path = "var/quarantine/" + id.substr(0, 1) + "/" + id.substr(1, 1) + "/" + id + ".DF";
    EXPECT_EQ(adapterCall(m, "quarantineMessage")["args"]["path"], path);
    // The message as received, with the mark it carried while it was stored.
    EXPECT_EQ(readFile(dir / path), "From: a@example.org\nTo: b@example.org\nSubject: hi\n"
                                    "X-kolm-reprocess-rules: 12\nX-kolm-reprocess-type: quarantine\n\nbody line\n");
    // The sidecar shares the copy's stem with a .json extension. Its area fields are strings, so
    // aging 14 is stored as "14".
    auto sidecar = nlohmann::json::parse(readFile(fs::path(dir / path).replace_extension(".json")));
    EXPECT_EQ(sidecar["area"], "Default");
    EXPECT_EQ(sidecar["aging_days"], "14");
    EXPECT_EQ(sidecar["rule_id"], "12");
    EXPECT_EQ(sidecar["recipients"], nlohmann::json::array({"b@example.org"}));
    // No outbox folder means a consumed message was never queued for normal delivery.
    EXPECT_FALSE(fs::exists(dir / "var/spool/outbox"));

    // A stamp of the same rule that names the path shows the file that was written.
    fs::remove_all(dir / "var/spool");
    // Both trees are cleared so that the second scan's files cannot be mistaken for the first's.
    fs::remove_all(dir / "var/quarantine");
    const std::string stamp = addRecord("stamp --name Where --placement 2 --text 'at %QUARANTINE_PATH%.'");
    // The stamp is listed before the quarantine, and the stored copy must then contain the path
    // that the quarantine chose.
    m = scan("--store var/filteraction.db --action stamp:1-" + stamp + " --action quarantine:1-" + area, 0);
    // The test expects token 39 to hold exactly the path that the adapter was given.
    const std::string reported = m["tokens"]["39"];
    EXPECT_EQ(reported, adapterCall(m, "quarantineMessage")["args"]["path"]);
    ASSERT_TRUE(fs::exists(dir / reported)) << reported;
    // The stamped text in the file carries the substituted path, so the path was known before the
    // copy was written.
    EXPECT_NE(readFile(dir / reported).find("at " + reported + "."), std::string::npos);
}

// Two quarantine actions of one rule: each keeps its own copy with its own area and aging, the
// first where the tokens report, and the done log names every file once.
TEST_F(DispositionCli, EachQuarantineOfAMessageKeepsItsOwnCopyAndArea) {
    // Two areas with different aging show that each copy takes its own action's settings rather
    // than the first action's.
    const std::string legal = addRecord("quarantine --name Legal --aging-days 30");
    const std::string virus = addRecord("quarantine --name Virus --aging-days 3");
    auto m = scan("--store var/filteraction.db --action quarantine:1-" + legal + " --action quarantine:1-" + virus, 0);
    EXPECT_EQ(m["disposition"]["fate"], "consumed");
    // Every action must report success, not only the first.
    for (const auto& a : m["actions"]) EXPECT_TRUE(a["result"].get<bool>()) << a.dump();

    const std::string id = m["queue_id"];
    const std::string folder = "var/quarantine/" + id.substr(0, 1) + "/" + id.substr(1, 1) + "/";
    // The second copy takes the same name with "-2" before .DF, in the same folder.
    const std::string first = folder + id + ".DF", second = folder + id + "-2.DF";
    std::vector<std::string> stored;
    for (const auto& c : m["adapter"]) {
        if (c["op"] == "quarantineMessage") stored.push_back(c["args"]["path"]);
    }
    // The first copy is where "%QUARANTINE_PATH%" points.
    EXPECT_EQ(stored, (std::vector<std::string>{first, second}));
    // Exactly two .DF files in the tree, so no copy was written twice.
    EXPECT_EQ(filesIn("var/quarantine", ".DF"), 2u);
    struct Expected {
        std::string path, area, aging;
    } expected[] = {{first, "Legal", "30"}, {second, "Virus", "3"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        ASSERT_TRUE(fs::exists(dir / e.path));
        auto sidecar = nlohmann::json::parse(readFile(fs::path(dir / e.path).replace_extension(".json")));
        // Both sidecars carry the original queue id, the "-2" copy's included.
        EXPECT_EQ(sidecar["queue_id"], id);
        EXPECT_EQ(sidecar["area"], e.area);
        EXPECT_EQ(sidecar["aging_days"], e.aging);
    }
    const std::string doneLog = readFile(dir / "var/spool/done.log");
    for (const std::string& file : {first, second}) {
        const std::string name = fs::path(file).filename().string();
        size_t n = 0;
        // Counts each occurrence by resuming one character past the last hit. "ID.DF" is not a
        // substring of "ID-2.DF", so the two counts do not overlap.
        for (size_t at = doneLog.find(name); at != std::string::npos; at = doneLog.find(name, at + 1)) ++n;
        EXPECT_EQ(n, 1u) << name << " in " << doneLog;
    }

    // Both copies are queue entries of their own.
    clitest::CliRun list = runCli(dir, "queue list --json");
    // The queue command must see both copies and report no problems with them.
    EXPECT_EQ(list.status, 0) << list.err;
    auto listed = nlohmann::json::parse(list.out, nullptr, false);
    ASSERT_FALSE(listed.is_discarded()) << list.out;
    EXPECT_TRUE(listed["problems"].empty()) << list.out;
    std::map<std::string, std::string> areas;
    // The second copy is listed under its own queue id, the original with "-2" appended.
    for (const auto& e : listed["messages"]) areas[e["queue_id"]] = e["area"];
    EXPECT_EQ(areas, (std::map<std::string, std::string>{{id, "Legal"}, {id + "-2", "Virus"}}));
}

TEST_F(DispositionCli, AQuarantineWithoutItsAreaIsHeld) {
    // The store exists but holds no quarantine area with id 99, so the lookup itself fails rather
    // than the open.
    addRecord("archive --name Unrelated");  // a store, without quarantine area 99
    auto m = scan("--store var/filteraction.db --action quarantine:1-99", 1);
    EXPECT_EQ(m["disposition"]["fate"], "held");
    EXPECT_TRUE(hasLine(m, 1, "Invalid name object type reference. id=99"));
    // The held message is kept as an .eml file, and no quarantine file is written.
    EXPECT_EQ(filesIn("var/spool/hold", ".eml"), 1u);
    EXPECT_EQ(filesIn("var/quarantine", ".DF"), 0u);
}

TEST_F(DispositionCli, AHandedOffMessageReachesThePeerWithItsEnvelope) {
    // The sink listens on a local port and records every message it accepts. ok() reports whether
    // it could start.
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    // The handoff names its peer directly, so no settings file is needed. The envelope comes from
    // --from and --to, not from the headers.
    auto m = scan("--from sender@example.org --to x@example.net --to y@example.net "
                  "--action 'handoff:blob1;ip=127.0.0.1;port=" + std::to_string(sink.port()) + "'",
                  0);
    EXPECT_EQ(m["disposition"]["fate"], "consumed");
    auto got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, "sender@example.org");
    EXPECT_EQ(got[0].recipients, (std::vector<std::string>{"x@example.net", "y@example.net"}));
    // The body arrives with CRLF line ends in place of the file's LF.
    EXPECT_EQ(got[0].data, "From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nbody line\r\n");
    EXPECT_FALSE(fs::exists(dir / "var/spool/outbox"));
}

TEST_F(DispositionCli, AHandoffThatCannotReachItsPeerIsHeld) {
    // Each case names a peer that cannot be reached, paired with the exact level-1 line it must
    // log.
    struct Case {
        const char* setting;
        const char* line;
    } cases[] = {
        // Nothing listens on port 1.
        {"blob1;ip=127.0.0.1;port=1", "Failed to hand off a message. err=0x000003EC(1004d),ip='127.0.0.1',port='1'"},
        {"blob1;ip=127.0.0.1;port=70000",
         "Failed to hand off a message. err=0x000003F0(1008d),ip='127.0.0.1',port='70000'"},
        {"blob1;ip=no-such-host.invalid;port=25",
         "Failed to hand off a message. err=0x000003F1(1009d),ip='no-such-host.invalid',port='25'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        // var is cleared before each case so that the hold count below starts at zero.
        fs::remove_all(dir / "var");
        auto m = scan(std::string("--action '") + "handoff:" + c.setting + "'", 1);
        ASSERT_EQ(m["actions"].size(), 1u);
        EXPECT_FALSE(m["actions"][0]["result"].get<bool>());
        // The failed action still consumes the message, which then goes to hold instead of normal
        // delivery.
        EXPECT_TRUE(m["actions"][0]["msg_consumed"].get<bool>());
        EXPECT_TRUE(hasLine(m, 1, c.line)) << m["log"].dump();
        EXPECT_EQ(m["disposition"]["fate"], "held");
        ASSERT_EQ(filesIn("var/spool/hold", ".eml"), 1u);
        // The held copy equals the input byte for byte, with no marker headers added.
        EXPECT_EQ(readFile(dir / "var/spool/hold" / (m["queue_id"].get<std::string>() + ".eml")), kMessage);
    }
}

TEST_F(DispositionCli, AReaddressAfterABlindCopySendsOneMessageToBoth) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    writeRelay(sink.port());
    // The blind copy runs first. Its recipient must ride on the readdressed message rather than
    // produce a second send.
    auto m = scan("--config gw.ini --rule-id 5 --action 'bcc:blob1;rcpt=audit@example.org' "
                  "--action 'readdress:blob1;rcpt=carol@example.net'",
                  0);
    EXPECT_EQ(m["disposition"]["fate"], "consumed");
    EXPECT_TRUE(m["tokens"].find("10") == m["tokens"].end()) << m["tokens"].dump();
    auto got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    // With no --from, the sender the peer sees is the message's From address.
    EXPECT_EQ(got[0].from, "a@example.org");
    // The readdress target comes first, then the blind copy's recipient, both in one transaction.
    EXPECT_EQ(got[0].recipients, (std::vector<std::string>{"carol@example.net", "audit@example.org"}));
    // The marker headers name rule 5 and the readdress, and carry CRLF ends like the rest of the
    // data.
    EXPECT_NE(got[0].data.find("X-kolm-reprocess-rules: 5\r\n"), std::string::npos) << got[0].data;
    EXPECT_NE(got[0].data.find("X-kolm-reprocess-type: readdress\r\n"), std::string::npos);
}

TEST_F(DispositionCli, AReaddressThePeerRefusesIsHeld) {
    // The sink answers RCPT for carol with this reply. Addresses not in the map are accepted.
    smtptest::SmtpSink sink(std::map<std::string, std::string>{{"carol@example.net", "550 5.1.1 no such user"}});
    ASSERT_TRUE(sink.ok()) << sink.error();
    writeRelay(sink.port());
    auto m = scan("--config gw.ini --action 'readdress:blob1;rcpt=carol@example.net'", 1);
    EXPECT_TRUE(hasLine(m, 1, "Failed to send out readdress-ed message via adapter, error 1004."));
    EXPECT_EQ(m["disposition"]["fate"], "held");
    EXPECT_EQ(filesIn("var/spool/hold", ".eml"), 1u);
    // The refused recipient was the only one, so the peer accepted no message at all.
    EXPECT_TRUE(sink.messages().empty());
}

// A readdress, handoff or blind copy the peer takes for some recipients only: the others' copy
// is held, and the exit status, the report and the summary line say so, as for normal delivery.
TEST_F(DispositionCli, ASendThePeerTakesForSomeRecipientsOnlyIsNotAllWell) {
    smtptest::SmtpSink sink(std::map<std::string, std::string>{{"bad@example.net", "550 5.1.1 no such user"}});
    ASSERT_TRUE(sink.ok()) << sink.error();
    writeRelay(sink.port());
    // The handoff points straight at the sink, and the other cases reach it through the relay in
    // gw.ini.
    const std::string handoff = "--action 'handoff:blob1;ip=127.0.0.1;port=" + std::to_string(sink.port()) + "'";
    // In the readdress case, %3B (a percent-encoded ';') separates two recipients inside rcpt,
    // because a bare ';' separates the setting's fields.
    struct Case {
        const char* name;
        std::string args;
        std::vector<std::string> taken;  // the recipients of the one message at the peer
    } cases[] = {
        {"readdress", "--action 'readdress:blob1;rcpt=carol@example.net%3Bbad@example.net'", {"carol@example.net"}},
        {"blind copy, then readdress",
         "--action 'bcc:blob1;rcpt=bad@example.net' --action 'readdress:blob1;rcpt=carol@example.net'",
         {"carol@example.net"}},
        {"handoff", "--to ok@example.net --to bad@example.net " + handoff, {"ok@example.net"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "var");
        // The sink lives across all cases, so each case counts only the messages added since it
        // began.
        const size_t before = sink.messages().size();
        // Runs the command directly instead of through scan() because the summary line is read
        // from r.err.
        clitest::CliRun r = runCli(dir, "scan --json --config gw.ini " + c.args + " m.eml");
        // Exit status 1 even though the fate is consumed: a partial refusal is reported as not all
        // well.
        EXPECT_EQ(r.status, 1) << r.err;
        auto report = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << r.out << r.err;
        auto m = report["messages"][0];
        EXPECT_EQ(m["disposition"]["fate"], "consumed");
        ASSERT_EQ(m["disposition"]["refused"].size(), 1u) << m["disposition"].dump();
        EXPECT_EQ(m["disposition"]["refused"][0]["address"], "bad@example.net");
        EXPECT_EQ(m["disposition"]["refused"][0]["code"], 550);

        auto got = sink.messages();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().recipients, c.taken);
        // The hold keeps one sidecar, whose recipients name only the refused mailbox.
        ASSERT_EQ(filesIn("var/spool/hold", ".json"), 1u);
        for (const auto& e : fs::directory_iterator(dir / "var/spool/hold")) {
            if (e.path().extension() != ".json") continue;
            EXPECT_EQ(nlohmann::json::parse(readFile(e.path()))["recipients"], nlohmann::json{"bad@example.net"});
        }
        // One summary line, which names the refusal.
        std::vector<std::string> summary;
        // The summary is the stderr line containing " fate=". There must be exactly one, and it
        // must name the refused address and the peer's reply.
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" fate=") != std::string::npos) summary.push_back(line);
        }
        ASSERT_EQ(summary.size(), 1u) << r.err;
        EXPECT_NE(summary[0].find(" fate=consumed "), std::string::npos) << summary[0];
        EXPECT_NE(summary[0].find(" reason=refused by "), std::string::npos) << summary[0];
        EXPECT_NE(summary[0].find("bad@example.net (550 5.1.1 no such user); their copy is held"), std::string::npos)
            << summary[0];
    }
}

// A mailbox the envelope names twice gets one RCPT and one copy, whichever action named it again.
TEST_F(DispositionCli, AMailboxNamedTwiceIsSentOneCopy) {
    // Each case asserts exactly one new message at the sink, with every mailbox listed once.
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    writeRelay(sink.port());
    struct Case {
        const char* name;
        std::string args;
        const char* fate;
        std::vector<std::string> recipients;
    } cases[] = {
        {"blind copy to the recipient", "--action 'bcc:blob1;rcpt=b@example.org'", "delivered", {"b@example.org"}},
        {"blind copy to the recipient, domain in capitals", "--action 'bcc:blob1;rcpt=b@EXAMPLE.ORG'", "delivered",
         {"b@example.org"}},
        {"readdress to one address twice", "--action 'readdress:blob1;rcpt=carol@example.net%3Bcarol@example.net'",
         "consumed", {"carol@example.net"}},
        {"blind copy and readdress to one address",
         "--action 'bcc:blob1;rcpt=carol@example.net' --action 'readdress:blob1;rcpt=carol@example.net'", "consumed",
         {"carol@example.net"}},
        {"the envelope names it twice", "--to x@example.net --to y@example.net --to x@example.net --action virusclean",
         "delivered", {"x@example.net", "y@example.net"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "var");
        // The sink persists across cases, so the new message is found by counting from before.
        const size_t before = sink.messages().size();
        auto m = scan("--config gw.ini " + c.args, 0);
        EXPECT_EQ(m["disposition"]["fate"], c.fate);
        auto got = sink.messages();
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back().recipients, c.recipients);
    }

    // The outbox's sidecar, read by whatever sends from it, lists the mailbox once too.
    fs::remove_all(dir / "var");
    // Without gw.ini no relay is set, and the message waits in the outbox with a sidecar instead
    // of being sent.
    auto m = scan("--action 'bcc:blob1;rcpt=b@example.org'", 0);
    const fs::path sidecar = dir / "var/spool/outbox" / (m["queue_id"].get<std::string>() + ".json");
    EXPECT_EQ(nlohmann::json::parse(readFile(sidecar))["recipients"], nlohmann::json{"b@example.org"});
}

TEST_F(DispositionCli, APostponedMessageWaitsWithItsWindowAndAnImpossibleTimeIsHeld) {
    // The window runs from the given time to the same time, as "23:59-23:59" shows.
    auto m = scan("--action 'postpone:blob1;hour=23;min=59'", 0);
    EXPECT_EQ(m["disposition"]["fate"], "consumed");
    const fs::path deferred = dir / "var/spool/deferred" / (m["queue_id"].get<std::string>() + ".eml");
    EXPECT_EQ(readFile(deferred), kMessage);
    auto sidecar = nlohmann::json::parse(readFile(fs::path(deferred).replace_extension(".json")));
    EXPECT_EQ(sidecar["release_window"], "23:59-23:59");
    // Only the length of the release time is checked, so the test does not depend on the clock.
    EXPECT_EQ(sidecar["release_time"].get<std::string>().size(), 20u);

    fs::remove_all(dir / "var");
    m = scan("--action 'postpone:blob1;hour=300;min=0'", 1);
    // The adapter records the hour as "44", not "300", and the postpone still fails with error
    // 1007.
    EXPECT_EQ(adapterCall(m, "postponeMessage")["args"]["hour"], "44");
    EXPECT_TRUE(hasLine(m, 1, "Failed to postpone a message, error 1007."));
    EXPECT_EQ(m["disposition"]["fate"], "held");
    EXPECT_EQ(filesIn("var/spool/hold", ".eml"), 1u);
    // A failed postpone leaves no deferred folder behind.
    EXPECT_FALSE(fs::exists(dir / "var/spool/deferred"));
}

}  // namespace
