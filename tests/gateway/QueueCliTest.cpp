// `filteraction queue` on queues filled by real scans: listing and showing what quarantine,
// postpone and a failed action left, release through an SMTP sink (and a relay that refuses for
// now), the timer's run with a clock set through FA_NOW, two runs at once delivering each
// deferred message once, broken files that every command reports and leaves alone, the retry
// queue's back-off, lifetime and flush, links planted inside a queue, and a release whose rescan
// a peer takes for some recipients only.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "QueueStore.h"
#include "support/CliRun.h"
#include "support/ProcessGate.h"
#include "support/SmtpSink.h"

namespace fs = std::filesystem;
using clitest::readFile;
using clitest::runCli;

namespace {

// The message every scan in this fixture reads by default: LF line endings and an encoded-word
// Subject. Its stored size is compared as sizeof kMessage - 1, leaving out the terminating NUL.
// The sink sees the same lines with CRLF endings.
const char kMessage[] = "From: a@example.org\nTo: b@example.org\nSubject: =?UTF-8?B?w6l0w6k=?= report\n\nbody line\n";

// Sets FA_NOW for the commands this test runs, and clears it afterwards.
class Clock {
public:
    // The CLI runs started while a Clock lives see FA_NOW in their environment, and the timer
    // commands take it as the current time. setenv's third argument 1 overwrites any earlier
    // value.
    explicit Clock(time_t now) { ::setenv("FA_NOW", std::to_string(now).c_str(), 1); }
    // Unsets FA_NOW whatever it held before, so Clocks must not nest: an inner one ending would
    // clear the outer one's time. The tests scope each Clock in its own block for that reason.
    ~Clock() { ::unsetenv("FA_NOW"); }
};

// Fixture for `filteraction queue`. Each test fills the queues through real `scan` runs and then
// checks what the queue commands print, exit with and leave on disk under dir.
class QueueCli : public clitest::CliTest {
protected:
    // Every test starts from m.eml and a gw.ini without smtp_relay. Tests that deliver must call
    // useRelay before any command that reaches a relay.
    void SetUp() override {
        clitest::CliTest::SetUp();
        write("m.eml", kMessage);
        // Quarantine and archive live under var/. The spool's hold, deferred and retry folders
        // hold the gateway's own queues, which the tests below look into.
        write("gw.ini", "[general]\nqueue_quarantine = var/quarantine\nqueue_archive = var/archive\n"
                        "[gateway]\nspool = var/spool\nstore = var/filteraction.db\n");
    }
    // Rewrites the whole settings file with the same queues plus a relay on loopback. A later call
    // replaces the earlier port, which lets a test switch between a refusing and an accepting
    // sink.
    void useRelay(unsigned port) {
        write("gw.ini", "[general]\nqueue_quarantine = var/quarantine\nqueue_archive = var/archive\n"
                        "[gateway]\nspool = var/spool\nstore = var/filteraction.db\nsmtp_relay = 127.0.0.1:" +
                            std::to_string(port) + "\n");
    }
    // Scans m.eml (or the given inputs) with these actions; the queue id of each message.
    std::vector<std::string> scan(const std::string& actions, int expected, const std::string& inputs = "m.eml") {
        // The expected exit status is checked here: 0 when the actions ran, 1 when an action
        // failed and the message was held (an unknown area such as quarantine:1-99).
        clitest::CliRun r = runCli(dir, "scan --config gw.ini --json " + actions + " " + inputs);
        EXPECT_EQ(r.status, expected) << r.err;
        std::vector<std::string> ids;
        // The parse is called with exceptions off and yields a discarded value on bad output. The
        // failure is recorded and an empty list comes back, so a caller's .at(0) then throws and
        // ends that test.
        auto report = nlohmann::json::parse(r.out, nullptr, false);
        if (report.is_discarded()) {
            ADD_FAILURE() << r.out << r.err;
            return ids;
        }
        // One id per scanned message, in the order the report lists them. With several inputs,
        // tests rely only on the count.
        for (const auto& m : report["messages"]) ids.push_back(m["queue_id"]);
        return ids;
    }
    // Creates a quarantine or archive area in the store. The first line of stdout is the new
    // record's id, which actions name as "1-<id>".
    std::string addArea(const std::string& kind, const std::string& args) {
        clitest::CliRun r = runCli(dir, "admin --store var/filteraction.db add " + kind + " " + args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find_first_of("\r\n"));
    }
    clitest::CliRun queue(const std::string& args) { return runCli(dir, "queue --config gw.ini " + args); }
    // On unparsable output this returns an empty object. Indexing ["messages"] on it then yields
    // null, whose size() is 0 and empty() is true, so callers fail on counts rather than by
    // throwing.
    nlohmann::json listJson(const std::string& args = "") {
        clitest::CliRun r = queue("list --json " + args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        return j.is_discarded() ? nlohmann::json::object() : j;
    }
    // Quarantine files sit two folders deep, named by the id's first and second characters. The
    // default extension is the message file; pass ".json" for its sidecar.
    fs::path quarantined(const std::string& id, const std::string& ext = ".DF") const {
        return dir / "var/quarantine" / id.substr(0, 1) / id.substr(1, 1) / (id + ext);
    }
    // Counts regular files recursively, and a missing folder counts 0. Each queued message is a
    // message file plus a .json sidecar, so 2 means one message. Links to folders are not followed
    // by the default iterator options.
    size_t filesIn(const std::string& sub) const {
        size_t n = 0;
        if (!fs::exists(dir / sub)) return 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / sub)) n += e.is_regular_file();
        return n;
    }
    // Runs the commands as separate processes started at the same instant; their exit statuses.
    std::vector<int> runTogether(const std::vector<std::string>& commands) {
        // Each forked child waits on this gate, so none runs its command until every child exists
        // and the parent opens it. That makes the commands really overlap.
        proctest::Gate gate;
        EXPECT_TRUE(gate.ok());
        std::vector<pid_t> children;
        for (size_t c = 0; c < commands.size(); ++c) {
            // In the child, fork returns 0. The child runs one command through the shell from dir
            // and sends its output to togetherN.txt, which the parent prints if that command
            // fails.
            pid_t pid = ::fork();
            if (pid == 0) {
                gate.leaveToParent();
                gate.wait();
                std::string log = (dir / ("together" + std::to_string(c) + ".txt")).string();
                // FA_CLI_BINARY is a string literal, so it joins the adjacent literals at compile
                // time. The path is single-quoted for the shell.
                std::string cmd = "cd '" + dir.string() + "' && '" FA_CLI_BINARY "' " + commands[c] + " >'" + log +
                                  "' 2>&1";
                int rc = std::system(cmd.c_str());
                // _exit skips the atexit handlers and the test framework's teardown, which belong
                // to the parent. A command killed by a signal is reported as 127.
                _exit(WIFEXITED(rc) ? WEXITSTATUS(rc) : 127);
            }
            // A failed fork returns -1. It is recorded as a failure and left out of the wait loop,
            // so statuses can be shorter than commands.
            EXPECT_GT(pid, 0);
            if (pid > 0) children.push_back(pid);
        }
        gate.open();
        std::vector<int> statuses;
        for (size_t c = 0; c < children.size(); ++c) {
            int status = 0;
            EXPECT_EQ(::waitpid(children[c], &status, 0), children[c]);
            // A child killed by a signal counts as -1. Any non-zero status adds a failure that
            // shows the captured output of that command.
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            if (statuses.back() != 0) ADD_FAILURE() << commands[c] << ": " << readFile(dir / ("together" + std::to_string(c) + ".txt"));
        }
        return statuses;
    }
    // Each subject of the messages the sink received, with how often it came.
    static std::multiset<std::string> subjectsOf(const smtptest::SmtpSink& sink) {
        std::multiset<std::string> subjects;
        for (const auto& m : sink.messages()) {
            size_t at = m.data.find("Subject: ");
            subjects.insert(m.data.substr(at, m.data.find("\r\n", at) - at));
        }
        return subjects;
    }
    // Writes m0.eml … m{count-1}.eml with subjects n0 … n{count-1}, so each delivery can be told
    // apart. For count 2 it returns " m0.eml m1.eml": the leading space lets callers append it
    // straight to a command.
    std::string writeNumbered(int count) {
        std::string inputs;
        for (int i = 0; i < count; ++i) {
            write("m" + std::to_string(i) + ".eml",
                  "From: a@example.org\nTo: b@example.org\nSubject: n" + std::to_string(i) + "\n\nbody\n");
            inputs += " m" + std::to_string(i) + ".eml";
        }
        return inputs;
    }
    // Reads one timestamp key from a sidecar and converts it with gw::parseIsoUtc. It returns 0
    // after a recorded failure if the text does not parse. Bad JSON makes the parse throw.
    time_t sidecarTime(const fs::path& sidecar, const char* key) {
        time_t t = 0;
        auto j = nlohmann::json::parse(readFile(sidecar));
        EXPECT_TRUE(gw::parseIsoUtc(j[key].get<std::string>(), t));
        return t;
    }
};

