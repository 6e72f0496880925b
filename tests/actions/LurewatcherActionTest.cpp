// Suspicious-part feedback: the version subject from the scanner's key file, one feedback
// message per marked entity holding a copy of it (the scanned message unchanged), lists that are
// unusable, handles that are not the message's, a failed feedback that does not stop the next,
// the From, Date and Message-ID every feedback carries, and no feedback at all without a
// configured mailbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ActLurewatcher.h"
#include "ActionUtils.h"
#include "MimeModel.h"
#include "msgu.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/EntityParts.h"
#include "support/FakeHost.h"
#include "support/LibraryTest.h"

namespace fs = std::filesystem;

namespace {

using parttest::part;
using parttest::withoutCr;
using parttest::entityText;

// The token under which each test leaves its list of marked entities before run; the action reads
// the list from this token.
const ScanToken kTokenMarkedForFeedback = 2;
const char kAddress[] = "samples@feedback.example.net";
// Every version sits under [update]; kFullSubject is what init is expected to build from this
// text, with each version after its own label.
const char kFullKeyFile[] =
    "[update]\n"
    "virus_engine_version = 9.850-1008\n"
    "virus_pattern_version = 17.123.00\n"
    "spyware_pattern_version = 2.135.00\n"
    "lurewatcher_pattern_version = 1.001.00\n"
    "lurewatcher_exception_version = 1.002.00\n";
// The double space after the colon and the missing space before graysig are part of the expected
// text, so comparisons against this string must keep them.
const char kFullSubject[] =
    "KOLM SampleDrop Feedback:  scank: 9.850-1008, sigset$main: 17.123.00,graysig: 2.135.00, ovblack: 1.001.00, "
    "ovwhite: 1.002.00";

// Builds one list entry as the id, a space and the address in lowercase hex with no prefix, e.g.
// id 5 and an entity at 0x7f00a0 give "5 7f00a0"; the tests join entries with ';'.
std::string handleItem(unsigned id, const void* entity) {
    char buf[64];
    snprintf(buf, sizeof buf, "%u %llx", id, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entity)));
    return buf;
}

// Formats an address the way the failure lines print it: "0x", then uppercase hex zero-padded to
// two digits per pointer byte, so 16 digits on a 64-bit build (0x00000000007F00A0); 32 bytes hold
// the 19 characters with room to spare.
std::string handleText(const void* entity) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%0*llX", static_cast<int>(sizeof(void*) * 2),
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entity)));
    return buf;
}

// Keeps each message handed to sendDirect as bytes with its envelope, and answers each call as
// scripted (calls past the script succeed); an envelope the host would refuse is refused first.
class FeedbackAdapter : public fakes::RecordingAdapter {
public:
    // One accepted call: the serialised message plus the envelope sender and recipients taken from
    // its session info.
    struct Sent {
        std::string bytes;
        std::string sender;
        std::vector<std::string> recipients;
    };
    // Entry n answers the n-th recorded send, because the index is sent.size() before the push;
    // refused envelopes return earlier and so take no entry.
    std::vector<std::pair<int, unsigned>> script;  // result, error code
    std::vector<Sent> sent;

    int sendDirect(unsigned* err, OvMsgMailMessage* m) override {
        // A reason from the base class's envelopeRefusal means the call is refused through refuse,
        // and nothing is recorded.
        std::string why = envelopeRefusal(m);
        if (!why.empty()) return refuse(err, why);
        Sent s;
        EXPECT_EQ(OvMsg_WriteMailMessage(m, s.bytes), 0);
        OvMsgMailAddress* from = m->sessionInfo() ? m->sessionInfo()->senderAddress() : nullptr;
        // "(none)" stands for no session info or no address; an address that is present but empty
        // stays "", which is how the tests see the null reverse path.
        s.sender = from && from->address() ? from->address() : "(none)";
        if (m->sessionInfo()) s.recipients = m->sessionInfo()->recipients();
        std::pair<int, unsigned> answer = sent.size() < script.size() ? script[sent.size()] : std::make_pair(0, 0u);
        sent.push_back(std::move(s));
        *err = answer.second;
        return answer.first;
    }
};

