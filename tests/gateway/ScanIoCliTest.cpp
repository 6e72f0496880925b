// Guards `filteraction scan` as a mail administrator uses it: bad message arguments stop the
// whole batch before anything is done, standard input and output as a pipe filter, --out names
// that keep every result, a recipient-less message held, log lines that name their message,
// one summary line per message, and progress only for a person at a terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/CliRun.h"

namespace fs = std::filesystem;

namespace {

using clitest::CliRun;
using clitest::readFile;
using clitest::runCli;

// An LF-only message with a Message-ID. The pipe-filter check and the summary lines compare
// against its exact text.
const char kMessage[] =
    "From: Alice <alice@example.org>\nTo: bob@example.net\nSubject: hello\nMessage-ID: <m1@example.org>\n\nHi.\n";

class ScanIo : public clitest::CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        write("m.eml", kMessage);
    }
    // Counts files with extension ext anywhere under dir/sub. A sub that does not exist counts as
    // zero, so a missing outbox reads as empty.
    size_t filesIn(const std::string& sub, const std::string& ext) const {
        size_t n = 0;
        if (!fs::exists(dir / sub)) return 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / sub)) n += e.path().extension() == ext;
        return n;
    }
    // The stderr lines that begin, after the time stamp and level, with `text`.
    static std::vector<std::string> linesWith(const std::string& err, const std::string& text) {
        // Any line containing text matches, wherever it appears, so callers pass long and specific
        // fragments.
        std::vector<std::string> out;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

// The readable m.eml comes first. Each bad argument after it must still stop the whole run: exit
// 2, one stderr line, and no var directory.
TEST_F(ScanIo, ABadMessageArgumentStopsTheBatchBeforeAnythingIsDone) {
    write("empty.eml", "");
    write("random.eml", std::string("\x01\x9c\xff\xfe binary\n\n", 14));
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The argument text goes through a shell, so "- < empty.eml" reads standard input from that
    // file. The refusal then names it 'standard input'.
    struct Case {
        const char* argument;
        const char* reason;
    } cases[] = {
        {"folder", "filteraction scan: 'folder' is a directory\n"},
        {"fifo", "filteraction scan: 'fifo' is not a regular file\n"},
        {"/dev/zero", "filteraction scan: '/dev/zero' is not a regular file\n"},
        {"empty.eml", "filteraction scan: 'empty.eml' is empty\n"},
        {"random.eml", "filteraction scan: 'random.eml' has no header block"},
        {"missing.eml", "filteraction scan: cannot read 'missing.eml': No such file or directory\n"},
        {"- < empty.eml", "filteraction scan: 'standard input' is empty\n"},
        {"- < random.eml", "filteraction scan: 'standard input' has no header block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // The good message comes first: it must not be delivered either.
        CliRun r = runCli(dir, std::string("scan --action virusclean m.eml ") + c.argument);
        // rfind at 0 checks that stderr begins with the reason. In rows ending with a newline,
        // that makes the reason the entire first line.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind(c.reason, 0), 0u) << r.err;
        // Exactly one newline: the refusal is the only thing written to stderr.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(fs::exists(dir / "var")) << "something was processed";
    }
}

TEST_F(ScanIo, StandardInputToStandardOutputIsAPipeFilter) {
    // "-" reads the message from standard input, and --out - writes the result to standard output,
    // with a tagsubject action tagging the Subject.
    CliRun r = runCli(dir, "scan --action 'tagsubject:F[X] ' --out - - < m.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = kMessage;
    // 14 is the length of "Subject: hello". Only that field may change; every other byte must
    // match the input.
    expected.replace(expected.find("Subject: hello"), 14, "Subject: [X] hello");
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(fs::exists(dir / "var/spool/outbox")) << "the filter's output is the only copy it hands on";
    // The single summary line must name standard output as the place.
    ASSERT_EQ(linesWith(r.err, "fate=written place=standard output").size(), 1u) << r.err;

    // Each of these combinations would make standard input or standard output ambiguous, so the
    // command refuses it with exit 2.
    struct Case {
        const char* args;
        const char* reason;
    } refused[] = {
        {"scan --action virusclean --out - m.eml m.eml", "--out - takes exactly one message"},
        {"scan --action virusclean --out - --json m.eml", "--out - and --json would both write to standard output"},
        {"scan --action virusclean - - < m.eml", "standard input (-) is one message; given twice"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args);
        r = runCli(dir, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST_F(ScanIo, OutNeverReplacesAResult) {
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "out");
    write("a/m.eml", "From: a@example.org\nTo: b@example.org\nSubject: first\n\none\n");
    write("b/m.eml", "From: a@example.org\nTo: b@example.org\nSubject: second\n\ntwo\n");
    write("out/m.json", "an earlier run's report");
    // Three inputs share the base name m, and two jobs run them. Results must still appear in
    // argument order.
    CliRun r = runCli(dir, "scan --action virusclean --jobs 2 --out out --json a/m.eml b/m.eml m.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    auto messages = nlohmann::json::parse(r.out)["messages"];
    ASSERT_EQ(messages.size(), 3u);
    // Names start at m-2 although out/m.eml does not exist: the earlier out/m.json already takes
    // the name m.
    const char* expected[] = {"out/m-2.eml", "out/m-3.eml", "out/m-4.eml"};
    const char* subjects[] = {"first", "second", "hello"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(messages[i]["output"], expected[i]);
        EXPECT_EQ(messages[i]["disposition"]["place"], expected[i]);
        EXPECT_NE(readFile(dir / expected[i]).find(std::string("Subject: ") + subjects[i]), std::string::npos);
        std::string report = expected[i];
        // The report path swaps .eml for .json. Each report on disk must name the same input as
        // its entry in the summary.
        report.replace(report.size() - 4, 4, ".json");
        EXPECT_EQ(nlohmann::json::parse(readFile(dir / report))["input"], messages[i]["input"]);
    }
    // The earlier run's report is left untouched, and no bare m.eml is written.
    EXPECT_EQ(readFile(dir / "out/m.json"), "an earlier run's report");
    EXPECT_FALSE(fs::exists(dir / "out/m.eml"));
}

TEST_F(ScanIo, AMessageWithoutRecipientIsHeldNotPutInTheOutbox) {
    // No To header at all: the message is held with reason "no recipient", and the run exits 1.
    write("nobody.eml", "From: alice@example.org\nSubject: to whom?\n\nx\n");
    CliRun r = runCli(dir, "scan --action virusclean --json nobody.eml");
    EXPECT_EQ(r.status, 1) << r.err;
    auto m = nlohmann::json::parse(r.out)["messages"][0];
    EXPECT_EQ(m["disposition"]["fate"], "held");
    EXPECT_EQ(m["disposition"]["reason"], "no recipient");
    std::string id = m["queue_id"];
    EXPECT_EQ(m["disposition"]["place"], "var/spool/hold/" + id + ".eml");
    // The held copy must be byte-identical to the input.
    EXPECT_EQ(readFile(dir / ("var/spool/hold/" + id + ".eml")), readFile(dir / "nobody.eml"));
    EXPECT_EQ(filesIn("var/spool/outbox", ".eml"), 0u);
}

// Without --from and --to the envelope comes from the header, read as a mail program reads it:
// a quoted local part and a trailing comment name their mailboxes, and a From naming nobody is
// held with that reason instead of going out from the null sender.
TEST_F(ScanIo, AnEnvelopeFromTheHeaderIsReadAsAMailProgramReadsIt) {
    // The To field has a quoted local part containing a space, and an address followed by a
    // comment. Both must be read as recipients.
    write("quoted.eml", "From: Alice <alice@example.org>\nTo: \"a b\"@example.net, c@example.org (Comment)\n"
                        "Subject: two\n\nx\n");
    // "undisclosed:;" is a group with no members, so the From field names nobody.
    write("nobody.eml", "From: undisclosed:;\nTo: bob@example.net\nSubject: from whom?\n\nx\n");
    write("nofrom.eml", "To: bob@example.net\nSubject: from whom?\n\nx\n");
    // The second To address has a local part ending in a dot, which is not a valid address. The
    // first address must not go out alone.
    write("badto.eml", "From: alice@example.org\nTo: bob@example.net, a.@example.net\nSubject: s\n\nx\n");
    CliRun r = runCli(dir, "scan --action virusclean --json quoted.eml nobody.eml nofrom.eml badto.eml");
    // Exit 1 because three of the four messages are held.
    EXPECT_EQ(r.status, 1) << r.err;
    auto messages = nlohmann::json::parse(r.out)["messages"];
    ASSERT_EQ(messages.size(), 4u);

    auto quoted = messages[0];
    EXPECT_EQ(quoted["disposition"]["fate"], "delivered") << quoted["disposition"].dump();
    std::string id = quoted["queue_id"];
    // The delivered message's envelope is a JSON file in the outbox, named by queue id, beside the
    // message.
    auto envelope = nlohmann::json::parse(readFile(dir / ("var/spool/outbox/" + id + ".json")));
    EXPECT_EQ(envelope["sender"], "alice@example.org");
    EXPECT_EQ(envelope["recipients"], nlohmann::json::array({"\"a b\"@example.net", "c@example.org"}));

    auto nobody = messages[1];
    EXPECT_EQ(nobody["disposition"]["fate"], "held");
    EXPECT_EQ(nobody["disposition"]["reason"], "envelope refused: From has no usable address: 'undisclosed:;'");
    EXPECT_EQ(messages[2]["disposition"]["fate"], "held");
    EXPECT_EQ(messages[2]["disposition"]["reason"], "envelope refused: no From field to take the envelope sender from");
    // Not sent to bob alone: a recipient that cannot be read is a reason to hold, not to drop.
    EXPECT_EQ(messages[3]["disposition"]["fate"], "held");
    EXPECT_EQ(messages[3]["disposition"]["reason"],
              "envelope refused: To or Cc holds text that is not an address: 'a.@example.net'");
    // Only quoted.eml reaches the outbox.
    EXPECT_EQ(filesIn("var/spool/outbox", ".eml"), 1u);
}

TEST_F(ScanIo, RepeatableOptionsTakeOneValueAndTheRestAreMessages) {
    write("m2.eml", kMessage);
    // --json after the message arguments is still read as an option, and --action takes only
    // "delete". Both .eml files are therefore messages.
    CliRun r = runCli(dir, "scan --action delete m.eml m2.eml --json");
    ASSERT_EQ(r.status, 0) << r.err;
    auto messages = nlohmann::json::parse(r.out)["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["input"], "m2.eml");
    EXPECT_EQ(messages[1]["disposition"]["fate"], "consumed");
}

// Each line of a message's work, on stderr or in the log file, starts with its queue id, and one
// summary line says what came in and where it went.
TEST_F(ScanIo, LogLinesNameTheirMessageAndOneSummarySaysWhereItWent) {
    write("nobody.eml", "From: carol@example.org\nSubject: none\n\nx\n");
    write("gw.ini", "[gateway]\nlog_level = 3\n");
    write("file.ini", "[gateway]\nlog_level = 3\nlog_file = fa.log\n");
    // place may contain QID, replaced per run. envelope is the summary text between the input and
    // fate fields. inFile reads the log file instead of stderr.
    struct Case {
        const char* args;
        const char* input;
        const char* fate;
        std::string place;  // "QID" stands for the message's queue id
        const char* envelope;
        bool inFile = false;
    } cases[] = {
        {"--config gw.ini --action 'tagsubject:T[t] '", "m.eml", "delivered", "var/spool/outbox/QID.eml",
         " from=<alice@example.org> to=<bob@example.net> message-id=<m1@example.org>"},
        {"--config gw.ini --action 'readdress:blob1;rcpt=x@example.com' --action delete", "m.eml", "consumed",
         "deleted", " from=<alice@example.org> to=<x@example.com> message-id=<m1@example.org>"},
        {"--config gw.ini --action 'tagsubject:T[t] '", "nobody.eml", "held", "var/spool/hold/QID.eml reason=no recipient",
         " from=<carol@example.org> to=<>"},
        {"--config gw.ini --action 'tagsubject:T[t] ' --out out", "m.eml", "written", "out/m.eml",
         " from=<alice@example.org> to=<bob@example.net> message-id=<m1@example.org>"},
        {"--config file.ini --action 'tagsubject:T[t] ' --action delete", "m.eml", "consumed", "deleted",
         " from=<alice@example.org> to=<bob@example.net> message-id=<m1@example.org>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Each case starts with no spool, out directory or log file, so lines from earlier rounds
        // cannot match.
        fs::remove_all(dir / "var");
        fs::remove_all(dir / "out");
        fs::remove(dir / "fa.log");
        CliRun r = runCli(dir, std::string("scan --json ") + c.args + " " + c.input);
        // Parsing without exceptions lets a malformed stdout fail the assertion with both streams
        // shown.
        auto m = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(m.is_discarded()) << r.out << r.err;
        m = m["messages"][0];
        const std::string id = m["queue_id"];
        const std::string log = c.inFile ? readFile(dir / "fa.log") : r.err;

        std::string place = c.place;
        if (place.find("QID") != std::string::npos) place.replace(place.find("QID"), 3, id);
        std::string summary = id + ": input=" + c.input + c.envelope + " fate=" + c.fate + " place=" + place;
        auto found = linesWith(log, summary);
        ASSERT_EQ(found.size(), 1u) << summary << "\n" << log;
        // A held message's summary is logged at level 1, shown as " L1 "; every other fate is
        // logged at level 2.
        EXPECT_NE(found[0].find(std::string(" L") + (std::string(c.fate) == "held" ? "1 " : "2 ")), std::string::npos);

        // Every line captured for the message's report was logged with the id in front.
        ASSERT_FALSE(m["log"].empty()) << "the case must make the library log";
        // Each text captured in the message's report must also appear in the log, right after "
        // <id>: ".
        for (const auto& l : m["log"]) {
            const std::string text = l["text"];
            auto lines = linesWith(log, " " + id + ": " + text);
            EXPECT_FALSE(lines.empty()) << "logged without its queue id: " << text << "\n" << log;
        }
    }
}

TEST_F(ScanIo, DeletionLogLinesSayWhichMessageWent) {
    // The Subject is a MIME encoded word. The deletion log must record it decoded into UTF-8.
    write("d.eml", "From: a@example.org\nTo: b@example.org\nSubject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\n"
                   "Message-ID: <gone@example.org>\n\nx\n");
    CliRun r = runCli(dir, "scan --action delete --json d.eml");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string id = nlohmann::json::parse(r.out)["messages"][0]["queue_id"];
    // One deletion leaves one line in the log, so the whole file parses as a single JSON object.
    auto line = nlohmann::json::parse(readFile(dir / "var/spool/deleted.log"));
    EXPECT_EQ(line["queue_id"], id);
    EXPECT_EQ(line["message_id"], "<gone@example.org>");
    // The literal is split so that the trailing "e" is not read as another hex digit of the \x9F
    // escape.
    EXPECT_EQ(line["subject"], "Gr\xC3\xBC\xC3\x9F" "e");
    EXPECT_EQ(line["input"], "d.eml");
}

TEST_F(ScanIo, ProgressOnlyForAPersonAtATerminal) {
    for (int i = 0; i < 3; ++i) write("p" + std::to_string(i) + ".eml", kMessage);
    CliRun plain = runCli(dir, "scan --action delete p0.eml p1.eml p2.eml");
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Captured by a pipe, stderr is not a terminal, so no rate line may appear.
    EXPECT_EQ(plain.err.find("messages/s"), std::string::npos) << plain.err;

    // script(1) gives the command a terminal; its stderr then carries the progress line.
    fs::remove_all(dir / "var");
    // script -qec runs the command on a pseudo-terminal and discards its typescript to /dev/null.
    // What the command writes to that terminal comes out on script's own stdout, so the progress
    // line is sought in tty.out.
    CliRun tty = clitest::runProgram(dir.string(), {"/usr/bin/script", "-qec",
                                                    "'" FA_CLI_BINARY "' scan --action delete p0.eml p1.eml p2.eml",
                                                    "/dev/null"});
    ASSERT_EQ(tty.status, 0) << tty.err;
    EXPECT_NE(tty.out.find("3/3 messages"), std::string::npos) << tty.out;
}

}  // namespace