// One message in each of three queues: quarantine (status 0), deferred by postpone (status 0), and
// hold, because the action naming area 99 fails (status 1).
TEST_F(QueueCli, ListAndShowWhatScansLeftInQuarantineDeferredAndHold) {
    const std::string area = addArea("quarantine", "--name Default --aging-days 14");
    const std::string q = scan("--action quarantine:1-" + area, 0).at(0);
    // --from and --to set the envelope, so the deferred entry's sender and recipient differ from
    // the headers. The filters below depend on that.
    const std::string d = scan("--from s@example.org --to r@example.net --action 'postpone:blob1;hour=23;min=59'", 0).at(0);
    const std::string h = scan("--action quarantine:1-99", 1).at(0);

    auto all = listJson();
    // Three entries, one per queue, so keying by queue name below loses nothing. A clean scan
    // leaves no problems.
    ASSERT_EQ(all["messages"].size(), 3u) << all.dump();
    EXPECT_TRUE(all["problems"].empty());
    std::map<std::string, nlohmann::json> byQueue;
    for (const auto& m : all["messages"]) byQueue[m["queue"]] = m;
    EXPECT_EQ(byQueue["quarantine"]["queue_id"], q);
    EXPECT_EQ(byQueue["quarantine"]["area"], "Default");
    EXPECT_EQ(byQueue["quarantine"]["aging_days"], 14);
    // The listing decodes the encoded-word subject; it is compared with the UTF-8 bytes the test
    // expects.
    EXPECT_EQ(byQueue["quarantine"]["subject"], "\xc3\xa9t\xc3\xa9 report");
    EXPECT_EQ(byQueue["quarantine"]["sender"], "a@example.org");
    EXPECT_EQ(byQueue["deferred"]["queue_id"], d);
    EXPECT_EQ(byQueue["deferred"]["recipients"], nlohmann::json::array({"r@example.net"}));
    // postpone with hour=23;min=59 gives a window whose start and end are both 23:59.
    EXPECT_EQ(byQueue["deferred"]["release_window"], "23:59-23:59");
    EXPECT_EQ(byQueue["hold"]["queue_id"], h);
    EXPECT_NE(byQueue["hold"]["reason"].get<std::string>().find("quarantine"), std::string::npos)
        << byQueue["hold"]["reason"];
    // The size is the stored message's byte count as read from m.eml, LF endings and all.
    EXPECT_EQ(byQueue["hold"]["size"], sizeof kMessage - 1);

    // The plain listing: one tab-separated line per message.
    clitest::CliRun text = queue("list quarantine");
    EXPECT_EQ(text.status, 0) << text.err;
    // Fields in order: queue, id, time, size, sender, recipient, subject, then the area and its
    // expiry. All are tab-separated on one newline-ended line.
    EXPECT_EQ(text.out, "quarantine\t" + q + "\t" + byQueue["quarantine"]["time"].get<std::string>() + "\t" +
                            std::to_string(byQueue["quarantine"]["size"].get<long>()) +
                            "\ta@example.org\tb@example.org\t\xc3\xa9t\xc3\xa9 report\tarea=Default\texpires=" +
                            byQueue["quarantine"]["expires"].get<std::string>() + "\n");

    struct Filter {
        const char* args;
        size_t count;
    } filters[] = {{"deferred", 1},          {"--sender S@EXAMPLE", 1},    {"--sender nobody", 0},
                   {"--recipient example.net", 1}, {"--area Default", 1},  {"--area Other", 0},
                   {"--older-than 1d", 0},   {"--older-than 0s", 3}};
    for (const auto& f : filters) {
        SCOPED_TRACE(f.args);
        EXPECT_EQ(listJson(f.args)["messages"].size(), f.count);
    }

    // show prints the queue and id, the sidecar's JSON and the message headers. The body is left
    // out unless --body is given, as the hold case below shows.
    clitest::CliRun shown = queue("show " + q);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("queue: quarantine\nqueue_id: " + q), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"area\": \"Default\""), std::string::npos);
    EXPECT_NE(shown.out.find("X-kolm-reprocess-type: quarantine\n"), std::string::npos);
    EXPECT_EQ(shown.out.find("body line"), std::string::npos);
    shown = queue("show --body " + h);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find(kMessage), std::string::npos) << shown.out;
    // Nothing was changed by looking.
    EXPECT_EQ(filesIn("var/quarantine"), 2u);
    EXPECT_EQ(filesIn("var/spool/deferred"), 2u);
    EXPECT_EQ(filesIn("var/spool/hold"), 2u);
}

TEST_F(QueueCli, AReleasedMessageReachesTheRelayAndLeavesItsQueue) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    useRelay(sink.port());
    const std::string area = addArea("quarantine", "--name Default --aging-days 14");
    auto ids = scan("--action quarantine:1-" + area, 0);
    // A second quarantined message, for a release that changes the recipient.
    ids.push_back(scan("--action quarantine:1-" + area, 0).at(0));

    // Named twice, released once.
    clitest::CliRun r = queue("release " + ids[0] + " " + ids[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    // Each release writes an audit line to stderr: the id, the operation, the queue, who ran it,
    // and per recipient the outcome.
    EXPECT_NE(r.err.find(ids[0] + ": op=release queue=quarantine by="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("to=b@example.org outcome=released"), std::string::npos) << r.err;
    // A release removes the sidecar as well as the message file.
    EXPECT_FALSE(fs::exists(quarantined(ids[0])));
    EXPECT_FALSE(fs::exists(quarantined(ids[0], ".json")));

    r = queue("release --to other@example.net " + ids[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = sink.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].from, "a@example.org");
    EXPECT_EQ(got[0].recipients, (std::vector<std::string>{"b@example.org"}));
    // The relay gets the stored message unchanged apart from CRLF line endings. The Subject is
    // still the encoded word, not the decoded listing text.
    EXPECT_NE(got[0].data.find("Subject: =?UTF-8?B?w6l0w6k=?= report\r\n"), std::string::npos) << got[0].data;
    EXPECT_NE(got[0].data.find("\r\n\r\nbody line\r\n"), std::string::npos);
    EXPECT_EQ(got[1].recipients, (std::vector<std::string>{"other@example.net"}));
    EXPECT_EQ(filesIn("var/quarantine"), 0u);
    EXPECT_TRUE(listJson()["messages"].empty());

    // Released twice: the second finds nothing.
    EXPECT_EQ(queue("release " + ids[0]).status, 1);
    EXPECT_EQ(sink.messages().size(), 2u);
}

// One scan both archives and quarantines, so the same id is in two queues.
TEST_F(QueueCli, AnArchivedCopyStaysWhenReleasedAndAnIdInTwoQueuesNeedsItsQueue) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    useRelay(sink.port());
    const std::string archive = addArea("archive", "--name Records --aging-days 30");
    const std::string quarantine = addArea("quarantine", "--name Default --aging-days 14");
    const std::string id =
        scan("--action archive:1-" + archive + " --action quarantine:1-" + quarantine, 0).at(0);
    // Archive files sit in a folder named after the area, as <id>.eml with a .json sidecar beside
    // it.
    const fs::path archived = dir / "var/archive/Records" / (id + ".eml");
    ASSERT_TRUE(fs::exists(archived));
    ASSERT_TRUE(fs::exists(quarantined(id)));

    // With the id in two queues, each operation refuses with exit 2 and points at --queue. An
    // unknown queue name is bad usage too.
    for (const char* op : {"show", "release", "delete"}) {
        clitest::CliRun r = queue(std::string(op) + " " + id);
        EXPECT_EQ(r.status, 2) << op;
        EXPECT_NE(r.err.find("--queue"), std::string::npos) << r.err;
    }
    EXPECT_EQ(queue("release --queue nowhere " + id).status, 2);
    EXPECT_TRUE(sink.messages().empty());

    // Releasing from the archive sends a copy and keeps both archive files. The quarantined copy
    // stays as it was.
    clitest::CliRun r = queue("release --queue archive " + id);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sink.messages().size(), 1u);
    EXPECT_TRUE(fs::exists(archived));
    EXPECT_TRUE(fs::exists(fs::path(archived).replace_extension(".json")));
    EXPECT_TRUE(fs::exists(quarantined(id)));

    // The quarantine release removes that copy, so afterwards the id alone is enough again.
    r = queue("release --queue quarantine " + id);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sink.messages().size(), 2u);
    EXPECT_FALSE(fs::exists(quarantined(id)));
    // Only the archive holds it now: the id alone is enough.
    EXPECT_EQ(queue("show " + id).status, 0);
}

