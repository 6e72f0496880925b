// Suspicious-part feedback end to end: `filteraction scan --mark PART --action lurewatcher` on
// real messages. Each marked part reaches the feedback mailbox (through an SMTP relay, or the
// outbox without one) as the one child of its own message under the version subject, with an
// author, a date and an id of its own, and the scanned message comes out byte for byte as it
// came in. Without a configured mailbox nothing is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MimeModel.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/EntityParts.h"
#include "support/CliRun.h"
#include "support/SmtpSink.h"

namespace fs = std::filesystem;

namespace {

using parttest::withoutCr;
using parttest::entityText;

// Must match the recipient that writeConfig puts in feedback_address.
const char kAddress[] = "samples@feedback.example.net";
// The subject built from the key file that SetUp writes.
const char kSubject[] =
    "KOLM SampleDrop Feedback:  scank: 9.850-1008, sigset$main: 17.123.00,graysig: 2.135.00, ovblack: 1.001.00, "
    "ovwhite: 1.002.00";

// Looks a part up by its path in a freshly parsed copy of the message; a missing path fails the
// test instead of comparing against "".
std::string partText(const std::string& message, const std::string& path) {
    mimetest::MessagePtr m = mimetest::parse(message);
    for (const auto& p : OvMsg_ListParts(m.get()))
        if (p.path == path) return entityText(p.entity);
    ADD_FAILURE() << "no part " << path;
    return "";
}

class LurewatcherScan : public clitest::CliTest {
protected:
    void SetUp() override {
        clitest::CliTest::SetUp();
        // The config names kolm_home as the relative "kolm", so the key file must sit under
        // dir/kolm/config.
        fs::create_directories(dir / "kolm/config");
        write("kolm/config/scanner.info",
              "[update]\nvirus_engine_version = 9.850-1008\nvirus_pattern_version = 17.123.00\n"
              "spyware_pattern_version = 2.135.00\nlurewatcher_pattern_version = 1.001.00\n"
              "lurewatcher_exception_version = 1.002.00\n");
    }
    // An empty relay leaves feedback in the outbox, and an empty address means no mailbox.
    void writeConfig(const std::string& relay, const std::string& address) {
        write("gw.ini", "[general]\nqueue_notify = var/notify\nkolm_home = kolm\n[gateway]\nspool = var/spool\n"
                        "store =\nlog_level = 2\nsmtp_relay = " + relay + "\nfeedback_address = " + address + "\n");
    }
    // Runs the action on the input with the marks; checks that the scanned message is untouched.
    nlohmann::json scan(const std::string& input, const std::vector<std::string>& marks) {
        write("in.eml", input);
        fs::remove_all(dir / "out");
        // out is emptied so the comparison below reads this run's output and not an earlier one.
        fs::create_directories(dir / "out");
        std::string args = "scan --config gw.ini --action lurewatcher --out out --json";
        for (const auto& m : marks) args += " --mark " + m;
        clitest::CliRun r = clitest::runCli(dir, args + " in.eml");
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        // The scanned message must be written out byte for byte as it came in.
        EXPECT_EQ(clitest::readFile(dir / "out/in.eml"), input);
        // Parsing without exceptions: text that is not JSON comes back discarded and is reported,
        // so the test does not crash.
        nlohmann::json report = nlohmann::json::parse(r.out, nullptr, false);
        if (report.is_discarded() || !report.contains("messages")) {
            ADD_FAILURE() << "no report: " << r.out;
            return nlohmann::json();
        }
        const auto& m = report["messages"][0];
        // The first action is lurewatcher; it must succeed without consuming the message.
        EXPECT_TRUE(m["actions"][0]["result"].get<bool>());
        EXPECT_FALSE(m["actions"][0]["msg_consumed"].get<bool>());
        return m;
    }
    // A feedback message: the version subject, the mailbox, and the marked part as its one child.
    void checkFeedback(const std::string& bytes, const std::string& input, const std::string& mark) {
        SCOPED_TRACE(mark);
        mimetest::MessagePtr fb = mimetest::parse(bytes);
        EXPECT_EQ(mimetest::headerValue(fb->rootEntity(), "Subject"), kSubject);
        EXPECT_EQ(mimetest::headerValue(fb->rootEntity(), "TO"), kAddress);
        // Without MailFrom in the settings, the postmaster of this host is the author.
        EXPECT_EQ(mimetest::headerValue(fb->rootEntity(), "From").rfind("postmaster@", 0), 0u) << bytes;
        EXPECT_NE(mimetest::headerValue(fb->rootEntity(), "Date"), "<none>");
        EXPECT_NE(mimetest::headerValue(fb->rootEntity(), "Message-ID"), "<none>");
        std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(fb.get());
        ASSERT_FALSE(parts.empty());
        // Every part path is "1" or under "1.", so the marked part is the root's only child.
        for (const auto& p : parts) EXPECT_TRUE(p.path == "1" || p.path.rfind("1.", 0) == 0) << p.path;
        EXPECT_EQ(entityText(parts[0].entity), partText(input, mark));
    }
};

TEST_F(LurewatcherScan, MarkedPartsReachTheRelayInFeedbackMessages) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    writeConfig("127.0.0.1:" + std::to_string(sink.port()), kAddress);
    const std::string corpus = mimetest::corpusDir();
    struct Case {
        std::string name;
        std::string input;
        std::vector<std::string> marks;
    } cases[] = {
        {"fixture", mimetest::fixture("mixed-attachments.eml"), {"2", "4"}},
        {"m2005.txt", mimetest::readFile(corpus + "/m2005.txt"), {"1.2", "3", "1"}},
        {"m3004.txt", mimetest::readFile(corpus + "/m3004.txt"), {"2"}},
    };
    // The sink keeps the messages from every case, so each case's feedbacks start at offset seen.
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FA_NEED_CORPUS(!c.input.empty());
        nlohmann::json m = scan(c.input, c.marks);
        // One adapter call is expected per mark, each a sendDirect without error.
        ASSERT_EQ(m["adapter"].size(), c.marks.size()) << m.dump();
        for (const auto& call : m["adapter"]) {
            EXPECT_EQ(call["op"], "sendDirect");
            EXPECT_EQ(call["error"], 0);
        }
        std::vector<smtptest::SinkMessage> got = sink.messages();
        ASSERT_EQ(got.size(), seen + c.marks.size());
        for (size_t i = 0; i < c.marks.size(); ++i) {
            const smtptest::SinkMessage& s = got[seen + i];
            // The SMTP envelope sender is empty: the null reverse path.
            EXPECT_EQ(s.from, "");
            EXPECT_EQ(s.recipients, std::vector<std::string>{kAddress});
            checkFeedback(s.data, c.input, c.marks[i]);
        }
        seen = got.size();
    }
}