// Each test gets a fresh home under the temp directory, named by pid and test name so concurrent
// runs do not collide, and a freshly parsed fixture message.
class Lurewatcher : public fakes::LibraryTest {
protected:
    void SetUp() override {
        fakes::LibraryTest::SetUp();
        home = fs::temp_directory_path() / ("fa-lw-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left by an earlier run of the same test before the config directory is
        // made.
        fs::remove_all(home);
        fs::create_directories(home / "config");
        msg = mimetest::parse(mimetest::fixture("mixed-attachments.eml"));
    }
    void TearDown() override {
        // ActLurewatcher holds its mailbox and subject in static state set by setFeedbackAddress
        // and init; reset clears that state so the next test starts without it.
        ActLurewatcher::reset();
        fs::remove_all(home);
        fakes::LibraryTest::TearDown();
    }
    // init reads this path under kolm_home; the tests rewrite or delete it to steer what the
    // subject becomes.
    void writeKeyFile(const std::string& text) { std::ofstream(home / "config/scanner.info") << text; }
    // Starts the action as the host does: mailbox first, then init with both required settings.
    void start(const std::string& address = kAddress) {
        writeKeyFile(kFullKeyFile);
        ActLurewatcher::setFeedbackAddress(address);
        settings.set("general", "queue_notify", "var/notify");
        settings.set("general", "kolm_home", home.string());
        ASSERT_TRUE(ActLurewatcher::init(settings, log));
        // Drops init's own lines, so failureLines and exact log checks see only what run logs.
        log.lines.clear();
    }
    // A new action object for each run; consumed is passed through so tests can check that the
    // action leaves it as it was.
    bool run(bool& consumed) {
        ActLurewatcher action;
        return action.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named);
    }
    bool run() {
        bool consumed = false;
        return run(consumed);
    }
    // Lines at levels 1 and 2 together; a fully successful run is expected to log none at either
    // level.
    size_t failureLines() const { return log.count(1) + log.count(2); }

    fs::path home;
    mimetest::MessagePtr msg;
    FeedbackAdapter adapter;
    KOLM::TokenMap<ScanToken> tokens;
    NamedObjMgrForScanner named;
};

TEST_F(Lurewatcher, InitLoadsTheVersionSubjectFromTheKeyFile) {
    const std::string unreadTail =
        ": lurewatcher feedback subjects will lack the engine and pattern versions";
    const std::string keyFilePath = home.string() + "/config/scanner.info";
    struct Case {
        const char* name;
        // With no key file on disk, init still succeeds but the subject stays empty.
        const char* keyFile;  // null: none on disk
        bool queueNotify, kolmHome;
        bool result;
        std::string subject;
        // An empty value also means no line may contain "load pattern info" at any level.
        std::string line;  // the level-2 line about the key file; empty: none
    } cases[] = {
        {"all five versions", kFullKeyFile, true, true, true, kFullSubject,
         std::string("load pattern info success:") + kFullSubject},
        {"no spyware version",
         "[update]\nvirus_engine_version = 9.850\nvirus_pattern_version = 17.1\nlurewatcher_pattern_version = 1.1\n"
         "lurewatcher_exception_version = 1.2\n",
         true, true, true,
         "KOLM SampleDrop Feedback:  scank: 9.850, sigset$main: 17.1,graysig: , ovblack: 1.1, ovwhite: 1.2",
         "load pattern info success:KOLM SampleDrop Feedback:  scank: 9.850, sigset$main: 17.1,graysig: , "
         "ovblack: 1.1, ovwhite: 1.2"},
        {"versions in another section", "[other]\nvirus_engine_version = 9\n", true, true, true,
         "KOLM SampleDrop Feedback:  scank: , sigset$main: ,graysig: , ovblack: , ovwhite: ",
         "load pattern info success:KOLM SampleDrop Feedback:  scank: , sigset$main: ,graysig: , ovblack: , "
         "ovwhite: "},
        {"no key file", nullptr, true, true, true, "",
         "scanner version file " + keyFilePath + " not read (No such file or directory)" + unreadTail},
        {"not a key file", "no key=value lines\n[", true, true, true, "",
         "scanner version file " + keyFilePath + " not read (not a key file)" + unreadTail},
        {"no queue_notify", kFullKeyFile, false, true, false, "", ""},
        {"no kolm_home", kFullKeyFile, true, false, false, "", ""},
    };
    // Each case resets the static state and rewrites the key file and settings, so one case's
    // subject or settings cannot leak into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActLurewatcher::reset();
        fs::remove(home / "config/scanner.info");
        if (c.keyFile) writeKeyFile(c.keyFile);
        settings.values.clear();
        // An empty queue_notify still counts as set: the "no queue_notify" case, where the key is
        // absent, is the one where init returns false.
        if (c.queueNotify) settings.set("general", "queue_notify", "");
        if (c.kolmHome) settings.set("general", "kolm_home", home.string());
        log.lines.clear();
        EXPECT_EQ(ActLurewatcher::init(settings, log), c.result);
        EXPECT_EQ(ActLurewatcher::feedbackSubject(), c.subject);
        if (c.line.empty()) {
            EXPECT_FALSE(log.containsText("load pattern info"));
        } else {
            EXPECT_TRUE(log.contains(2, c.line)) << c.line;
        }
    }
}

