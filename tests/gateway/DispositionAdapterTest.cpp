// The spool adapter's side of quarantine, postpone and handoff: it stores a quarantined message
// at exactly the path the tokens report, gives a postponed one its release time, and refuses
// with its own error code, keeping nothing half done, what it cannot honour.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ActQuarantine.h"
#include "QueueStore.h"
#include "SpoolAdapter.h"
#include "SpoolTransaction.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/FakeHost.h"
#include "support/StatusCheck.h"

namespace fs = std::filesystem;

namespace {

// Builds a time_t for a local wall-clock time, turning the year and month into tm's
// years-since-1900 and zero-based month. tm_isdst = -1 lets mktime decide whether daylight time
// applies, so the expected instants stay right on either side of a clock change.
time_t localAt(int year, int month, int day, int hour, int minute, int second = 0) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Formats an instant as ISO-8601 UTC to the second, the form of the sidecar's release_time.
// gmtime_r fills a local tm instead of sharing gmtime's static one, and the 20-character result
// fits the 32-byte buffer.
std::string isoUtc(time_t when) {
    struct tm utc;
    gmtime_r(&when, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// postponeRelease(now, hour, minute, untilHour, untilMinute) returns now when now lies inside the
// window, the window's start later today if it has not opened yet, or tomorrow's start if it has
// closed. It returns -1 for an out-of-range or inverted window. At 10:00 the window 14:30-23:59
// yields 14:30 today, while 06:00-09:00 has already closed and yields 06:00 on the 16th.
TEST(PostponeRelease, TheWindowOpensAtItsStartOrAtOnce) {
    // A fixed local 10:00 makes every expected value independent of when the test runs.
    const time_t now = localAt(2026, 6, 15, 10, 0, 0);
    struct Case {
        const char* name;
        unsigned hour, minute, untilHour, untilMinute;
        time_t expected;
    } cases[] = {
        {"later today", 14, 30, 23, 59, localAt(2026, 6, 15, 14, 30)},
        {"start passed: at once", 8, 0, 23, 59, now},
        {"starts this minute", 10, 0, 23, 59, now},
        {"midnight start", 0, 0, 23, 59, now},
        {"window closed today: tomorrow", 6, 0, 9, 0, localAt(2026, 6, 16, 6, 0)},
        {"hour 44 (300 cut to a byte)", 44, 0, 23, 59, -1},
        {"hour 24", 24, 0, 23, 59, -1},
        {"minute 60", 8, 60, 23, 59, -1},
        {"end before start", 12, 0, 11, 59, -1},
        {"end past a day", 8, 0, 24, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gw::postponeRelease(now, c.hour, c.minute, c.untilHour, c.untilMinute), c.expected);
    }
    // The last second of the day still falls in a window that ends at 23:59.
    const time_t late = localAt(2026, 6, 15, 23, 59, 59);
    // A window ending at 23:59 takes in that whole minute, so 23:59:59 is still inside it and the
    // release is immediate.
    EXPECT_EQ(gw::postponeRelease(late, 8, 0, 23, 59), late);
}

// Each test gets its own directory, named by pid and test name, holding the spool and quarantine
// roots and a parsed message. Token 4 is set to "12", the value the quarantine sidecar later
// reports as rule_id.
class DispositionAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("fa-dispo-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        config.spool = (dir / "spool").string();
        config.quarantine = (dir / "quarantine").string();
        msg = mimetest::parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nbody\r\n");
        ASSERT_TRUE(msg);
        tokens.AddReplaceToken(4, "12");
    }
    void TearDown() override { fs::remove_all(dir); }

    // Commits the transaction with a record marking the message consumed, then reads the JSON
    // sidecar stored beside the copy under the same name with a .json extension. Parsing with
    // exceptions off yields a discarded value, so a missing or broken sidecar fails the field
    // checks instead of throwing.
    nlohmann::json commitAndReadSidecar(gw::SpoolTransaction& tx, const std::string& path) {
        EXPECT_TRUE(spooltest::isOk(tx.commit({"digest", msg->queueId(), "in.eml", "consumed", {}})));
        std::stringstream s;
        s << std::ifstream(fs::path(path).replace_extension(".json")).rdbuf();
        return nlohmann::json::parse(s.str(), nullptr, false);
    }

    fs::path dir;
    gw::SpoolConfig config;
    mimetest::MessagePtr msg;
    KOLM::TokenMap<ScanToken> tokens;
};

TEST_F(DispositionAdapter, QuarantineWritesWhereTheTokenPointsOrNothing) {
    fakes::CaptureLog log;
    fakes::MapSettings settings;
    settings.set("general", "queue_quarantine", config.quarantine);
    // ActQuarantine is pointed at the same root, so _genQuarantinePath reports the path the
    // adapter must match. init is called on the class, which is why the test resets the setting to
    // empty at its end.
    ActQuarantine::init(settings, log);
    std::string reported;
    ActQuarantine::_genQuarantinePath(reported, msg.get());

    gw::SpoolTransaction tx(config.doneLog());
    gw::SpoolAdapter adapter(config, tokens, tx);
    unsigned error = 0;
    char name[256] = {0};
    EXPECT_EQ(adapter.quarantineMessage(&error, msg.get(), "", config.quarantine.c_str(), name), 0);
    EXPECT_EQ(error, 0u);
    // The adapter's recorded path must equal the reported one exactly; anything else would leave
    // the copy where the tokens do not say.
    EXPECT_EQ(adapter.calls().back().args.at("path"), reported);
    auto sidecar = commitAndReadSidecar(tx, reported);
    EXPECT_TRUE(fs::exists(reported));
    EXPECT_EQ(sidecar["rule_id"], "12");

    // A directory so long that the reported path would be cut: refused, nothing staged.
    const std::string longDir = (dir / std::string(500, 'q')).string();
    gw::SpoolTransaction tx2(config.doneLog());
    gw::SpoolAdapter adapter2(config, tokens, tx2);
    EXPECT_NE(adapter2.quarantineMessage(&error, msg.get(), "", longDir.c_str(), name), 0);
    EXPECT_EQ(error, static_cast<unsigned>(gw::SPOOL_PATH_TOO_LONG));
    // An empty transaction shows the refusal staged nothing, not even a partial copy.
    EXPECT_TRUE(tx2.empty());

    fakes::MapSettings reset;
    reset.set("general", "queue_quarantine", "");
    ActQuarantine::init(reset, log);
}

TEST_F(DispositionAdapter, PostponeRecordsTheReleaseTimeAndRefusesNoTimeOfDay) {
    gw::SpoolTransaction tx(config.doneLog());
    gw::SpoolAdapter adapter(config, tokens, tx);
    unsigned error = 0;
    const time_t before = time(nullptr);
    // The window 00:00-23:59 is open at every time of day, so the release time should be the
    // moment of the call.
    EXPECT_EQ(adapter.postponeMessage(&error, msg.get(), 0, 0, 23, 59), 0);
    const time_t after = time(nullptr);
    EXPECT_EQ(error, 0u);
    const std::string path = config.spool + "/deferred/" + msg->queueId() + ".eml";
    EXPECT_EQ(adapter.calls().back().args.at("path"), path);
    auto sidecar = commitAndReadSidecar(tx, path);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(sidecar["release_window"], "00:00-23:59");
    // Midnight has passed: the window is open, so the message may go at once.
    const std::string release = sidecar["release_time"].get<std::string>();
    // Taking the time before and after the call means a second boundary crossed during the call
    // still matches one of the two.
    EXPECT_TRUE(release == isoUtc(before) || release == isoUtc(after)) << release;

    // The fields are unsigned char, so 255:255 is the largest value a byte allows. Each pair
    // breaks the range 0-23 for hours or 0-59 for minutes.
    struct Case {
        unsigned char hour, minute;
    } refused[] = {{44, 0}, {24, 0}, {8, 60}, {255, 255}};
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
        // A separate transaction per refusal lets empty() vouch for that one call alone.
        gw::SpoolTransaction none(config.doneLog());
        gw::SpoolAdapter refusing(config, tokens, none);
        error = 0;
        EXPECT_NE(refusing.postponeMessage(&error, msg.get(), c.hour, c.minute, 23, 59), 0);
        EXPECT_EQ(error, static_cast<unsigned>(gw::SPOOL_BAD_TIME));
        EXPECT_TRUE(none.empty());
    }
}

// Every destination here fails before any SMTP exchange. A port of 0 or above 65535, or an address
// containing a space, gives SPOOL_BAD_DESTINATION. A name under the reserved .invalid domain
// cannot resolve and gives SPOOL_UNRESOLVED. Each reason is checked only as a prefix.
TEST_F(DispositionAdapter, HandoffRefusesADestinationItCannotReachBeforeSmtp) {
    struct Case {
        const char* address;
        unsigned port;
        unsigned error;
        const char* reason;
    } cases[] = {
        {"127.0.0.1", 0, gw::SPOOL_BAD_DESTINATION, "not a host and port"},
        {"127.0.0.1", 65536, gw::SPOOL_BAD_DESTINATION, "not a host and port"},
        {"127.0.0.1", 70000, gw::SPOOL_BAD_DESTINATION, "not a host and port"},
        {"mail example", 25, gw::SPOOL_BAD_DESTINATION, "not a host and port"},
        {"no-such-host.invalid", 25, gw::SPOOL_UNRESOLVED, "cannot resolve 'no-such-host.invalid'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        gw::SpoolTransaction tx(config.doneLog());
        gw::SpoolAdapter adapter(config, tokens, tx);
        unsigned error = 0;
        EXPECT_NE(adapter.handOff(&error, msg.get(), c.address, c.port), 0);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(adapter.calls().back().reason.rfind(c.reason, 0), 0u) << adapter.calls().back().reason;
        EXPECT_TRUE(tx.empty());
    }
}

}  // namespace

namespace {

// A message sent "to be scanned" whose rules fail is kept in hold, not sent and not dropped; one
// whose rules pass goes out, and the call says where.
TEST_F(DispositionAdapter, SendScannedHoldsWhatItsRulesFail) {
    // The body runs once with the rescan passing and once with it failing. The spool is wiped each
    // time, so the exists check sees only that round's file.
    for (bool rulesPass : {true, false}) {
        SCOPED_TRACE(rulesPass ? "rules pass" : "rules fail");
        fs::remove_all(config.spool);
        gw::SpoolTransaction tx(config.doneLog());
        gw::SpoolAdapter adapter(config, tokens, tx);
        int rescans = 0;
        // The callback stands in for rescanning the message: it counts the calls and returns the
        // outcome chosen for the round.
        adapter.setRescan([&](OvMsgMailMessage*, std::string&) {
            ++rescans;
            return rulesPass;
        });
        unsigned error = 0;
        adapter.sendScanned(&error, msg.get(), 1);
        EXPECT_EQ(rescans, 1);
        const gw::AdapterCallRecord& call = adapter.calls().back();
        EXPECT_EQ(call.envelope.sender, "alice@example.org");  // the envelope, not the header
        EXPECT_EQ(call.envelope.recipients, (std::vector<std::string>{"bob@example.com"}));
        // A pass puts the message in outbox/<queueId>.eml, and the call's destination is that
        // path. A failure puts it in hold/<queueId>.eml with destination "hold" and error
        // SPOOL_RESCAN_FAILED. The commit runs in both rounds, so the held copy also reaches disk.
        std::string where = config.spool + (rulesPass ? "/outbox/" : "/hold/") + msg->queueId() + ".eml";
        EXPECT_EQ(error, rulesPass ? 0u : static_cast<unsigned>(gw::SPOOL_RESCAN_FAILED));
        EXPECT_EQ(call.destination, rulesPass ? where : "hold");
        ASSERT_TRUE(spooltest::isOk(tx.commit({"digest", msg->queueId(), "in.eml", "delivered", {}})));
        EXPECT_TRUE(fs::exists(where));
    }
}

// An archive area's folder is one name inside the archive: never hidden, never shared by two
// areas, and a plain name is the folder it always was. Folders an earlier version named are
// still read.
TEST_F(DispositionAdapter, EachArchiveAreaHasAFolderOfItsOwnInsideTheArchive) {
    config.archive = (dir / "archive").string();
    // The areas include pairs that swapping slashes, dots or spaces for underscores would merge,
    // such as "../../evil/Arch" and ".._.._evil_Arch" or "a b" and "a_b". They also include hidden
    // and empty names, non-ASCII names, and two 240-byte names sharing a prefix. Each must get its
    // own non-hidden folder of at most 255 bytes directly under the archive root.
    const std::vector<std::string> areas = {"Records_2026", "Records.2026", "../../evil/Arch", ".._.._evil_Arch",
                                            "\xe6\xb3\x95\xe5\x8b\x99" /* 法務 */, "\xe7\x9b\xa3\xe6\x9f\xbb" /* 監査 */,
                                            "______", ".hidden", "..", "", "_", "a b", "a_b",
                                            std::string(240, 'x'), std::string(240, 'x') + "y"};
    std::map<std::string, std::string> folderOf;  // area -> folder
    std::set<std::string> folders;
    for (const auto& area : areas) {
        SCOPED_TRACE("area '" + area + "'");
        mimetest::MessagePtr m = mimetest::parse("From: a@example.org\r\nSubject: x\r\n\r\nbody\r\n");
        gw::SpoolTransaction tx(config.doneLog());
        gw::SpoolAdapter adapter(config, tokens, tx);
        unsigned error = 0;
        char name[256] = {0};
        // At most 255 bytes are copied, so the zeroed buffer always keeps a terminating zero. The
        // 241-byte area still fits whole.
        std::memcpy(name, area.data(), std::min<size_t>(area.size(), 255));
        ASSERT_EQ(adapter.archiveMessage(&error, m.get(), "", config.archive.c_str(), name), 0)
            << adapter.calls().back().reason;
        ASSERT_TRUE(spooltest::isOk(tx.commit({"digest", m->queueId(), "in.eml", "delivered", {}})));
        const fs::path written = adapter.calls().back().args.at("path");
        EXPECT_TRUE(fs::exists(written));
        // The file's grandparent is the archive root, so it sits exactly one folder deep: no area
        // escapes the archive or nests inside another.
        EXPECT_EQ(written.parent_path().parent_path(), fs::path(config.archive));
        const std::string folder = written.parent_path().filename().string();
        EXPECT_NE(folder[0], '.');
        EXPECT_LE(folder.size(), 255u);
        // insert returns false in .second when another area has already produced this folder name.
        EXPECT_TRUE(folders.insert(folder).second) << "folder '" << folder << "' is shared";
        folderOf[area] = folder;
    }
    // Plain names keep their folder unchanged, including one whose only unusual character is a
    // dot.
    EXPECT_EQ(folderOf["Records_2026"], "Records_2026");
    EXPECT_EQ(folderOf["Records.2026"], "Records.2026");

    // A message an earlier version left in a hidden or shared folder is listed all the same.
    const std::string oldId = "3f2a9c1e-0b4d-4e6f-8a7b-1c2d3e4f5a6b";
    // Two folders in the layout of the older naming, one starting with dots and one made of
    // underscores. Each holds the same queue id with a format 1 sidecar whose area is the folder's
    // own name.
    for (const std::string old : {".._.._evil_Arch_old", "______old"}) {
        fs::create_directories(dir / "archive" / old);
        std::ofstream(dir / "archive" / old / (oldId + ".eml")) << "Subject: old\r\n\r\nold\r\n";
        std::ofstream(dir / "archive" / old / (oldId + ".json"))
            << R"({"format":1,"queue_id":")" << oldId << R"(","sender":"","recipients":[],"rule_id":"",)"
            << R"("time":"2026-01-01T00:00:00Z","area":")" << old << R"(","area_id":"","aging_days":""})";
    }
    // The listing must show each area once per stored message: every new area, the empty one
    // included, plus both old folders. A multiset compares those counts.
    gw::QueueListing listing = gw::listQueues(config, {gw::Queue::Archive}, time(nullptr));
    for (const auto& p : listing.problems) ADD_FAILURE() << p.path << ": " << p.reason;
    std::multiset<std::string> listed;
    for (const auto& e : listing.entries) listed.insert(e.area);
    std::multiset<std::string> expected(areas.begin(), areas.end());
    expected.insert(".._.._evil_Arch_old");
    expected.insert("______old");
    EXPECT_EQ(listed, expected);
    std::vector<gw::QueueEntry> found;
    std::vector<gw::QueueProblem> problems;
    // Looking up the shared old id across the archive must find both old copies and report no
    // problem.
    gw::findEntries(config, oldId, {gw::Queue::Archive}, found, problems);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(problems.empty());
}

// Two archive actions of one message into one area (the message may have changed between them)
// keep two copies; neither replaces the other.
TEST_F(DispositionAdapter, TwoArchivesIntoOneAreaKeepTwoCopies) {
    config.archive = (dir / "archive").string();
    gw::SpoolTransaction tx(config.doneLog());
    gw::SpoolAdapter adapter(config, tokens, tx);
    std::vector<std::string> written;
    // Both archive calls are staged in one transaction before any commit, so the second cannot see
    // the first on disk.
    for (int i = 0; i < 2; ++i) {
        unsigned error = 0;
        char name[256] = "Records";
        ASSERT_EQ(adapter.archiveMessage(&error, msg.get(), "", config.archive.c_str(), name), 0)
            << adapter.calls().back().reason;
        written.push_back(adapter.calls().back().args.at("path"));
    }
    const std::string base = config.archive + "/Records/" + msg->queueId();
    // The second copy gets a "-2" suffix on the queue id instead of replacing the first.
    EXPECT_EQ(written, (std::vector<std::string>{base + ".eml", base + "-2.eml"}));
    ASSERT_TRUE(spooltest::isOk(tx.commit({"digest", msg->queueId(), "in.eml", "delivered", {}})));
    // After the commit both copies are listed, and neither is reported as a problem.
    gw::QueueListing listing = gw::listQueues(config, {gw::Queue::Archive}, time(nullptr));
    EXPECT_TRUE(listing.problems.empty());
    EXPECT_EQ(listing.entries.size(), 2u);
}

}  // namespace