TEST_F(QueueCli, AReleaseTheRelayRefusesForNowStaysQueued) {
    // The sink answers 451 for this recipient, a refusal for now.
    smtptest::SmtpSink sink(std::map<std::string, std::string>{{"b@example.org", "451 4.2.0 try later"}});
    ASSERT_TRUE(sink.ok()) << sink.error();
    useRelay(sink.port());
    const std::string area = addArea("quarantine", "--name Default --aging-days 14");
    const std::string id = scan("--action quarantine:1-" + area, 0).at(0);
    const std::string before = readFile(quarantined(id));

    clitest::CliRun r = queue("release --json " + id);
    // 75 is EX_TEMPFAIL in sysexits. The result reports the message as kept and the failure as
    // temporary.
    EXPECT_EQ(r.status, 75) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["results"][0]["outcome"], "kept");
    EXPECT_TRUE(j["results"][0]["temporary"].get<bool>());
    // The message file is byte-identical and the .DF.claimed name the release used while working
    // is gone. Nothing was moved to hold.
    EXPECT_EQ(readFile(quarantined(id)), before);
    EXPECT_TRUE(fs::exists(quarantined(id, ".json")));
    EXPECT_FALSE(fs::exists(quarantined(id, ".DF.claimed")));
    EXPECT_EQ(filesIn("var/spool/hold"), 0u);
    EXPECT_TRUE(sink.messages().empty());
}

TEST_F(QueueCli, AHeldMessageReleasedWithRescanRunsTheRuleAgain) {
    // An action naming area 99 fails, so the message lands in hold.
    const std::string id = scan("--action quarantine:1-99", 1).at(0);
    ASSERT_TRUE(fs::exists(dir / "var/spool/hold" / (id + ".eml")));

    // An unknown action is refused before anything changes.
    EXPECT_EQ(queue("release --rescan --action nosuch " + id).status, 2);
    EXPECT_EQ(queue("release --action delete " + id).status, 2);
    EXPECT_EQ(queue("release --rescan " + id).status, 2);
    EXPECT_TRUE(fs::exists(dir / "var/spool/hold" / (id + ".eml")));

    // The rescan runs postpone on the held message. It is consumed under a new queue id in
    // deferred, and hold is emptied.
    clitest::CliRun r = queue("release --json --rescan --action 'postpone:blob1;hour=23;min=59' " + id);
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["results"][0]["outcome"], "consumed");
    const std::string fresh = j["results"][0]["new_queue_id"];
    EXPECT_EQ(filesIn("var/spool/hold"), 0u);
    // The deferred copy equals kMessage byte for byte (LF endings), so the rescan passed the
    // message through unchanged.
    EXPECT_EQ(readFile(dir / "var/spool/deferred" / (fresh + ".eml")), kMessage);
}

// A release whose rescan readdresses the message, and the peer refuses one of the recipients:
// consumed, but partial (exit 1), the refused one's copy held; an address the envelope check
// refuses is bad usage before anything changes.
TEST_F(QueueCli, AReleaseWhoseReaddressThePeerPartlyRefusesIsPartial) {
    const std::string id = scan("--action quarantine:1-99", 1).at(0);
    const fs::path held = dir / "var/spool/hold" / (id + ".eml");
    ASSERT_TRUE(fs::exists(held));
    smtptest::SmtpSink sink(std::map<std::string, std::string>{{"bad@example.net", "550 5.1.1 no such user"}});
    ASSERT_TRUE(sink.ok()) << sink.error();
    useRelay(sink.port());

    // %20 in the rcpt parameter is decoded to a space. The envelope check refuses that address
    // with exit 2, and the message stays held.
    clitest::CliRun r = queue("release --rescan --action 'bcc:blob1;rcpt=a%20b@example.net' " + id);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("--action 'bcc:blob1;rcpt=a%20b@example.net' recipient 'a b@example.net' holds a space"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(held));

    // %3B decodes to ';', which splits the value into two recipients. The sink takes carol and
    // refuses bad for good, so the release consumes the message but exits 1 as partial.
    r = queue("release --json --rescan --action 'readdress:blob1;rcpt=carol@example.net%3Bbad@example.net' " + id);
    EXPECT_EQ(r.status, 1) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["results"][0]["outcome"], "consumed");
    EXPECT_TRUE(j["results"][0].value("partial", false)) << j.dump();
    auto got = sink.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].recipients, std::vector<std::string>{"carol@example.net"});
    EXPECT_FALSE(fs::exists(held));
    // The original hold entry is gone. Exactly one new sidecar remains, and it lists only the
    // refused recipient.
    std::vector<nlohmann::json> sidecars;
    for (const auto& e : fs::directory_iterator(dir / "var/spool/hold")) {
        if (e.path().extension() == ".json") sidecars.push_back(nlohmann::json::parse(readFile(e.path())));
    }
    ASSERT_EQ(sidecars.size(), 1u);
    EXPECT_EQ(sidecars[0]["recipients"], nlohmann::json{"bad@example.net"});
}

TEST_F(QueueCli, DeleteTakesAMessageAwayAndIdsNotOursChangeNothing) {
    const std::string id = scan("--action quarantine:1-99", 1).at(0);
    // Exit 2 for ids that are not well formed: a path, too short, copy suffixes other than "-2"
    // form, or an embedded path. Exit 1 for well-formed ids with no message. Every operation must
    // write to stderr and leave hold's two files untouched.
    struct Case {
        std::string id;
        int status;
    } cases[] = {{"../../etc/passwd", 2},
                 {"x", 2},
                 {id + "-1", 2},
                 {id + "-02", 2},
                 {id + "/../" + id, 2},
                 {id + "-2", 1},  // a hold copy's form, but no such copy
                 {"0b9a1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        for (const char* op : {"show", "release", "delete"}) {
            clitest::CliRun r = queue(std::string(op) + " '" + c.id + "'");
            EXPECT_EQ(r.status, c.status) << op << ": " << r.err;
            EXPECT_FALSE(r.err.empty());
        }
        EXPECT_EQ(filesIn("var/spool/hold"), 2u);
    }
    // A good id with a bad one: nothing is deleted.
    EXPECT_EQ(queue("delete " + id + " ../x").status, 2);
    EXPECT_EQ(filesIn("var/spool/hold"), 2u);

    // A delete logs an audit line on stderr and appends a done.log record with outcome "deleted".
    clitest::CliRun r = queue("delete " + id);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(id + ": op=delete queue=hold"), std::string::npos) << r.err;
    EXPECT_EQ(filesIn("var/spool/hold"), 0u);
    EXPECT_NE(readFile(dir / "var/spool/done.log").find("\"outcome\":\"deleted\""), std::string::npos);
}

