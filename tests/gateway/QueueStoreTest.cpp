// Queue paths come only from ids the host makes, through one function; a claimed message goes
// back to its queue after a crash unless the done log says its operation committed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "AreaFolder.h"
#include "DoneLog.h"
#include "QueueRelease.h"
#include "QueueRetry.h"
#include "QueueStore.h"
#include "SpoolFiles.h"
#include "SpoolRecovery.h"
#include "SpoolTransaction.h"
#include "support/FaultyFileEnv.h"
#include "support/StatusCheck.h"

namespace fs = std::filesystem;

namespace {

// A fixed id in the shape the host makes, 36 characters long. The cases below each change it in
// one way: cutting it, appending a suffix or replacing a character.
const std::string kId = "3f2a9c1e-0b4d-4e6f-8a7b-1c2d3e4f5a6b";

// Each root is a short absolute path so the expected paths can be written out in full. As the
// cases below show, spool holds the deferred, hold and retry folders, while quarantine and archive
// have roots of their own.
gw::SpoolConfig config() {
    gw::SpoolConfig c;
    c.spool = "/s";
    c.quarantine = "/q";
    c.archive = "/a";
    return c;
}

TEST(QueueStore, OnlyIdsTheHostMakesNameAFile) {
    struct Case {
        std::string id;
        bool anyQueue;  // a message's own id
        bool hold;      // also a hold copy's id
    } cases[] = {
        {kId, true, true},
        {kId + "-2", false, true},
        {kId + "-9999", false, true},
        {kId + "-1", false, false},
        {kId + "-02", false, false},
        {kId + "-10000", false, false},
        {kId + "-", false, false},
        {kId.substr(0, 35), false, false},
        {kId.substr(0, 35) + "g", false, false},
        {kId.substr(0, 8) + "/" + kId.substr(9), false, false},
        {"../../../../etc/passwd", false, false},
        {"", false, false},
        {std::string(kId).replace(4, 1, "\0", 1), false, false},
    };
    // For every case, each queue's id check must agree with entryPaths, so no path is ever built
    // from an id the check refuses. Per the table, a bare id is valid everywhere. A suffix from -2
    // to -9999 with no leading zero is valid only in the copy-keeping queues, and -1, -02, -10000
    // or an empty suffix are refused in all of them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(gw::isEntryId(gw::Queue::Deferred, c.id), c.anyQueue);
        // Quarantine and archive keep a copy per action, as hold keeps one per refusal.
        EXPECT_EQ(gw::isEntryId(gw::Queue::Quarantine, c.id), c.hold);
        EXPECT_EQ(gw::isEntryId(gw::Queue::Archive, c.id), c.hold);
        EXPECT_EQ(gw::isEntryId(gw::Queue::Hold, c.id), c.hold);
        EXPECT_EQ(gw::isEntryId(gw::Queue::Retry, c.id), c.hold);
        gw::EntryPaths paths;
        // Hold is used because it accepts suffixed ids. A refusal must be permanent and carry
        // text, so a caller gives up on a bad id instead of trying it again.
        gw::Status named = gw::entryPaths(config(), gw::Queue::Hold, c.id, "", paths);
        EXPECT_EQ(named.ok(), c.hold);
        if (!c.hold) {
            EXPECT_TRUE(named.permanent());
            EXPECT_FALSE(named.text().empty());
        }
    }
}