// Every start (and every re-read of the settings) runs init: a missing key file is one line,
// with the path as opened, not one per init and not the old text.
TEST_F(Lurewatcher, AMissingKeyFileIsSaidOnceWithItsPath) {
    ActLurewatcher::reset();
    fs::remove(home / "config/scanner.info");
    settings.set("general", "queue_notify", "");
    settings.set("general", "kolm_home", home.string());
    auto linesAboutKeyFile = [&] {
        size_t n = 0;
        // Counts lines, not occurrences, that mention the key file.
        for (const auto& l : log.lines) n += l.second.find("scanner version file") != std::string::npos;
        return n;
    };
    log.lines.clear();
    ASSERT_TRUE(ActLurewatcher::init(settings, log));
    // The second init with the file still missing must not add a second line.
    ASSERT_TRUE(ActLurewatcher::init(settings, log));
    EXPECT_EQ(linesAboutKeyFile(), 1u);
    EXPECT_TRUE(log.contains(2, "scanner version file " + home.string() +
                                    "/config/scanner.info not read (No such file or directory): lurewatcher "
                                    "feedback subjects will lack the engine and pattern versions"));
    EXPECT_FALSE(log.containsText("load pattern info failed"));
    // The path is expected with forward slashes, as it was opened.
    EXPECT_FALSE(log.containsText("\\"));

    // Once the file is back, a later loss is news again.
    writeKeyFile(kFullKeyFile);
    ASSERT_TRUE(ActLurewatcher::init(settings, log));
    EXPECT_EQ(ActLurewatcher::feedbackSubject(), kFullSubject);
    fs::remove(home / "config/scanner.info");
    // The file was loaded once in between, so losing it again is reported again, giving a second
    // line.
    ASSERT_TRUE(ActLurewatcher::init(settings, log));
    EXPECT_EQ(linesAboutKeyFile(), 2u);
}

TEST_F(Lurewatcher, InitSaysWhenNoMailboxIsSet) {
    // The empty mailbox comes first and kAddress second; the level-2 line must appear only for the
    // empty one.
    for (const std::string address : {"", kAddress}) {
        SCOPED_TRACE(address);
        ActLurewatcher::setFeedbackAddress(address);
        log.lines.clear();
        // Only the log is checked here; init's result is ignored.
        ActLurewatcher::init(settings, log);
        EXPECT_EQ(log.contains(2, "No feedback address is set (feedback_address): marked MIME Entities are not "
                                  "sent to lurewatcher."),
                  address.empty());
    }
}