TEST_F(QueueCli, BadUsageIsOneLineAndChangesNothing) {
    const std::string id = scan("--action quarantine:1-99", 1).at(0);
    // Exit 2 for each: no command, unknown commands or queues, bad durations, a missing id,
    // malformed --to addresses, a bad postpone parameter, two queues to --queue, and two ids to
    // show. "ID" is replaced by the held id below.
    const char* cases[] = {"",
                           "nosuch",
                           "list nosuch",
                           "list --older-than 5x",
                           "list --older-than d",
                           "release",
                           "release --to 'a b@example.org' ID",
                           "release --to '<x@example.org>' ID",
                           "release --to 'a;b@example.org' ID",
                           "release --to 'a\nb@example.org' ID",
                           "release --rescan --action 'postpone:blob1;hour=bad' ID",
                           "delete --queue quarantine,hold ID",
                           "show ID ID"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        std::string args = c;
        // Replaces every "ID" in the arguments, so "show ID ID" gets the real id twice.
        for (size_t at; (at = args.find("ID")) != std::string::npos;) args.replace(at, 2, id);
        clitest::CliRun r = queue(args);
        EXPECT_EQ(r.status, 2);
        // Bad usage is reported on exactly one stderr line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(filesIn("var/spool/hold"), 2u);
    }
    ::setenv("FA_NOW", "tomorrow", 1);
    clitest::CliRun r = queue("run");
    ::unsetenv("FA_NOW");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("FA_NOW"), std::string::npos) << r.err;
    EXPECT_EQ(filesIn("var/spool/hold"), 2u);
}

TEST_F(QueueCli, RunDeliversADeferredMessageOnceItsWindowOpens) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    useRelay(sink.port());
    const std::string id = scan("--action 'postpone:blob1;hour=23;min=59'", 0).at(0);
    const fs::path sidecar = dir / "var/spool/deferred" / (id + ".json");
    // The release time the postpone action stored in the sidecar.
    const time_t release = sidecarTime(sidecar, "release_time");
    {
        // One minute before the release time: the run exits 0 without delivering, and the sidecar
        // stays.
        Clock clock(release - 60);
        clitest::CliRun r = queue("run");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(sink.messages().empty());
        EXPECT_TRUE(fs::exists(sidecar));
    }
    {
        // At exactly the release time the message is released, so the bound is inclusive.
        Clock clock(release);
        clitest::CliRun r = queue("run --json");
        EXPECT_EQ(r.status, 0) << r.err;
        auto j = nlohmann::json::parse(r.out);
        ASSERT_EQ(j["results"].size(), 1u);
        EXPECT_EQ(j["results"][0]["outcome"], "released");
        ASSERT_EQ(sink.messages().size(), 1u);
        EXPECT_EQ(sink.messages()[0].recipients, (std::vector<std::string>{"b@example.org"}));
        EXPECT_EQ(filesIn("var/spool/deferred"), 0u);
        // Nothing is left to do.
        r = queue("run --json");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(nlohmann::json::parse(r.out)["results"].empty());
        EXPECT_EQ(sink.messages().size(), 1u);
    }
}

TEST_F(QueueCli, ADeferredMessageTheRelayRefusesForGoodIsHeldAndForNowWaitsInRetry) {
    smtptest::SmtpSink sink(std::map<std::string, std::string>{{"later@example.net", "451 4.2.0 try later"},
                                                               {"never@example.net", "550 5.1.1 no such user"}});
    ASSERT_TRUE(sink.ok()) << sink.error();
    useRelay(sink.port());
    const std::string later = scan("--to later@example.net --action 'postpone:blob1;hour=0;min=0'", 0).at(0);
    const std::string never = scan("--to never@example.net --action 'postpone:blob1;hour=0;min=0'", 0).at(0);
    // A clock two days on lies past the release time the midnight postpone set, so both messages
    // are due.
    const time_t now = time(nullptr) + 2 * 86400;
    Clock clock(now);
    clitest::CliRun r = queue("run");
    // Exit 1 because one recipient was refused for good. That message moves to hold with the 550
    // reason, and deferred is left empty.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(filesIn("var/spool/deferred"), 0u);
    auto held = listJson("hold")["messages"];
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["recipients"], nlohmann::json::array({"never@example.net"}));
    EXPECT_NE(held[0]["reason"].get<std::string>().find("550"), std::string::npos) << held[0]["reason"];
    // Refused for now: it waits in retry with the back-off, no longer tried at every run.
    auto waiting = listJson("retry")["messages"];
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["queue_id"], later);
    // The first refusal for now: one attempt, first failure at the run's clock, next attempt 300
    // seconds later.
    EXPECT_EQ(waiting[0]["attempts"], 1);
    EXPECT_EQ(waiting[0]["first_failure"], gw::isoUtc(now));
    EXPECT_EQ(waiting[0]["next_attempt"], gw::isoUtc(now + 300));
    EXPECT_NE(waiting[0]["last_reason"].get<std::string>().find("451"), std::string::npos);
    // Same clock again: the retry entry is not due until now+300, so nothing is attempted.
    r = queue("run --json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nlohmann::json::parse(r.out)["results"].empty()) << r.out;
}

TEST_F(QueueCli, RunRemovesQuarantineAndArchiveWhoseAgingPassedAndKeepsAreasWithoutAging) {
    const std::string aged = addArea("quarantine", "--name Aged --aging-days 14");
    // --no-aging gives an area whose messages no run removes.
    const std::string kept = addArea("quarantine", "--name Kept --no-aging");
    const std::string archive = addArea("archive", "--name Records --aging-days 30");
    const std::string a = scan("--action quarantine:1-" + aged, 0).at(0);
    const std::string k = scan("--action quarantine:1-" + kept, 0).at(0);
    // Archived and then deleted from the flow, so the only stored copy is the archive's, aging
    // after 30 days.
    const std::string r = scan("--action archive:1-" + archive + " --action delete", 0).at(0);
    ASSERT_EQ(listJson()["messages"].size(), 3u);
    // Offsets below count from the quarantined message's stored time. The archive copy was stored
    // a little later, which the +5 step allows for.
    const time_t stored = sidecarTime(quarantined(a, ".json"), "time");

    struct Step {
        time_t after;
        size_t left;
    } steps[] = {{14 * 86400 - 1, 3}, {14 * 86400, 2}, {30 * 86400 - 1, 2}, {30 * 86400 + 5, 1}, {3650 * 86400, 1}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.after);
        Clock clock(stored + s.after);
        clitest::CliRun run = queue("run");
        EXPECT_EQ(run.status, 0) << run.err;
        auto left = listJson()["messages"];
        EXPECT_EQ(left.size(), s.left) << left.dump();
    }
    EXPECT_FALSE(fs::exists(quarantined(a)));
    EXPECT_TRUE(fs::exists(quarantined(k)));
    EXPECT_EQ(filesIn("var/archive"), 0u);
    const std::string done = readFile(dir / "var/spool/done.log");
    // Each expiry is logged in done.log. The match relies on "outcome" being written right before
    // "queue_id".
    EXPECT_NE(done.find("\"outcome\":\"expired\",\"queue_id\":\"" + a), std::string::npos) << done;
    EXPECT_NE(done.find("\"outcome\":\"expired\",\"queue_id\":\"" + r), std::string::npos) << done;
}