TEST(QueueStore, EveryQueueNamesItsFilesInOnePlace) {
    struct Case {
        gw::Queue queue;
        std::string area;
        std::string message;
    } cases[] = {
        {gw::Queue::Quarantine, "", "/q/3/f/" + kId + ".DF"},
        {gw::Queue::Archive, "Records_2026", "/a/Records_2026/" + kId + ".eml"},
        {gw::Queue::Deferred, "", "/s/deferred/" + kId + ".eml"},
        {gw::Queue::Hold, "", "/s/hold/" + kId + ".eml"},
        {gw::Queue::Retry, "", "/s/retry/" + kId + ".eml"},
    };
    // Quarantine nests two folder levels from the id's first two characters (3, then f here) and
    // uses .DF. The others sit in one folder named after the queue or, for archive, the area, with
    // an .eml message.
    for (const auto& c : cases) {
        SCOPED_TRACE(gw::queueName(c.queue));
        gw::EntryPaths paths;
        ASSERT_TRUE(spooltest::isOk(gw::entryPaths(config(), c.queue, kId, c.area, paths)));
        EXPECT_EQ(paths.message, c.message);
        // The sidecar swaps the message's extension for .json in the same folder, e.g.
        // /s/hold/<id>.eml pairs with /s/hold/<id>.json.
        EXPECT_EQ(paths.sidecar, c.message.substr(0, c.message.rfind('.')) + ".json");
        // A default SpoolConfig has no roots set, so every queue must fail with text naming that
        // queue instead of yielding a path.
        gw::SpoolConfig none;
        gw::Status unset = gw::entryPaths(none, c.queue, kId, c.area, paths);
        EXPECT_FALSE(unset.ok());
        EXPECT_NE(unset.text().find("no " + std::string(gw::queueName(c.queue)) + " directory"), std::string::npos)
            << unset.text();
    }
    // An archive folder is one safe name.
    for (const char* area : {"", ".", "..", "a/b", "../x", "a/b+0123456789ab", ".x+0123456789ab", "x+0123456789AB",
                             "x+0123456789a", "x+0123456789abc", "x+01234567+9ab"}) {
        // Each refused area breaks one rule: an empty or dot-only name, a slash, a leading dot, or
        // a +suffix that differs from twelve lowercase characters like 0123456789ab by case, by
        // length or by an extra plus.
        SCOPED_TRACE(area);
        gw::EntryPaths paths;
        EXPECT_FALSE(gw::entryPaths(config(), gw::Queue::Archive, kId, area, paths).ok());
    }
}

// Every folder the archive names for an area is one it reads back, and nothing that could leave
// the archive or hide in it.
TEST(QueueStore, ArchiveAreaFoldersAreReadBack) {
    // Plain names mixed with ones that could leave or hide in the archive: parent-path parts,
    // non-ASCII bytes, empty and dot names, a space, a plus, 300 characters, an embedded NUL (kept
    // by the explicit length 3) and a name already shaped like a mapped folder.
    const std::vector<std::string> areas = {"Records", "../../evil/Arch", "\xe6\xb3\x95\xe5\x8b\x99", "", ".", "..", ".x",
                                            "a b", "a+b", std::string(300, 'x'), std::string("a\0b", 3), "x+0123456789ab"};
    for (const std::string& area : areas) {
        SCOPED_TRACE("area '" + area + "'");
        // Whatever the input, the mapped folder must pass isArchiveAreaFolder and be accepted by
        // entryPaths, so every folder archiveAreaFolder names can be found again by listing.
        const std::string folder = gw::archiveAreaFolder(area);
        EXPECT_TRUE(gw::isArchiveAreaFolder(folder)) << folder;
        EXPECT_NE(folder[0], '.');
        EXPECT_EQ(folder.find('/'), std::string::npos);
        EXPECT_EQ(folder.find('\0'), std::string::npos);
        gw::EntryPaths paths;
        EXPECT_TRUE(spooltest::isOk(gw::entryPaths(config(), gw::Queue::Archive, kId, folder, paths)));
    }
    // A name that could be a changed one's folder is changed too, so the two never meet.
    EXPECT_NE(gw::archiveAreaFolder("x+0123456789ab"), "x+0123456789ab");
}

TEST(QueueStore, TimesReadBackAsWritten) {
    time_t t = 0;
    // A parse followed by a format must return the exact text. The refused forms show the parser
    // needs the T separator and the trailing Z, with nothing after it.
    ASSERT_TRUE(gw::parseIsoUtc("2026-12-13T04:00:00Z", t));
    EXPECT_EQ(gw::isoUtc(t), "2026-12-13T04:00:00Z");
    for (const char* bad : {"2026-12-13 04:00:00", "2026-12-13T04:00:00", "2026-12-13T04:00:00Zx", "soon"}) {
        EXPECT_FALSE(gw::parseIsoUtc(bad, t)) << bad;
    }
}