// mixed-attachments.eml: 1 multipart/alternative (1.1 text, 1.2 html), 2 a PDF, 3 a named text
// attachment, 4 an inline PNG with a file name.
TEST_F(Lurewatcher, EachMarkedEntityGoesInItsOwnFeedbackMessageAsACopy) {
    start();
    // The marks are out of document order on purpose: feedbacks are expected in list order, so
    // sent[i] matches marks[i].
    const std::vector<std::string> marks = {"2", "4", "1"};
    std::string list;
    for (size_t i = 0; i < marks.size(); ++i)
        list += (i ? ";" : "") + handleItem(static_cast<unsigned>(i + 5), part(msg.get(), marks[i]));
    tokens.AddReplaceToken(kTokenMarkedForFeedback, list.c_str());
    // Serialised before the runs, so both passes can show the scanned message unchanged.
    const std::string before = mimetest::write(msg.get());
    // Handles above 32 bits: a list read at 32 bits would lose every one of them.
    if (sizeof(void*) == 8) {
        ASSERT_GT(reinterpret_cast<uintptr_t>(part(msg.get(), "2")), 0xFFFFFFFFu);
    }

    // Both values of consumed: the action returns true and hands the flag back exactly as it
    // received it.
    for (bool consumed : {false, true}) {
        SCOPED_TRACE(consumed);
        adapter.sent.clear();
        bool flag = consumed;
        EXPECT_TRUE(run(flag));
        EXPECT_EQ(flag, consumed);
        EXPECT_EQ(failureLines(), 0u);
        ASSERT_EQ(adapter.sent.size(), marks.size());
        for (size_t i = 0; i < marks.size(); ++i) {
            SCOPED_TRACE(marks[i]);
            const FeedbackAdapter::Sent& s = adapter.sent[i];
            // The test adapter records an empty string only when the session info has a sender
            // address that is empty.
            EXPECT_EQ(s.sender, "");  // the null reverse path
            EXPECT_EQ(s.recipients, std::vector<std::string>{kAddress});
            mimetest::MessagePtr fb = mimetest::parse(s.bytes);
            OvMsgEntity* root = fb->rootEntity();
            EXPECT_EQ(mimetest::headerValue(root, "Subject"), kFullSubject);
            EXPECT_EQ(mimetest::headerValue(root, "TO"), kAddress);
            EXPECT_EQ(mimetest::headerValue(root, "Content-Transfer-Encoding"), "7bit");
            // The one child is the marked entity, header and content.
            std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(fb.get());
            ASSERT_FALSE(parts.empty());
            // Part "1" is the one child of the root, and every other part lies under "1.", so the
            // feedback holds nothing but the marked entity.
            EXPECT_EQ(parts[0].path, "1");
            for (size_t k = 1; k < parts.size(); ++k) EXPECT_EQ(parts[k].path.rfind("1.", 0), 0u) << parts[k].path;
            // Compares the headers and content of the copy with the original entity.
            EXPECT_EQ(entityText(parts[0].entity), entityText(part(msg.get(), marks[i])));
        }
        // The scanned message is only read.
        EXPECT_EQ(mimetest::write(msg.get()), before);
        // Each marked entity is still in the scanned message after sending.
        for (const auto& m : marks) EXPECT_TRUE(msgu::existEntity(msg.get(), part(msg.get(), m)));
    }
}