TEST_F(QueueCli, TwoRunsAtOnceDeliverEachDeferredMessageOnce) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    useRelay(sink.port());
    constexpr int kMessages = 16;
    const std::string inputs = writeNumbered(kMessages);
    // One scan postpones all 16 messages until the next midnight.
    ASSERT_EQ(scan("--action 'postpone:blob1;hour=0;min=0'", 0, inputs).size(), size_t(kMessages));

    Clock clock(time(nullptr) + 2 * 86400);
    // Two runs at once must both succeed, and each subject arrives exactly once. Neither run
    // delivered a message the other had taken.
    for (int status : runTogether({"queue --config gw.ini run", "queue --config gw.ini run"})) EXPECT_EQ(status, 0);
    std::multiset<std::string> subjects = subjectsOf(sink);
    EXPECT_EQ(subjects.size(), size_t(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(subjects.count("Subject: n" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(filesIn("var/spool/deferred"), 0u);
}

TEST_F(QueueCli, RunsBesideAScanDeliverWhatItPostponesOnce) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    useRelay(sink.port());
    constexpr int kMessages = 16;
    const std::string inputs = writeNumbered(kMessages);
    Clock clock(time(nullptr) + 2 * 86400);
    // The scan postpones while two runs work the deferred queue. inputs starts with a space, so it
    // joins the action directly.
    auto statuses = runTogether({"scan --config gw.ini --action 'postpone:blob1;hour=0;min=0'" + inputs,
                                 "queue --config gw.ini run", "queue --config gw.ini run"});
    for (int status : statuses) EXPECT_EQ(status, 0);
    // What the runs did not see yet goes with the next one.
    EXPECT_EQ(queue("run").status, 0);
    std::multiset<std::string> subjects = subjectsOf(sink);
    EXPECT_EQ(subjects.size(), size_t(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(subjects.count("Subject: n" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(filesIn("var/spool/deferred"), 0u);
    EXPECT_EQ(filesIn("var/spool/hold"), 0u);
}

TEST_F(QueueCli, BrokenSidecarsAndStrayFilesAreReportedAndLeftAlone) {
    const std::string area = addArea("quarantine", "--name Default --aging-days 1");
    auto ids = scan("--action quarantine:1-" + area, 0);
    ids.push_back(scan("--action quarantine:1-" + area, 0).at(0));
    ids.push_back(scan("--action quarantine:1-" + area, 0).at(0));
    const std::string good = ids[2];
    // Truncated JSON: a sidecar that no longer parses.
    std::ofstream(quarantined(ids[0], ".json"), std::ios::binary | std::ios::trunc) << "{\"format\": 1, \"queue_";
    auto other = nlohmann::json::parse(readFile(quarantined(ids[1], ".json")));
    // A well-formed sidecar with an unknown format number.
    other["format"] = 2;
    std::ofstream(quarantined(ids[1], ".json"), std::ios::binary | std::ios::trunc) << other.dump();
    fs::create_directories(dir / "var/spool/hold");
    // A file in hold that belongs to no message.
    write("var/spool/hold/notes.txt", "mine");
    // A snapshot of every file except done.log, which the commands append to. It is used to prove
    // the broken entries are never touched.
    std::map<fs::path, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(dir / "var")) {
        if (e.is_regular_file() && e.path().filename() != "done.log") before[e.path()] = readFile(e.path());
    }

    clitest::CliRun r = queue("list --json");
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    // Only the intact message is listed. The three problems are reported in the JSON, and stderr
    // names the broken message's file.
    ASSERT_EQ(j["messages"].size(), 1u);
    EXPECT_EQ(j["messages"][0]["queue_id"], good);
    ASSERT_EQ(j["problems"].size(), 3u) << j["problems"].dump();
    std::string problems = j["problems"].dump();
    EXPECT_NE(problems.find("not a JSON object"), std::string::npos) << problems;
    EXPECT_NE(problems.find("format 2 is not 1"), std::string::npos) << problems;
    EXPECT_NE(problems.find("notes.txt"), std::string::npos) << problems;
    EXPECT_NE(r.err.find(quarantined(ids[0]).filename().string()), std::string::npos) << r.err;

    // Each command that meets them says so and leaves them; the aged good one still goes.
    {
        // Thirty days on, the intact message (1-day aging) expires. The run exits 1 because broken
        // entries remain and says it left them alone.
        Clock clock(time(nullptr) + 30 * 86400);
        r = queue("run");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("left alone"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(quarantined(good)));
    // Each operation on the broken id exits 1 and gives the reason instead of acting.
    for (const char* op : {"show", "release", "delete"}) {
        r = queue(std::string(op) + " " + ids[0]);
        EXPECT_EQ(r.status, 1) << op;
        EXPECT_NE(r.err.find("not a JSON object"), std::string::npos) << op << ": " << r.err;
    }
    for (const auto& [path, content] : before) {
        // The good message's files were removed by expiry. Every other file must still exist with
        // its old content.
        if (path.string().find(good) != std::string::npos) continue;
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(readFile(path), content);
    }
}

TEST_F(QueueCli, AQueuedMessageThatIsALinkIsNotFollowed) {
    const std::string id = scan("--action quarantine:1-99", 1).at(0);
    const std::string other = "0b9a1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d";
    const fs::path hold = dir / "var/spool/hold";
    std::string sidecar = readFile(hold / (id + ".json"));
    // A sidecar for a second id, copied from the real one.
    sidecar.replace(sidecar.find(id), id.size(), other);
    write("var/spool/hold/" + other + ".json", sidecar);
    write("secret.txt", "not mail");
    // The second id's message file is a link to a file that is not mail, outside the spool.
    fs::create_symlink(dir / "secret.txt", hold / (other + ".eml"));

    // show refuses the link with exit 1 and prints none of the target's text.
    clitest::CliRun r = queue("show --body " + other);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("not mail"), std::string::npos);
    // The listing shows the real held message and reports the link as one problem. Delete refuses
    // as well, and the link and its target stay.
    auto listed = listJson("hold");
    EXPECT_EQ(listed["messages"].size(), 1u);
    EXPECT_EQ(listed["problems"].size(), 1u) << listed.dump();
    EXPECT_EQ(queue("delete " + other).status, 1);
    EXPECT_TRUE(fs::is_symlink(hold / (other + ".eml")));
    EXPECT_EQ(readFile(dir / "secret.txt"), "not mail");
}

TEST_F(QueueCli, AClaimLeftByAStoppedRunIsPutBackAndDeliveredOnce) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    useRelay(sink.port());
    auto ids = scan("--action 'postpone:blob1;hour=0;min=0'", 0);
    ids.push_back(scan("--action 'postpone:blob1;hour=0;min=0'", 0).at(0));
    const fs::path deferred = dir / "var/spool/deferred";
    // One run stopped after its claim; another after the done-log line that released the message.
    fs::rename(deferred / (ids[0] + ".eml"), deferred / (ids[0] + ".eml.claimed"));
    fs::rename(deferred / (ids[1] + ".eml"), deferred / (ids[1] + ".eml.claimed"));
    // The second is claimed too, and done.log already records it delivered, with the files that
    // delivery removed.
    std::ofstream(dir / "var/spool/done.log", std::ios::app)
        << nlohmann::json({{"v", 1}, {"digest", "d"}, {"queue_id", ids[1]}, {"input", "x"}, {"outcome", "delivered"},
                           {"files", nlohmann::json::array()},
                           {"removed", {"var/spool/deferred/" + ids[1] + ".json",
                                        "var/spool/deferred/" + ids[1] + ".eml.claimed"}}})
               .dump()
        << "\n";
    // A listing passes over claimed messages.
    EXPECT_TRUE(listJson("deferred")["messages"].empty());

    Clock clock(time(nullptr) + 2 * 86400);
    // The run puts the first claim back and delivers it. The second is not delivered again because
    // done.log shows it went. One message arrives and deferred is left empty.
    clitest::CliRun r = queue("run --json");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(sink.messages().size(), 1u);
    EXPECT_EQ(filesIn("var/spool/deferred"), 0u);
}

// The retry entry of a message scanned while the relay refused it for now, and its times.
struct Waiting {
    std::string id;
    time_t first = 0, next = 0;
};

TEST_F(QueueCli, ADeliveryRefusedForNowIsRetriedWithBackOffAndArrivesOnlyOnceDue) {
    smtptest::SmtpSink refusing(std::map<std::string, std::string>{{"b@example.org", "451 4.2.0 try later"}});
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    useRelay(refusing.port());
    // virusclean fails against the refusing relay (exit 1). With a retry queue available, the
    // message goes to retry instead of hold.
    const std::string id = scan("--action virusclean", 1).at(0);
    EXPECT_EQ(filesIn("var/spool/hold"), 0u);
    const fs::path sidecar = dir / "var/spool/retry" / (id + ".json");
    ASSERT_TRUE(fs::exists(dir / "var/spool/retry" / (id + ".eml")));
    const time_t first = sidecarTime(sidecar, "first_failure");
    // The first wait is 300 seconds.
    EXPECT_EQ(sidecarTime(sidecar, "next_attempt"), first + 300);

    clitest::CliRun text = queue("list retry");
    EXPECT_EQ(text.status, 0) << text.err;
    // The line starts with the queue and id and ends with the last reason, the attempt count and
    // the next attempt time.
    EXPECT_EQ(text.out.rfind("retry\t" + id + "\t", 0), 0u) << text.out;
    EXPECT_NE(text.out.find("451 4.2.0 try later\tattempts=1 next=" + gw::isoUtc(first + 300) + "\n"),
              std::string::npos) << text.out;
    clitest::CliRun shown = queue("show " + id);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("queue: retry\nqueue_id: " + id), std::string::npos) << shown.out;

    // Each due run doubles the wait; a run before the time leaves the message alone.
    struct Step {
        time_t at;
        const char* outcome;  // "" for no attempt
        time_t next;
    } steps[] = {{first + 299, "", first + 300}, {first + 300, "deferred", first + 900},
                 {first + 899, "", first + 900}, {first + 900, "deferred", first + 2100}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at - first);
        Clock clock(s.at);
        clitest::CliRun r = queue("run --json");
        EXPECT_EQ(r.status, 0) << r.err;
        auto results = nlohmann::json::parse(r.out)["results"];
        ASSERT_EQ(results.size(), s.outcome[0] ? 1u : 0u) << r.out;
        if (s.outcome[0]) {
            EXPECT_EQ(results[0]["outcome"], s.outcome);
            EXPECT_NE(r.err.find(id + ": op=retry queue=retry"), std::string::npos) << r.err;
        }
        EXPECT_EQ(sidecarTime(sidecar, "next_attempt"), s.next);
        EXPECT_EQ(sidecarTime(sidecar, "first_failure"), first);
    }
    // Three attempts: the scan's, then one for each due run.
    EXPECT_EQ(nlohmann::json::parse(readFile(sidecar))["attempts"], 3);

    // The relay takes mail again: nothing goes before the next attempt's time, then it arrives once.
    smtptest::SmtpSink accepting;
    ASSERT_TRUE(accepting.ok()) << accepting.error();
    useRelay(accepting.port());
    {
        // One second before the next attempt, nothing is sent even though the relay now accepts.
        Clock clock(first + 2099);
        EXPECT_EQ(queue("run").status, 0);
        EXPECT_TRUE(accepting.messages().empty());
    }
    {
        // At the due time the message is released, once. The retry and hold folders end up empty.
        Clock clock(first + 2100);
        clitest::CliRun r = queue("run --json");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["results"][0]["outcome"], "released");
        ASSERT_EQ(accepting.messages().size(), 1u);
        EXPECT_EQ(accepting.messages()[0].recipients, (std::vector<std::string>{"b@example.org"}));
        EXPECT_NE(accepting.messages()[0].data.find("\r\n\r\nbody line\r\n"), std::string::npos);
        EXPECT_EQ(queue("run").status, 0);
    }
    EXPECT_EQ(accepting.messages().size(), 1u);
    EXPECT_EQ(filesIn("var/spool/retry"), 0u);
    EXPECT_EQ(filesIn("var/spool/hold"), 0u);
}

TEST_F(QueueCli, ARetryIsHeldForGoodOnceItsLifetimeIsOver) {
    smtptest::SmtpSink refusing(std::map<std::string, std::string>{{"b@example.org", "451 4.2.0 try later"}});
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    write("gw.ini", "[general]\nqueue_quarantine = var/quarantine\nqueue_archive = var/archive\n"
                    "[gateway]\nspool = var/spool\nstore = var/filteraction.db\nsmtp_relay = 127.0.0.1:" +
                        std::to_string(refusing.port()) +
                        "\nminimal_backoff_time = 10m\nmaximal_backoff_time = 20m\nmaximal_queue_lifetime = 1h\n");
    const std::string id = scan("--action virusclean", 1).at(0);
    const time_t first = sidecarTime(dir / "var/spool/retry" / (id + ".json"), "first_failure");
    // The first wait is the configured minimum, 600 seconds.
    EXPECT_EQ(sidecarTime(dir / "var/spool/retry" / (id + ".json"), "next_attempt"), first + 600);
    // At +600 the doubled wait is capped at 1200, so the next attempt is +1800. At +1800 it stays
    // 1200, which gives +3000.
    for (time_t at : {first + 600, first + 1800}) {
        Clock clock(at);
        EXPECT_EQ(queue("run").status, 0);
    }
    EXPECT_EQ(sidecarTime(dir / "var/spool/retry" / (id + ".json"), "next_attempt"), first + 1800 + 1200);
    {
        // At +3600 the entry is due and its hour is over. The fourth attempt fails, and the run
        // gives up with exit 1.
        Clock clock(first + 3600);
        clitest::CliRun r = queue("run --json");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["results"][0]["outcome"], "gave-up") << r.out;
    }
    EXPECT_EQ(filesIn("var/spool/retry"), 0u);
    auto held = listJson("hold")["messages"];
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["queue_id"], id);
    // Not temporary: held for good, so the run a day later leaves it for a person.
    EXPECT_FALSE(held[0]["temporary"].get<bool>());
    const std::string reason = held[0]["reason"];
    // The reason counts attempts (the scan's plus those at +600, +1800 and +3600) and the
    // lifetime, then quotes the last refusal.
    EXPECT_EQ(reason.rfind("gave up after 4 attempts in 1h: ", 0), 0u) << reason;
    EXPECT_NE(reason.find("451 4.2.0 try later"), std::string::npos) << reason;
    // Held for good: later runs leave it to a person.
    Clock clock(first + 86400);
    clitest::CliRun r = queue("run --json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nlohmann::json::parse(r.out)["results"].empty());
    EXPECT_EQ(listJson("hold")["messages"].size(), 1u);
}