// Gives each test its own temporary folder, named from the process id and the test name so
// concurrent runs and tests never share files. Only spool/deferred is made up front.
class QueueClaimTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("fa-claim-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "spool/deferred");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& rel) const { return (dir / rel).string(); }
    // Reads a whole file in binary mode so the comparisons see its exact bytes.
    static std::string read(const fs::path& p) {
        std::stringstream s;
        s << std::ifstream(p, std::ios::binary).rdbuf();
        return s.str();
    }
    fs::path dir;
};

TEST_F(QueueClaimTest, AClaimGoesBackUnlessItsOperationCommitted) {
    const std::string open = path("spool/deferred/" + kId + ".eml");
    const std::string gone = path("spool/deferred/" + kId + "-x.eml");
    // Two claimed messages. The first was claimed and then abandoned. The second belongs to an
    // operation whose done record was written before it stopped, so recovery must finish that one
    // instead of restoring it.
    std::ofstream(open + ".claimed") << "claimed, never finished";
    std::ofstream(path("spool/deferred/" + kId + ".json")) << "{}";
    std::ofstream(gone + ".claimed") << "released";
    std::ofstream(path("spool/deferred/" + kId + "-x.json")) << "{}";
    // The operation on the second one wrote its done-log line, then stopped.
    ASSERT_TRUE(spooltest::isOk(gw::appendDoneRecord(path("spool/done.log"), {"d", kId, "in", "delivered", {}},
                                                     {path("spool/deferred/" + kId + "-x.json"), gone + ".claimed"})));

    // The unfinished claim is renamed back to its message name. The two files named in the done
    // record, the second claim and its sidecar, are deleted, which is why removedClaimed is 2.
    gw::RecoveryReport r = gw::recoverSpool({path("spool/deferred")}, path("spool/done.log"));
    EXPECT_EQ(r.restoredClaims, 1u);
    EXPECT_EQ(r.removedClaimed, 2u);
    // The restored message keeps its bytes and its sidecar is left in place, so it is queued
    // exactly as before the claim.
    EXPECT_EQ(read(open), "claimed, never finished");
    EXPECT_TRUE(fs::exists(path("spool/deferred/" + kId + ".json")));
    EXPECT_FALSE(fs::exists(gone + ".claimed"));
    EXPECT_FALSE(fs::exists(path("spool/deferred/" + kId + "-x.json")));
    // A second sweep finds nothing to do.
    r = gw::recoverSpool({path("spool/deferred")}, path("spool/done.log"));
    EXPECT_EQ(r.restoredClaims + r.removedClaimed, 0u);
}

TEST_F(QueueClaimTest, ACommitTakesTheClaimedFilesAwayAfterTheNewOnesAppear) {
    const std::string claimed = path("spool/deferred/" + kId + ".eml.claimed");
    const std::string sidecar = path("spool/deferred/" + kId + ".json");
    std::ofstream(claimed) << "mail";
    std::ofstream(sidecar) << "{}";
    // The done log passed here is where commit writes the record that lets recovery tell a
    // finished operation from an abandoned claim.
    gw::SpoolTransaction tx(path("spool/done.log"));
    // The staged files go into spool/outbox, which does not exist yet, so staging must create that
    // folder itself.
    ASSERT_TRUE(spooltest::isOk(tx.stage({{path("spool/outbox/n.json"), "{}"}, {path("spool/outbox/n.eml"), "mail"}})));
    tx.removeOnCommit(sidecar);
    tx.removeOnCommit(claimed);
    ASSERT_TRUE(spooltest::isOk(tx.commit({"d", kId, "in", "delivered", {}})));
    EXPECT_FALSE(fs::exists(claimed));
    EXPECT_FALSE(fs::exists(sidecar));
    EXPECT_EQ(read(path("spool/outbox/n.eml")), "mail");
    // Reading the log back confirms that the record names both the removed claim and the new
    // message, so a stop after commit can be completed from the log alone.
    gw::DoneLog log;
    ASSERT_TRUE(spooltest::isOk(gw::DoneLog::load(path("spool/done.log"), log)));
    EXPECT_TRUE(log.removed(claimed));
    EXPECT_TRUE(log.committed(path("spool/outbox/n.eml")));
}

}  // namespace