TEST_F(Lurewatcher, AnUnusableListSendsNothing) {
    start();
    const std::string pdf = handleItem(5, part(msg.get(), "2"));
    const std::string png = handleItem(6, part(msg.get(), "4"));
    struct Case {
        const char* name;
        // list acts as a flag when text is set: text is used if it is non-empty, and the "empty"
        // case passes its own empty string.
        const char* list;  // null: no token
        std::string text;
    } cases[] = {
        {"no token", nullptr, ""},
        {"empty", "", ""},
        {"last entry followed by ;", "x", pdf + ";" + png + ";"},
        {"empty entry", "x", pdf + ";;" + png},
        {"address 0", "x", pdf + ";7 0"},
        {"no address", "x", pdf + ";7"},
        {"not numbers", "x", "a b;" + png},
        {"entry of 64 characters", "x", pdf + ";7" + std::string(63 - png.substr(2).size(), ' ') + png.substr(2)},
        {"address wider than a pointer", "x", pdf + ";7 1" + std::string(sizeof(void*) * 2, '0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The token is removed first, so a case without a list really has none.
        tokens.RemoveToken(kTokenMarkedForFeedback);
        if (c.list) tokens.AddReplaceToken(kTokenMarkedForFeedback, c.text.empty() ? c.list : c.text.c_str());
        log.lines.clear();
        EXPECT_TRUE(run());
        EXPECT_TRUE(adapter.sent.empty());
        // Exactly one line and no sends: even the valid pdf entry is dropped when the list is
        // unusable, and no failure line is logged.
        EXPECT_EQ(log.lines,
                  (std::vector<std::pair<int, std::string>>{{2, "No marked MIME Entities for lurewatcher."}}));
    }
}

TEST_F(Lurewatcher, HandlesThatAreNotTheMessagesArePassedOverSilently) {
    start();
    mimetest::MessagePtr other = mimetest::parse(mimetest::fixture("mixed-attachments.eml"));
    int local = 0;
    // Among a part of another message, a stack variable, part 3 of msg and a small prefixed
    // address, only part 3 belongs to the scanned message.
    const std::string list = handleItem(1, part(other.get(), "2")) + ";" + handleItem(2, &local) + ";" +
                             handleItem(3, part(msg.get(), "3")) + ";4 0x10";
    tokens.AddReplaceToken(kTokenMarkedForFeedback, list.c_str());
    EXPECT_TRUE(run());
    ASSERT_EQ(adapter.sent.size(), 1u);
    // Part 3 is the named text attachment, recognised by its Content-Type with the encoded file
    // name.
    EXPECT_NE(adapter.sent[0].bytes.find("Content-Type: text/plain; name*=utf-8''%E6%97%A5%E6%9C%AC.txt"),
              std::string::npos);
    // Entries for foreign handles produce neither a send nor a failure line.
    EXPECT_EQ(failureLines(), 0u);
}

TEST_F(Lurewatcher, AFailedFeedbackIsReportedAndTheNextIsStillSent) {
    OvMsgEntity* pdf = part(msg.get(), "2");
    OvMsgEntity* png = part(msg.get(), "4");
    const std::string list = handleItem(5, pdf) + ";" + handleItem(6, png);
    // The level-2 line gives the entity as handleText prints it and the id taken from its list
    // entry.
    const std::string pdfFailed = "Failed to lurewatcher the MIME Entity (" + handleText(pdf) + ", id=5).";
    const std::string pngFailed = "Failed to lurewatcher the MIME Entity (" + handleText(png) + ", id=6).";
    struct Case {
        const char* name;
        std::string address;
        std::vector<std::pair<int, unsigned>> script;
        size_t sends;
        std::vector<std::string> l2;
        std::string l1;
    } cases[] = {
        {"the adapter refuses the first", kAddress, {{1, 1004}}, 2, {pdfFailed},
         "Failed to send the lurewatcher feedback message. err=0x000003EC(1004)"},
        {"the adapter reports only an error code", kAddress, {{0, 1003}}, 2, {pdfFailed},
         "Failed to send the lurewatcher feedback message. err=0x000003EB(1003)"},
        {"the second fails", kAddress, {{0, 0}, {1, 1006}}, 2, {pngFailed},
         "Failed to send the lurewatcher feedback message. err=0x000003EE(1006)"},
        {"a mailbox that cannot be a recipient", "a@example.net\r\nRCPT TO:<eve@example.org>", {}, 0,
         {pdfFailed, pngFailed}, "Failed to set recipient address(es) into notification message, length 40 byte(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reset and start for each case, because the mailbox differs from case to case.
        ActLurewatcher::reset();
        start(c.address);
        tokens.AddReplaceToken(kTokenMarkedForFeedback, list.c_str());
        adapter.sent.clear();
        adapter.script = c.script;
        const std::string before = mimetest::write(msg.get());
        bool consumed = false;
        // Any failed entity makes the run return false, while consumed stays false.
        EXPECT_FALSE(run(consumed));
        EXPECT_FALSE(consumed);
        // Sends that the script marks as failed are still recorded, so this counts both successful
        // and failed sends.
        EXPECT_EQ(adapter.sent.size(), c.sends);
        std::vector<std::string> l2;
        for (const auto& l : log.lines)
            if (l.first == 2) l2.push_back(l.second);
        // The level-2 lines must be the failure lines and nothing else, in order.
        EXPECT_EQ(l2, c.l2);
        EXPECT_TRUE(log.contains(1, c.l1)) << c.l1;
        EXPECT_EQ(mimetest::write(msg.get()), before);
    }
}

// Feedback is mail like any other: it names its author (the notification sender, else the
// postmaster of this host), its date and an id of its own.
TEST_F(Lurewatcher, FeedbackCarriesFromDateAndMessageId) {
    char name[256] = {0};
    // One byte is held back and the buffer is zeroed, so the name stays terminated even if
    // gethostname truncates it.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string host = name;
    const std::string postmaster = "postmaster@" + host;
    // The host name and a final "." are appended when the line is checked.
    const char* kUnusable = "MailFrom is not one usable address: lurewatcher feedback is sent from postmaster@";
    struct Case {
        const char* name;
        const char* mailFrom;  // null: not set
        std::string from;
        bool unusableLine;
    } cases[] = {
        {"not set", nullptr, postmaster, false},
        {"set empty", "", postmaster, false},
        {"an address", "gw@example.net", "gw@example.net", false},
        {"a name and an address", "Mail Gateway <gw@example.net>", "Mail Gateway <gw@example.net>", false},
        {"a name that would need encoding", "Passerelle \xC3\xA9 <gw@example.net>", "gw@example.net", false},
        {"a group of one", "Gateway: gw@example.net;", "gw@example.net", false},
        {"no address", "Mail Gateway", postmaster, true},
        {"two addresses", "a@example.net, b@example.net", postmaster, true},
    };
    // A date of the form "Mon, 01 Jan 2024 00:00:00 +0000" with a numeric zone.
    const std::regex date("[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [-+][0-9]{4}");
    // 36 lowercase hex digits and dashes, then "@" and the host; the dots in the host are escaped
    // so they match only a literal dot.
    const std::regex id("<[0-9a-f-]{36}@" + std::regex_replace(host, std::regex("[.]"), "[.]") + ">");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActLurewatcher::reset();
        // Erased first so the previous case's MailFrom does not carry over into a "not set" case.
        settings.values.erase({"General-Notification", "MailFrom"});
        if (c.mailFrom) settings.set("General-Notification", "MailFrom", c.mailFrom);
        // start is spelled out here because start clears the log, and init's line about MailFrom
        // has to be checked.
        writeKeyFile(kFullKeyFile);
        ActLurewatcher::setFeedbackAddress(kAddress);
        settings.set("general", "queue_notify", "var/notify");
        settings.set("general", "kolm_home", home.string());
        log.lines.clear();
        ASSERT_TRUE(ActLurewatcher::init(settings, log));
        EXPECT_EQ(log.contains(2, kUnusable + host + "."), c.unusableLine);
        const std::string list = handleItem(5, part(msg.get(), "2")) + ";" + handleItem(6, part(msg.get(), "4"));
        tokens.AddReplaceToken(kTokenMarkedForFeedback, list.c_str());
        adapter.sent.clear();
        EXPECT_TRUE(run());
        ASSERT_EQ(adapter.sent.size(), 2u);
        std::vector<std::string> ids;
        for (const auto& s : adapter.sent) {
            mimetest::MessagePtr fb = mimetest::parse(s.bytes);
            OvMsgEntity* root = fb->rootEntity();
            EXPECT_EQ(mimetest::headerValue(root, "From"), c.from);
            EXPECT_TRUE(std::regex_match(mimetest::headerValue(root, "Date"), date)) << s.bytes;
            ids.push_back(mimetest::headerValue(root, "Message-ID"));
            EXPECT_TRUE(std::regex_match(ids.back(), id)) << ids.back();
            // A MailFrom setting changes the From header but not the envelope sender.
            EXPECT_EQ(s.sender, "");  // still the null reverse path
        }
        // Two feedbacks from one run must not share a Message-ID.
        EXPECT_NE(ids[0], ids[1]);
    }
}

TEST_F(Lurewatcher, WithoutAMailboxNothingIsSent) {
    // With an empty mailbox the run still succeeds, and it neither sends anything nor logs a
    // failure.
    start("");
    tokens.AddReplaceToken(kTokenMarkedForFeedback, handleItem(5, part(msg.get(), "2")).c_str());
    EXPECT_TRUE(run());
    EXPECT_TRUE(adapter.sent.empty());
    EXPECT_EQ(failureLines(), 0u);
}

}  // namespace