TEST_F(LurewatcherScan, WithoutARelayFeedbackWaitsInTheOutbox) {
    writeConfig("", kAddress);
    const std::string input = mimetest::fixture("mixed-attachments.eml");
    nlohmann::json m = scan(input, {"3"});
    std::vector<fs::path> outbox;
    if (fs::exists(dir / "var/spool/outbox"))
        for (const auto& e : fs::directory_iterator(dir / "var/spool/outbox"))
            if (e.path().extension() == ".eml") outbox.push_back(e.path());
    ASSERT_EQ(outbox.size(), 1u);
    checkFeedback(clitest::readFile(outbox[0]), input, "3");
    // A copy is made because replace_extension changes the path in place.
    fs::path sidecar = outbox[0];
    auto meta = nlohmann::json::parse(clitest::readFile(sidecar.replace_extension(".json")));
    EXPECT_EQ(meta["sender"], "");
    EXPECT_EQ(meta["recipients"], nlohmann::json::array({kAddress}));
}

TEST_F(LurewatcherScan, WithoutAMailboxNothingIsSent) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    writeConfig("127.0.0.1:" + std::to_string(sink.port()), "");
    write("in.eml", mimetest::fixture("mixed-attachments.eml"));
    fs::create_directories(dir / "out");
    // An empty key, and the built-in settings, which name no mailbox either.
    for (const std::string config : {"--config gw.ini ", ""}) {
        SCOPED_TRACE(config);
        clitest::CliRun r =
            clitest::runCli(dir, "scan " + config + "--action lurewatcher --mark 2 --out out --json in.eml");
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        auto report = nlohmann::json::parse(r.out);
        bool said = false;
        for (const auto& l : report["log"])
            said = said || (l["level"] == 2 && l["text"] == "No feedback address is set (feedback_address): marked "
                                                             "MIME Entities are not sent to lurewatcher.");
        EXPECT_TRUE(said);
        const auto& m = report["messages"][0];
        EXPECT_TRUE(m["actions"][0]["result"].get<bool>());
        // The action succeeds but makes no adapter call.
        EXPECT_TRUE(m["adapter"].empty());
    }
    EXPECT_TRUE(sink.messages().empty());
    // The outbox may be missing or empty, but it may not hold anything.
    EXPECT_FALSE(fs::exists(dir / "var/spool/outbox") && !fs::is_empty(dir / "var/spool/outbox"));
}

}  // namespace