// One message can leave a copy in hold (a recipient refused for good) and one in retry (refused
// for now) under the same queue id: giving up the retry must not replace the held copy.
TEST_F(QueueCli, AGivenUpCopyNeverReplacesAnEarlierHeldCopy) {
    smtptest::SmtpSink sink(std::map<std::string, std::string>{{"later@example.net", "451 4.2.0 try later"},
                                                               {"bad@example.net", "550 5.1.1 no such user"}});
    ASSERT_TRUE(sink.ok()) << sink.error();
    // One-second figures, so the retry's lifetime is over a second after the first failure.
    write("gw.ini", "[gateway]\nspool = var/spool\nstore = var/filteraction.db\nsmtp_relay = 127.0.0.1:" +
                        std::to_string(sink.port()) + "\nminimal_backoff_time = 1s\nmaximal_backoff_time = 1s\n"
                        "maximal_queue_lifetime = 1s\n");
    // Three recipients: ok is delivered, bad is refused for good and held, later is refused for
    // now and waits in retry. All share one queue id.
    const std::string id =
        scan("--action virusclean --to ok@example.net --to later@example.net --to bad@example.net", 1).at(0);
    ASSERT_EQ(sink.messages().size(), 1u);
    const fs::path hold = dir / "var/spool/hold";
    const std::string heldSidecar = readFile(hold / (id + ".json"));
    ASSERT_NE(heldSidecar.find("bad@example.net"), std::string::npos);
    const time_t first = sidecarTime(dir / "var/spool/retry" / (id + ".json"), "first_failure");

    // The retry is given up. Its id is already taken in hold, so it becomes the copy id-2, and the
    // earlier held sidecar keeps its content.
    Clock clock(first + 1);
    clitest::CliRun r = queue("run --json");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["results"][0]["outcome"], "gave-up") << r.out;
    EXPECT_EQ(readFile(hold / (id + ".json")), heldSidecar);
    auto held = listJson("hold")["messages"];
    ASSERT_EQ(held.size(), 2u) << held.dump();
    std::map<std::string, nlohmann::json> byId;
    for (const auto& h : held) byId[h["queue_id"]] = h;
    EXPECT_EQ(byId[id]["recipients"], nlohmann::json::array({"bad@example.net"}));
    EXPECT_EQ(byId[id + "-2"]["recipients"], nlohmann::json::array({"later@example.net"}));
    EXPECT_EQ(filesIn("var/spool/retry"), 0u);
}

