// A rule's notification through the real command and a real relay: it tells only of a fate the
// message got (a quarantine that failed ends its rule, so no "quarantined" notification goes
// out while the message is held), and a notification the relay cannot take now is not lost but
// waits in the retry queue, with its sidecar, for `queue run` to deliver it once the relay is
// back; one the relay refuses for good is held.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/CliRun.h"
#include "support/SmtpSink.h"

namespace fs = std::filesystem;
using clitest::readFile;
using clitest::runCli;

namespace {

const char kMessage[] = "From: a@example.org\nTo: b@example.org\nSubject: invoice\n\nbody line\n";

class NotificationFate : public clitest::CliTest {
protected:
    void SetUp() override {
        clitest::CliTest::SetUp();
        write("m.eml", kMessage);
    }
    std::string addRecord(const std::string& args) {
        clitest::CliRun r = runCli(dir, "admin --store s.db add " + args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find_first_of("\r\n"));
    }
    // The notification record every test's rule names; `attach` encloses the message, which
    // sends the notification through the rules again.
    std::string addNotification(bool attach = false) {
        return addRecord(std::string("notify --name ") + (attach ? "enclosing" : "alert") +
                         " --sender gw@example.net --recipients 'admin@example.net;' "
                         "--subject 'Quarantined: %SUBJECT%' --body 'Kept at %QUARANTINE_PATH%.'" +
                         (attach ? " --attach" : ""));
    }
    // One rule: quarantine, then notify.
    void writeSettings(const std::string& quarantineDir, const std::string& relay, const std::string& area,
                       const std::string& note) {
        write("gw.ini", "[general]\nqueue_quarantine = " + quarantineDir + "\n[gateway]\nstore = s.db\n"
                        "spool = var/spool\nsmtp_relay = " + relay + "\n[rule suspect]\nid = 7\n"
                        "action = quarantine:1-" + area + "\naction = notify:1-" + note + "\n");
    }
    nlohmann::json scan(int expectedStatus) {
        clitest::CliRun r = runCli(dir, "scan --config gw.ini --json m.eml");
        EXPECT_EQ(r.status, expectedStatus) << r.err << r.out;
        auto report = nlohmann::json::parse(r.out, nullptr, false);
        if (report.is_discarded() || report["messages"].empty()) {
            ADD_FAILURE() << "no report: " << r.out << r.err;
            return nlohmann::json::object();
        }
        return report["messages"][0];
    }
    // The message files of one spool queue.
    std::vector<fs::path> queued(const std::string& queue) const {
        std::vector<fs::path> out;
        if (!fs::exists(dir / "var/spool" / queue)) return out;
        for (const auto& e : fs::recursive_directory_iterator(dir / "var/spool" / queue)) {
            if (e.path().extension() == ".eml") out.push_back(e.path());
        }
        return out;
    }
};

// Quarantine then notify: when the quarantine fails the message is held and the rule ends, so
// the relay never sees a notification that says it was quarantined; when it succeeds, it does.
TEST_F(NotificationFate, AFailedQuarantineSendsNoNotificationOfIt) {
    const std::string area = addRecord("quarantine --name Suspect --aging-days 7");
    const std::string note = addNotification();
    ASSERT_FALSE(area.empty());
    ASSERT_FALSE(note.empty());
    write("not-a-folder", "a file where the quarantine folder belongs");
    struct Case {
        const char* what;
        std::string quarantineDir;
        std::string area;
        bool quarantined;
    } cases[] = {
        {"the area does not exist", "var/quarantine", "99", false},
        {"the quarantine folder cannot be written", "not-a-folder", area, false},
        {"the quarantine succeeds", "var/quarantine", area, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "var");
        smtptest::SmtpSink sink;
        ASSERT_TRUE(sink.ok()) << sink.error();
        writeSettings(c.quarantineDir, "127.0.0.1:" + std::to_string(sink.port()), c.area, note);
        nlohmann::json m = scan(c.quarantined ? 0 : 1);
        const std::vector<smtptest::SinkMessage> sent = sink.messages();
        if (c.quarantined) {
            EXPECT_EQ(m["disposition"]["fate"], "consumed");
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].from, "gw@example.net");
            EXPECT_NE(sent[0].data.find("Subject: Quarantined: invoice"), std::string::npos) << sent[0].data;
            EXPECT_EQ(m["actions"].size(), 2u);
            continue;
        }
        EXPECT_TRUE(sent.empty()) << sent.front().data;
        EXPECT_EQ(m["disposition"]["fate"], "held");
        EXPECT_EQ(m["disposition"]["reason"].get<std::string>().rfind("rule suspect: quarantine (action 1) failed", 0), 0u)
            << m["disposition"];
        // Only the quarantine ran.
        EXPECT_EQ(m["actions"].size(), 1u) << m["actions"];
        EXPECT_EQ(m["actions"][0]["type"], "quarantine");
        EXPECT_TRUE(m["notifications"].empty()) << m["notifications"];
        const auto held = queued("hold");
        ASSERT_EQ(held.size(), 1u);
        EXPECT_NE(readFile(held[0]).find("Subject: invoice\n"), std::string::npos);
        EXPECT_TRUE(queued("retry").empty());
    }
}