namespace {

// A deferred message as postpone leaves it, built by hand so that the queue code is all that runs.
class QueueFaultTest : public QueueClaimTest {
protected:
    // Only the spool root is set. The queue folders and the done log used by recovery are derived
    // from it through queueDirs and doneLog.
    gw::SpoolConfig spool() const {
        gw::SpoolConfig c;
        c.spool = path("spool");
        return c;
    }
    // Writes a message and a sidecar whose release window covers the whole day and whose release
    // time has already passed. It then reads them back through readEntry, so each test starts from
    // what the queue code itself would list.
    gw::QueueEntry queueOne() {
        std::ofstream(path("spool/deferred/" + kId + ".eml"), std::ios::binary)
            << "From: a@example.org\nTo: b@example.org\nSubject: s\n\nbody\n";
        std::ofstream(path("spool/deferred/" + kId + ".json"), std::ios::binary)
            << "{\"format\": 1, \"queue_id\": \"" << kId << "\", \"sender\": \"a@example.org\", "
            << "\"recipients\": [\"b@example.org\"], \"rule_id\": \"1\", \"time\": \"2026-12-13T00:00:00Z\", "
            << "\"release_window\": \"00:00-23:59\", \"release_time\": \"2026-12-13T00:00:00Z\"}\n";
        gw::QueueEntry entry;
        EXPECT_TRUE(spooltest::isOk(gw::readEntry(spool(), gw::Queue::Deferred, kId, "", entry)));
        return entry;
    }
    // Messages (not sidecars) in a spool folder.
    size_t messagesIn(const std::string& sub) const {
        size_t n = 0;
        if (!fs::exists(dir / sub)) return 0;
        // Only .eml files count, so sidecars and .claimed leftovers are ignored; claims are
        // checked separately.
        for (const auto& e : fs::directory_iterator(dir / sub)) n += e.path().extension() == ".eml";
        return n;
    }
};

// Whatever single file step fails, during the operation or at the crash-like stop after it, the
// message ends in exactly one place once the next start has swept the spool.
TEST_F(QueueFaultTest, AFailingStepLeavesTheMessageInExactlyOnePlace) {
    NamedObjMgrForScanner objects;
    // Each operation is run with each of six file steps failing with EIO, under four skip values:
    // 2 × 6 × 4 = 48 runs, each on a freshly made spool.
    for (const char* op : {"release", "delete"}) {
        for (gw::FileStep step : {gw::FileStep::Mkdir, gw::FileStep::Open, gw::FileStep::Write, gw::FileStep::Sync,
                                  gw::FileStep::Rename, gw::FileStep::DirSync}) {
            for (unsigned skip = 0; skip < 4; ++skip) {
                SCOPED_TRACE(std::string(op) + " " + gw::fileStepName(step) + " skip " + std::to_string(skip));
                fs::remove_all(dir / "spool");
                fs::create_directories(dir / "spool/deferred");
                gw::QueueEntry entry = queueOne();
                gw::SpoolConfig config = spool();
                spooltest::FaultyFileEnv files;
                // The faulty file layer is handed to HostServices, so the file calls the queue
                // code makes through host pass through it.
                gw::HostServices host{config, objects, nullptr, nullptr, nullptr, files};
                files.fail(step, EIO, skip);
                gw::QueueResult r = std::string(op) == "release" ? gw::releaseEntry(entry, {}, host)
                                                                 : gw::removeEntry(entry, "delete", "test", host);
                // Faults are switched off before recovery, so the sweep runs cleanly, as the next
                // start would.
                files.fail(step, 0);
                // A claim outlives the command only when putting it back failed, and then it says so.
                if (fs::exists(path("spool/deferred/" + kId + ".eml.claimed"))) {
                    EXPECT_NE(r.reason.find("stays claimed"), std::string::npos) << r.reason;
                }
                gw::recoverSpool(config.queueDirs(), config.doneLog());

                size_t queued = messagesIn("spool/deferred");
                size_t out = messagesIn("spool/outbox") + messagesIn("spool/hold");
                // A finished operation leaves nothing queued: a release puts one message in outbox
                // or hold, and a delete leaves none. Any other outcome must give a reason and
                // leave the message and its sidecar in deferred.
                if (r.outcome == "released" || r.outcome == "deleted") {
                    EXPECT_EQ(queued, 0u) << r.reason;
                    EXPECT_EQ(out, std::string(op) == "release" ? 1u : 0u) << r.reason;
                } else {
                    EXPECT_TRUE(r.outcome == "kept" || r.outcome == "failed") << r.outcome;
                    EXPECT_FALSE(r.reason.empty());
                    EXPECT_EQ(queued, 1u) << r.reason;
                    EXPECT_EQ(out, 0u) << r.reason;
                    EXPECT_TRUE(fs::exists(path("spool/deferred/" + kId + ".json")));
                }
                // After the sweep, no claim remains in either branch.
                EXPECT_FALSE(fs::exists(path("spool/deferred/" + kId + ".eml.claimed")));
            }
        }
    }
}

// Two runs that listed the same retry entry: the one that claims it after the other put it back
// finds its listing stale and leaves it, instead of trying (and counting) it twice.
TEST_F(QueueFaultTest, ARetryEntryTriedByAnotherRunSinceItWasListedIsLeftAlone) {
    fs::create_directories(dir / "spool/retry");
    std::ofstream(path("spool/retry/" + kId + ".eml"), std::ios::binary)
        << "From: a@example.org\nTo: b@example.org\nSubject: s\n\nbody\n";
    std::ofstream(path("spool/retry/" + kId + ".json"), std::ios::binary)
        << "{\"format\": 1, \"queue_id\": \"" << kId << "\", \"sender\": \"a@example.org\", "
        << "\"recipients\": [\"b@example.org\"], \"rule_id\": \"1\", \"time\": \"2026-12-13T00:00:00Z\", "
        << "\"reason\": \"r\", \"temporary\": true, \"attempts\": 1, \"first_failure\": \"2026-12-13T00:00:00Z\", "
        << "\"next_attempt\": \"2026-12-13T00:05:00Z\", \"last_reason\": \"r\"}\n";
    gw::SpoolConfig config = spool();
    config.smtpRelay = "127.0.0.1:1";  // nothing listens: a failure for now
    gw::QueueEntry listed;
    // The same listed entry is passed to both calls, standing in for two runs that read the same
    // listing.
    ASSERT_TRUE(spooltest::isOk(gw::readEntry(config, gw::Queue::Retry, kId, "", listed)));
    NamedObjMgrForScanner objects;
    gw::HostServices host{config, objects, nullptr};
    time_t now = 0;
    ASSERT_TRUE(gw::parseIsoUtc("2026-12-13T00:05:00Z", now));

    // The first try cannot connect, so the entry goes back to retry with its attempts raised from
    // 1 to 2. The second try, still holding the old listing, finds the entry changed and reports
    // it gone without trying.
    gw::QueueResult first = gw::retryEntry(listed, now, "test", host);
    EXPECT_EQ(first.outcome, "deferred") << first.reason;
    gw::QueueResult stale = gw::retryEntry(listed, now, "test", host);
    EXPECT_EQ(stale.outcome, "gone") << stale.reason;
    gw::QueueEntry after;
    ASSERT_TRUE(spooltest::isOk(gw::readEntry(config, gw::Queue::Retry, kId, "", after)));
    EXPECT_EQ(after.attempts, 2u);
    // The next attempt is the back-off after two attempts, 300 s doubled to 600 s, added to now:
    // 00:05 plus 10 minutes gives 00:15.
    EXPECT_EQ(gw::isoUtc(after.nextAttempt), "2026-12-13T00:15:00Z");
}

}  // namespace