TEST_F(QueueCli, FlushTriesEveryRetryEntryNowAndARefusalForGoodHolds) {
    std::string inputs;
    for (const char* to : {"later@example.net", "never@example.net"}) {
        write(std::string(to) + ".eml", std::string("From: a@example.org\nTo: ") + to + "\nSubject: s\n\nbody\n");
        inputs += std::string(" ") + to + ".eml";
    }
    {
        // Both refusals are for now, so both messages go to retry. The sink closes at the end of
        // the block.
        smtptest::SmtpSink down(std::map<std::string, std::string>{{"later@example.net", "451 4.2.0 try later"},
                                                                   {"never@example.net", "452 4.2.2 mailbox full"}});
        ASSERT_TRUE(down.ok()) << down.error();
        useRelay(down.port());
        ASSERT_EQ(scan("--action virusclean", 1, inputs).size(), 2u);
    }
    ASSERT_EQ(listJson("retry")["messages"].size(), 2u);
    smtptest::SmtpSink up(std::map<std::string, std::string>{{"never@example.net", "550 5.1.1 no such user"}});
    ASSERT_TRUE(up.ok()) << up.error();
    useRelay(up.port());
    // Not due yet: a run leaves them, a flush does not.
    EXPECT_TRUE(nlohmann::json::parse(queue("run --json").out)["results"].empty());
    EXPECT_TRUE(up.messages().empty());
    clitest::CliRun r = queue("flush --json");
    EXPECT_EQ(r.status, 1) << r.err;
    std::multiset<std::string> outcomes;
    const auto flushed = nlohmann::json::parse(r.out);
    for (const auto& x : flushed["results"]) outcomes.insert(x["outcome"].get<std::string>());
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"held", "released"})) << r.out;
    ASSERT_EQ(up.messages().size(), 1u);
    EXPECT_EQ(up.messages()[0].recipients, (std::vector<std::string>{"later@example.net"}));
    EXPECT_EQ(filesIn("var/spool/retry"), 0u);
    auto held = listJson("hold")["messages"];
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0]["reason"].get<std::string>().find("550"), std::string::npos) << held[0]["reason"];
}