// The relay cannot take the notification: down, or answering 4xx, it waits in retry (the
// quarantined message's fate is not touched) and goes once the relay is back; refused for good it
// is held with the reply. Either way the notify action did its part.
TEST_F(NotificationFate, ANotificationTheRelayCannotTakeIsKept) {
    const std::string area = addRecord("quarantine --name Suspect --aging-days 7");
    const std::string plain = addNotification();
    const std::string enclosing = addNotification(true);
    smtptest::SinkFaults busy;
    busy.mailReply = "451 4.3.0 try again later";
    struct Case {
        const char* what;
        std::string note;
        bool listens;  // false: nothing listens on the relay's port
        std::map<std::string, std::string> replies;
        smtptest::SinkFaults faults;
        const char* queue;
    } cases[] = {
        {"nothing listens", plain, false, {}, {}, "retry"},
        {"nothing listens, the message enclosed", enclosing, false, {}, {}, "retry"},
        {"the relay answers 451", plain, true, {}, busy, "retry"},
        {"the relay refuses the recipient for good", plain, true, {{"admin@example.net", "550 5.1.1 no such user"}}, {},
         "hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "var");
        std::unique_ptr<smtptest::SmtpSink> refusing;
        std::string relay = "127.0.0.1:1";
        if (c.listens) {
            refusing = std::make_unique<smtptest::SmtpSink>(c.replies, c.faults);
            ASSERT_TRUE(refusing->ok()) << refusing->error();
            relay = "127.0.0.1:" + std::to_string(refusing->port());
        }
        writeSettings("var/quarantine", relay, area, c.note);
        const time_t scanned = time(nullptr);
        nlohmann::json m = scan(0);
        EXPECT_EQ(m["disposition"]["fate"], "consumed");
        ASSERT_EQ(m["actions"].size(), 2u);
        EXPECT_TRUE(m["actions"][1]["result"].get<bool>()) << m["actions"];
        ASSERT_EQ(m["notifications"].size(), 1u) << m;
        const nlohmann::json n = m["notifications"][0];
        const std::vector<fs::path> kept = queued(c.queue);
        ASSERT_EQ(kept.size(), 1u) << n;
        EXPECT_EQ(fs::path(n["destination"].get<std::string>()).filename(), kept[0].filename()) << n;
        EXPECT_NE(n["reason"].get<std::string>().find(std::string(c.queue) == "retry" ? "waits to be retried" : "is held"),
                  std::string::npos)
            << n;
        EXPECT_NE(readFile(kept[0]).find("Subject: Quarantined: invoice"), std::string::npos);
        auto sidecar = nlohmann::json::parse(readFile(fs::path(kept[0]).replace_extension(".json")));
        EXPECT_EQ(sidecar["sender"], "gw@example.net");
        EXPECT_EQ(sidecar["recipients"], nlohmann::json::array({"admin@example.net"}));
        EXPECT_EQ(sidecar["reason"].get<std::string>().rfind("delivery failed: relay " + relay, 0), 0u) << sidecar;
        if (std::string(c.queue) == "hold") {
            EXPECT_FALSE(sidecar["temporary"].get<bool>());
            EXPECT_NE(sidecar["reason"].get<std::string>().find("550"), std::string::npos) << sidecar;
            EXPECT_TRUE(queued("retry").empty());
            continue;
        }
        EXPECT_TRUE(sidecar["temporary"].get<bool>());
        EXPECT_EQ(sidecar["attempts"], 1);
        EXPECT_TRUE(queued("hold").empty());
        refusing.reset();

        // The relay is back: not before the back-off has passed, then once.
        smtptest::SmtpSink up;
        ASSERT_TRUE(up.ok()) << up.error();
        writeSettings("var/quarantine", "127.0.0.1:" + std::to_string(up.port()), area, c.note);
        ::setenv("FA_NOW", std::to_string(scanned).c_str(), 1);
        clitest::CliRun early = runCli(dir, "queue --config gw.ini run --json");
        ::setenv("FA_NOW", std::to_string(scanned + 3600).c_str(), 1);
        clitest::CliRun due = runCli(dir, "queue --config gw.ini run --json");
        ::unsetenv("FA_NOW");
        EXPECT_EQ(early.status, 0) << early.err;
        EXPECT_EQ(due.status, 0) << due.err << due.out;
        ASSERT_EQ(up.messages().size(), 1u) << early.out << due.out;
        const smtptest::SinkMessage sent = up.messages()[0];
        EXPECT_EQ(sent.from, "gw@example.net");
        EXPECT_EQ(sent.recipients, std::vector<std::string>{"admin@example.net"});
        EXPECT_NE(sent.data.find("Subject: Quarantined: invoice"), std::string::npos) << sent.data;
        EXPECT_TRUE(queued("retry").empty());
        EXPECT_TRUE(queued("hold").empty());
    }
}

}  // namespace