TEST_F(QueueCli, AHoldEntryMarkedTemporaryIsListedReleasableAndMovedToRetryByTheNextRun) {
    smtptest::SmtpSink refusing(std::map<std::string, std::string>{{"b@example.org", "451 4.2.0 try later"}});
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    useRelay(refusing.port());
    // With no retry queue to take them, failures for now are held, marked temporary, as an
    // earlier version of the host left them.
    fs::create_directories(dir / "var/spool");
    // A file where the retry folder belongs means no retry queue can take the failures. They are
    // held and marked temporary instead.
    write("var/spool/retry", "not a directory");
    write("m2.eml", kMessage);
    auto ids = scan("--action virusclean", 1, "m.eml m2.eml");
    ASSERT_EQ(ids.size(), 2u);
    // Removing the file lets the next run create the retry queue.
    fs::remove(dir / "var/spool/retry");
    auto held = listJson("hold")["messages"];
    ASSERT_EQ(held.size(), 2u);
    for (const auto& h : held) EXPECT_TRUE(h["temporary"].get<bool>()) << h.dump();
    const time_t stored = sidecarTime(dir / "var/spool/hold" / (ids[0] + ".json"), "time");

    smtptest::SmtpSink accepting;
    ASSERT_TRUE(accepting.ok()) << accepting.error();
    useRelay(accepting.port());
    // A temporary held message can be released like any held one.
    clitest::CliRun r = queue("release " + ids[0]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(accepting.messages().size(), 1u);

    useRelay(refusing.port());
    // The run moves the remaining temporary entry to retry with one attempt. Its first failure is
    // the time it was held, and its next attempt is the run's clock (+60) plus the 300-second
    // minimum.
    Clock clock(stored + 60);
    r = queue("run --json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["results"][0]["outcome"], "retry") << r.out;
    EXPECT_EQ(filesIn("var/spool/hold"), 0u);
    auto waiting = listJson("retry")["messages"];
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["queue_id"], ids[1]);
    EXPECT_EQ(waiting[0]["attempts"], 1);
    // Its lifetime counts from when it was first held.
    EXPECT_EQ(waiting[0]["first_failure"], gw::isoUtc(stored));
    EXPECT_EQ(waiting[0]["next_attempt"], gw::isoUtc(stored + 60 + 300));

    // delete also finds the message in retry.
    r = queue("delete " + ids[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(filesIn("var/spool/retry"), 0u);
}

TEST_F(QueueCli, BadRetryFiguresStopTheStartWithOneLine) {
    // Each bad setting is paired with the text its error must name: a duration with words, a zero
    // lifetime, and a minimum back-off above the maximum.
    const char* const bad[][2] = {{"minimal_backoff_time = 5 minutes", "minimal_backoff_time"},
                                  {"maximal_queue_lifetime = 0", "maximal_queue_lifetime"},
                                  {"minimal_backoff_time = 2h", "shorter than"}};
    for (const auto& b : bad) {
        SCOPED_TRACE(b[0]);
        write("gw.ini", std::string("[gateway]\nspool = var/spool\nstore = var/filteraction.db\n") + b[0] + "\n");
        clitest::CliRun r = queue("run");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(b[1]), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // scan refuses the same settings with exit 2.
        r = runCli(dir, "scan --config gw.ini --action virusclean m.eml");
        EXPECT_EQ(r.status, 2) << r.err;
    }
    // The spool's outbox never appears, so no command started work.
    EXPECT_FALSE(fs::exists(dir / "var/spool/outbox"));
}

// A folder inside a queue replaced by a link to a folder outside it: no command reads, delivers
// or removes what lies there, and the listing names the link.
TEST_F(QueueCli, ALinkedFolderInsideAQueueIsReportedAndNeverFollowed) {
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    useRelay(sink.port());
    const std::string area = addArea("quarantine", "--name Default --aging-days 1");
    const std::string q = scan("--action quarantine:1-" + area, 0).at(0);
    const std::string h = scan("--action quarantine:1-99", 1).at(0);

    // quarantine/e/e -> outside-q, holding a quarantined message "ee..." of its own.
    const std::string planted = "ee" + q.substr(2);
    fs::create_directories(dir / "outside-q");
    std::string sidecar = readFile(quarantined(q, ".json"));
    sidecar.replace(sidecar.find(q), q.size(), planted);
    write("outside-q/" + planted + ".json", sidecar);
    write("outside-q/" + planted + ".DF", readFile(quarantined(q)));
    fs::create_directories(dir / "var/quarantine/e");
    fs::create_symlink(dir / "outside-q", dir / "var/quarantine/e/e");
    // spool/hold -> outside-hold, where the held message now lies.
    fs::rename(dir / "var/spool/hold", dir / "outside-hold");
    fs::create_symlink(dir / "outside-hold", dir / "var/spool/hold");
    std::map<fs::path, std::string> outside;
    for (const char* folder : {"outside-q", "outside-hold"}) {
        for (const auto& e : fs::directory_iterator(dir / folder)) outside[e.path()] = readFile(e.path());
    }
    // Four files outside the queues: the planted message and sidecar, and the held message and
    // sidecar.
    ASSERT_EQ(outside.size(), 4u);

    clitest::CliRun r = queue("list --json");
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    // Only the real quarantined message is listed. Both links appear as problems keyed by their
    // path under dir, and stderr names the quarantine one.
    ASSERT_EQ(j["messages"].size(), 1u) << r.out;
    EXPECT_EQ(j["messages"][0]["queue_id"], q);
    std::map<std::string, std::string> problems;
    for (const auto& p : j["problems"]) problems[p["path"]] = p["reason"];
    EXPECT_NE(problems["var/quarantine/e/e"].find("symbolic link"), std::string::npos) << j["problems"].dump();
    EXPECT_NE(problems["var/spool/hold"].find("symbolic link"), std::string::npos) << j["problems"].dump();
    EXPECT_NE(r.err.find("var/quarantine/e/e: a symbolic link"), std::string::npos) << r.err;

    // For the planted id and the held id, each operation exits 1 naming the link, and no body text
    // is printed.
    for (const std::string& id : {planted, h}) {
        for (const char* op : {"show --body", "release", "delete"}) {
            SCOPED_TRACE(std::string(op) + " " + id);
            r = queue(std::string(op) + " " + id);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("body line"), std::string::npos) << r.out;
        }
    }
    {
        // Thirty days on, the flush lets the real quarantined message age out. It exits 1 because
        // of the links and sends nothing.
        Clock clock(time(nullptr) + 30 * 86400);
        r = queue("flush");
        EXPECT_EQ(r.status, 1) << r.err;
    }
    EXPECT_TRUE(sink.messages().empty());
    EXPECT_FALSE(fs::exists(quarantined(q)));  // the real one aged out
    for (const auto& [path, content] : outside) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(fs::exists(path));
        EXPECT_EQ(readFile(path), content);
    }
    // Both outside folders still hold exactly their two files, so nothing was added through a
    // link.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside-q"), fs::directory_iterator()), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside-hold"), fs::directory_iterator()), 2);
}

// Nor is anything written through such a link: the action that would store there fails and the
// message is held, inside the spool.
TEST_F(QueueCli, NothingIsStoredThroughALinkedFolderInsideAQueue) {
    const std::string area = addArea("quarantine", "--name Default --aging-days 1");
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "var/quarantine");
    // Every first-level quarantine folder for a hex first character is a link to the same outside
    // folder. Whatever id the scan makes, its quarantine path passes through a link.
    for (const char c : std::string("0123456789abcdef")) {
        fs::create_symlink(dir / "outside", dir / "var/quarantine" / std::string(1, c));
    }
    // The quarantine action fails (exit 1), the outside folder stays empty, and the message is
    // held inside the spool.
    const std::string id = scan("--action quarantine:1-" + area, 1).at(0);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    auto held = listJson("hold")["messages"];
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["queue_id"], id);
}

// A queue id may be given by a unique prefix, as a Postfix id is to postsuper: one that names
// one message acts on it, one that names several (two messages, or a message and its second
// copy) is refused before anything changes, and one that names none is an unknown id.
TEST_F(QueueCli, AUniquePrefixOfAnIdNamesItsMessage) {
    const std::string scanned = scan("--action quarantine:1-99", 1).at(0);
    // a and b share the six-character prefix "aaaaaa". c gets a second copy, c-2, below.
    const std::string a = "aaaaaa11-1111-4111-8111-111111111111", b = "aaaaaa22-2222-4222-8222-222222222222",
                      c = "bbbbbbbb-3333-4333-8333-333333333333";
    // Held entries under chosen ids: the scanned one's files, each sidecar naming its own id (a
    // second copy's, the id of the first).
    const fs::path hold = dir / "var/spool/hold";
    // Each sidecar's queue_id is the first 36 characters, so c-2's names c, as a second copy's
    // does.
    for (const std::string& id : {a, b, c, c + "-2"}) {
        fs::copy_file(hold / (scanned + ".eml"), hold / (id + ".eml"));
        auto sidecar = nlohmann::json::parse(readFile(hold / (scanned + ".json")));
        sidecar["queue_id"] = id.substr(0, 36);
        write("var/spool/hold/" + id + ".json", sidecar.dump());
    }
    // Ten files: the scanned message's two plus two for each of the four entries.
    ASSERT_EQ(filesIn("var/spool/hold"), 10u);
    struct Case {
        std::string given;
        int status;
        std::string named;  // the id acted on (status 0), or a text of the one-line refusal
    } cases[] = {
        {"aaaaaa1", 0, a},
        {"AAAAAA2", 0, b},
        {"aaaaaa11-1111-4", 0, a},
        {"aaaaaa", 2, "'aaaaaa' names 2 queued messages (" + a + ", " + b + ")"},
        {"bbbbbbbb", 2, "names 2 queued messages (" + c + ", " + c + "-2)"},
        {"aaaaa", 2, "too short"},
        {"aaaaaa1g", 2, "not a queue id"},
        {"aaaaaa111", 2, "not a queue id"},  // a dash belongs there
        {"cccccc", 1, "no queued message with this id"},
        {"--queue quarantine aaaaaa1", 1, "no queued message with this id"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.given);
        for (const char* op : {"show --json", "release", "delete"}) {
            SCOPED_TRACE(op);
            // Successful cases use only show, so the files stay for the later cases.
            if (k.status == 0 && std::string(op) != "show --json") continue;
            clitest::CliRun r = queue(std::string(op) + " " + k.given);
            EXPECT_EQ(r.status, k.status) << r.err;
            if (k.status == 0) {
                EXPECT_EQ(nlohmann::json::parse(r.out)["queue_id"], k.named);
            } else {
                EXPECT_NE(r.err.find(k.named), std::string::npos) << r.err;
                if (k.status == 2) {
                    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                }
            }
            EXPECT_EQ(filesIn("var/spool/hold"), 10u);
        }
    }
    // A good prefix beside an ambiguous one: nothing is deleted.
    EXPECT_EQ(queue("delete aaaaaa1 bbbbbbbb").status, 2);
    EXPECT_EQ(filesIn("var/spool/hold"), 10u);
    // The full id keeps working, copies included; a prefix acts on the one message it names.
    clitest::CliRun r = queue("delete " + c + "-2 aaaaaa2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(b + "\thold\tdeleted"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(hold / (b + ".eml")));
    EXPECT_FALSE(fs::exists(hold / (c + "-2.eml")));
    EXPECT_TRUE(fs::exists(hold / (a + ".eml")));
    // Now that the copy is gone, the shorter prefix names one message.
    EXPECT_EQ(queue("delete bbbbbb").status, 0);
    EXPECT_EQ(filesIn("var/spool/hold"), 4u);
}

}  // namespace
