// Guards the finishing of a gone writer's staged files while other runs share the spool: only
// writers whose lease nobody holds are judged, committed files are placed, the rest removed, and a
// live writer's files (and files without a writer id) are left to their owners.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DoneLog.h"
#include "QueueStore.h"
#include "SpoolAdapter.h"
#include "SpoolFiles.h"
#include "SpoolRecovery.h"
#include "SpoolTransaction.h"
#include "WriterLease.h"
#include "support/FaultyFileEnv.h"
#include "support/StatusCheck.h"

namespace fs = std::filesystem;

namespace {

// Sixteen lowercase hex digits, the only form the StagedName cases accept as a writer id. kGone's
// lease is created but never locked, so recovery judges it. kLive's lease is locked by holdLease
// in the first test, so recovery leaves it alone.
const std::string kGone = "00000000000000aa";
const std::string kLive = "00000000000000bb";

// Each test gets a fresh spool with outbox, hold and writers folders. config.spool points at it,
// and config.doneLog() and config.queueDirs() are derived from that. fileEnv is handed to recovery
// so that fail() can make one file step return an error.
class WriterLeaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep parallel test processes and the tests in one run from
        // sharing a spool. remove_all clears whatever an earlier run that died left behind.
        dir = fs::temp_directory_path() / ("fa-writers-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "spool/outbox");
        fs::create_directories(dir / "spool/hold");
        fs::create_directories(dir / "spool/writers");
        config.spool = path("spool");
    }
    void TearDown() override {
        // A lease still held when a test stops early is closed here, which drops its flock.
        if (liveFd >= 0) ::close(liveFd);
        fs::remove_all(dir);
    }
    std::string path(const std::string& rel) const { return (dir / rel).string(); }
    static std::string read(const fs::path& p) {
        std::stringstream s;
        s << std::ifstream(p).rdbuf();
        return s.str();
    }
    // What a writer that staged these files leaves: its lease, unlocked (it is gone).
    void leaveStaged(const std::string& writer, const std::vector<std::string>& finals) {
        // An empty, unlocked lease file is what a writer that died leaves behind. Each staged file
        // holds "content of " plus its final path, so a test can tell which staged file ended up
        // at which final path.
        std::ofstream(dir / "spool/writers" / writer).flush();
        for (const auto& f : finals) std::ofstream(gw::stagedName(path(f), writer)) << "content of " << f;
    }
    // A done record that lists a final path is what makes that path's staged file count as
    // committed. In the first test, b.eml is staged but has no record, and it is removed rather
    // than placed. The digest doubles as the queue id.
    void commit(const std::string& digest, const std::vector<std::string>& finals) {
        gw::DoneRecord record;
        record.digest = digest;
        record.queueId = digest;
        record.outcome = "delivered";
        for (const auto& f : finals) record.files.push_back(path(f));
        ASSERT_TRUE(spooltest::isOk(gw::appendDoneRecord(config.doneLog(), record)));
    }
    // Holds a writer's lease as its process would.
    void holdLease(const std::string& writer) {
        // The fd stays open in liveFd because the flock lasts only while it is open. Closing it is
        // how a test turns kLive into a gone writer.
        liveFd = ::open(path("spool/writers/" + writer).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
        ASSERT_GE(liveFd, 0);
        ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);
    }
    // Uses the fixture's fileEnv, so a failure set with fileEnv.fail() reaches the rename steps of
    // this pass.
    gw::RecoveryReport recoverDead() {
        return gw::recoverDeadWriters(config.spool, config.queueDirs(), config.doneLog(), fileEnv);
    }
    fs::path dir;
    gw::SpoolConfig config;
    spooltest::FaultyFileEnv fileEnv;
    int liveFd = -1;
};

// A staged name is the final path plus an optional ".<writer>.tmp". For example,
// "s/hold/q.eml.0123.tmp" parses to final "s/hold/q.eml.0123" with no writer, because "0123" is
// not sixteen lowercase hex digits. "r.json.tmp4711" fails to parse because text follows ".tmp".
TEST(StagedName, ReadsBackWhatItWrites) {
    struct Case {
        const char* name;
        std::string staged;
        bool parses;
        const char* final;
        const char* writer;
    } cases[] = {
        {"with a writer", gw::stagedName("s/outbox/q.eml", "0123456789abcdef"), true, "s/outbox/q.eml",
         "0123456789abcdef"},
        {"without one (older runs)", gw::stagedName("s/outbox/q.eml"), true, "s/outbox/q.eml", ""},
        {"a segment that is not an id stays in the name", "s/hold/q.eml.0123.tmp", true, "s/hold/q.eml.0123", ""},
        {"upper-case hex is not an id", "s/q.eml.0123456789ABCDEF.tmp", true, "s/q.eml.0123456789ABCDEF", ""},
        {"an id-like folder is not a writer", "s/0123456789abcdef.tmp", true, "s/0123456789abcdef", ""},
        {"an atomic write's temporary", "s/outbox/r.json.tmp4711", false, "", ""},
        {"not staged at all", "s/outbox/q.eml", false, "", ""},
        {"nothing before the suffix", "s/outbox/.tmp", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting both outputs at "unset" shows that a successful parse overwrites both, writer
        // included, even when the result is "".
        std::string final = "unset", writer = "unset";
        ASSERT_EQ(gw::parseStagedName(c.staged, final, writer), c.parses);
        // Names that do not parse are checked only by the return value; their outputs are not
        // read.
        if (!c.parses) continue;
        EXPECT_EQ(final, c.final);
        EXPECT_EQ(writer, c.writer);
    }
}

// kGone leaves four staged files and two records: one for a.eml, one for h.eml with h.json. So
// three files are renamed, b.eml is removed, and one writer is counted gone. kLive's c.eml is
// committed but untouched while its lease is held.
TEST_F(WriterLeaseTest, AGoneWritersCommittedFilesArePlacedAndTheRestRemovedWhileOthersRun) {
    leaveStaged(kGone, {"spool/outbox/a.eml", "spool/hold/h.eml", "spool/hold/h.json", "spool/outbox/b.eml"});
    commit("da", {"spool/outbox/a.eml"});
    commit("dh", {"spool/hold/h.eml", "spool/hold/h.json"});  // b.eml never committed
    leaveStaged(kLive, {"spool/outbox/c.eml"});
    commit("dc", {"spool/outbox/c.eml"});
    holdLease(kLive);
    // A staged name with no writer id. Even though "do" commits old.eml, recovery of gone writers
    // does not touch this file.
    std::ofstream(path("spool/outbox/old.eml.tmp")) << "an older version's staged file";
    commit("do", {"spool/outbox/old.eml"});

    gw::RecoveryReport r = recoverDead();
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_EQ(r.renamed, 3u);
    EXPECT_EQ(r.removedStaged, 1u);
    EXPECT_EQ(r.writersGone, 1u);
    EXPECT_EQ(read(dir / "spool/outbox/a.eml"), "content of spool/outbox/a.eml");
    EXPECT_TRUE(fs::exists(dir / "spool/hold/h.eml"));
    EXPECT_TRUE(fs::exists(dir / "spool/hold/h.json"));
    EXPECT_FALSE(fs::exists(gw::stagedName(path("spool/outbox/b.eml"), kGone)));
    EXPECT_FALSE(fs::exists(dir / "spool/outbox/b.eml"));
    EXPECT_FALSE(fs::exists(dir / "spool/writers" / kGone));
    // The live writer's file and lease, and the file without an id, are not this pass's to judge.
    EXPECT_TRUE(fs::exists(gw::stagedName(path("spool/outbox/c.eml"), kLive)));
    EXPECT_TRUE(fs::exists(dir / "spool/writers" / kLive));
    EXPECT_TRUE(fs::exists(dir / "spool/outbox/old.eml.tmp"));

    // Nothing is left for a second pass; once the live writer is gone, its turn comes.
    r = recoverDead();
    // The second pass finds nothing: kGone's lease and files are settled, and kLive is still
    // locked.
    EXPECT_FALSE(r.changedAnything());
    ::close(liveFd);
    liveFd = -1;
    r = recoverDead();
    EXPECT_EQ(r.renamed, 1u);
    EXPECT_EQ(r.writersGone, 1u);
    EXPECT_TRUE(fs::exists(dir / "spool/outbox/c.eml"));
    EXPECT_EQ(fs::directory_iterator(dir / "spool/writers"), fs::directory_iterator());
}

// A claimed file is named message, then ".<writer>", then ".claimed". "kept" has no record, so its
// claim is renamed back to kept.eml. "released" is named in a record, so its claimed file and its
// json are both removed, which makes removedClaimed 2.
TEST_F(WriterLeaseTest, AGoneQueueCommandsClaimsGoBackUnlessItsOperationCommitted) {
    fs::create_directories(dir / "spool/deferred");
    std::ofstream(dir / "spool/writers" / kGone).flush();
    for (const char* id : {"kept", "released"}) {
        std::ofstream(path("spool/deferred/" + std::string(id) + ".eml." + kGone + ".claimed")) << "mail";
        std::ofstream(path("spool/deferred/" + std::string(id) + ".json")) << "{}";
    }
    gw::DoneRecord record;
    record.digest = "dr";
    record.outcome = "delivered";
    // The record lists the claimed file and released.json through the third argument; those are
    // exactly the two files recovery deletes.
    ASSERT_TRUE(spooltest::isOk(gw::appendDoneRecord(config.doneLog(), record,
                                                     {path("spool/deferred/released.eml." + kGone + ".claimed"),
                                                      path("spool/deferred/released.json")})));

    gw::RecoveryReport r = recoverDead();
    EXPECT_EQ(r.restoredClaims, 1u);
    EXPECT_EQ(r.removedClaimed, 2u);
    EXPECT_EQ(r.writersGone, 1u);
    EXPECT_EQ(read(dir / "spool/deferred/kept.eml"), "mail");
    EXPECT_TRUE(fs::exists(dir / "spool/deferred/kept.json"));
    EXPECT_FALSE(fs::exists(dir / "spool/deferred/released.eml"));
    EXPECT_FALSE(fs::exists(dir / "spool/deferred/released.json"));
    EXPECT_EQ(fs::directory_iterator(dir / "spool/writers"), fs::directory_iterator());
}

TEST_F(WriterLeaseTest, AClaimCarriesTheClaimersIdAndListingsPassOverIt) {
    std::string message, writer;
    // A claim parses with or without a writer id; a plain message name is not a claim.
    ASSERT_TRUE(gw::parseClaimedName("q/a.eml." + kLive + ".claimed", message, writer));
    EXPECT_EQ(message, "q/a.eml");
    EXPECT_EQ(writer, kLive);
    ASSERT_TRUE(gw::parseClaimedName("q/a.eml.claimed", message, writer));
    EXPECT_EQ(message, "q/a.eml");
    EXPECT_EQ(writer, "");
    EXPECT_FALSE(gw::parseClaimedName("q/a.eml", message, writer));

    gw::WriterLease held;
    // Taking the lease fixes processWriterId, which claimedName then puts into the name.
    ASSERT_TRUE(spooltest::isOk(held.take(config.spool)));
    EXPECT_EQ(gw::claimedName("q/a.eml"), "q/a.eml." + gw::processWriterId() + ".claimed");

    // A message a live command has claimed is neither listed nor reported as a stray file.
    const std::string id = "0b9d6f0e-5a6a-4c3e-9a53-6a1e2f3b4c5d";
    fs::create_directories(dir / "spool/deferred");
    // The claim names kLive, a writer whose lease is not held here. The json sits beside it
    // without its .eml, yet the listing reports no problem for it.
    std::ofstream(path("spool/deferred/" + id + ".eml." + kLive + ".claimed")) << "mail";
    std::ofstream(path("spool/deferred/" + id + ".json")) << "{}";
    // time(nullptr) is passed as the listing's current time.
    gw::QueueListing listing = gw::listQueues(config, {gw::Queue::Deferred}, ::time(nullptr));
    EXPECT_TRUE(listing.entries.empty());
    EXPECT_TRUE(listing.problems.empty()) << listing.problems.front().path << ": " << listing.problems.front().reason;
}

TEST_F(WriterLeaseTest, AWriterWhoseFilesCannotBePlacedKeepsItsLeaseForTheNextPass) {
    leaveStaged(kGone, {"spool/outbox/a.eml"});
    commit("da", {"spool/outbox/a.eml"});
    // The injected EIO makes the rename of a.eml's staged file fail. The error names the staged
    // file, and the lease stays so the next pass can try again. On the second pass the rename goes
    // through and the lease is removed.
    fileEnv.fail(gw::FileStep::Rename, EIO);
    gw::RecoveryReport r = recoverDead();
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_NE(r.errors[0].find("a.eml." + kGone + ".tmp"), std::string::npos) << r.errors[0];
    EXPECT_TRUE(fs::exists(dir / "spool/writers" / kGone));

    r = recoverDead();
    EXPECT_EQ(r.renamed, 1u);
    EXPECT_TRUE(fs::exists(dir / "spool/outbox/a.eml"));
    EXPECT_FALSE(fs::exists(dir / "spool/writers" / kGone));
}

TEST_F(WriterLeaseTest, AnUnreadableDoneLogLeavesEveryStagedFileAlone) {
    leaveStaged(kGone, {"spool/outbox/a.eml"});
    // With the done log unreadable, committed files cannot be told from uncommitted ones. The pass
    // reports one error and renames or removes nothing, lease included.
    fs::create_directories(config.doneLog());  // a folder where the log belongs cannot be read
    gw::RecoveryReport r = recoverDead();
    EXPECT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.renamed + r.removedStaged + r.writersGone, 0u);
    EXPECT_TRUE(fs::exists(gw::stagedName(path("spool/outbox/a.eml"), kGone)));
    EXPECT_TRUE(fs::exists(dir / "spool/writers" / kGone));
}

TEST_F(WriterLeaseTest, ALeaseHolderStagesUnderItsIdAndLeavesNoLeaseWhenItEndsClean) {
    const std::string lease = path("spool/writers/" + gw::processWriterId());
    {
        gw::WriterLease held;
        // Taking the lease creates spool/writers/<processWriterId>, and staging puts that id into
        // the staged name.
        ASSERT_TRUE(spooltest::isOk(held.take(config.spool)));
        EXPECT_TRUE(fs::exists(lease));
        gw::SpoolTransaction tx(config.doneLog());
        ASSERT_TRUE(spooltest::isOk(tx.stage({{path("spool/outbox/q.eml"), "mail"}})));
        EXPECT_TRUE(fs::exists(gw::stagedName(path("spool/outbox/q.eml"), gw::processWriterId())));
        // This process's own lease is never taken for a gone writer's.
        EXPECT_FALSE(recoverDead().changedAnything());
        ASSERT_TRUE(spooltest::isOk(tx.commit({"d", "q", "in", "delivered", {}})));
    }
    // Once the transaction has committed and the scope has ended, q.eml is in place, the lease
    // file is deleted and leasedWriterId returns "".
    EXPECT_TRUE(fs::exists(dir / "spool/outbox/q.eml"));
    EXPECT_FALSE(fs::exists(lease));
    EXPECT_EQ(gw::leasedWriterId(), "");
}

TEST_F(WriterLeaseTest, ALeaseOutlivesACleanExitWhileACommittedFileIsStillStaged) {
    const std::string lease = path("spool/writers/" + gw::processWriterId());
    std::string staged;
    {
        gw::WriterLease held;
        std::string error;
        ASSERT_TRUE(spooltest::isOk(held.take(config.spool)));
        gw::SpoolTransaction tx(config.doneLog(), gw::Durability::Immediate, fileEnv);
        ASSERT_TRUE(spooltest::isOk(tx.stage({{path("spool/outbox/q.eml"), "mail"}})));
        // The record is written, but the rename of q.eml fails with EIO. That leaves a committed
        // file still staged, which keeps the lease on disk after WriterLease is destroyed.
        fileEnv.fail(gw::FileStep::Rename, EIO);
        EXPECT_EQ(tx.commit({"d", "q", "in", "delivered", {}}).error(), EIO);
        staged = gw::stagedName(path("spool/outbox/q.eml"), gw::processWriterId());
        EXPECT_TRUE(fs::exists(staged));
    }
    // Kept for a recoverer in another process; the next start that has the spool alone places it too.
    EXPECT_TRUE(fs::exists(lease));
    // recoverSpool, called without a fileEnv, places the staged file under this process's id, so
    // q.eml ends up holding "mail".
    gw::RecoveryReport r = gw::recoverSpool(config.queueDirs(), config.doneLog());
    EXPECT_EQ(r.renamed, 1u);
    EXPECT_EQ(read(dir / "spool/outbox/q.eml"), "mail");
    gw::noteStagedFiles(-1);  // placed by the sweep on this process's behalf
}

// listStagedMessages reports only staged messages that have a commit. That is a.eml in outbox (its
// json is not listed on its own) and b.eml in hold, while n.eml is left out. Each entry carries
// the writer id from the staged name. Sorting by id keeps the checks independent of listing order.
TEST_F(WriterLeaseTest, QueueListingSeesCommittedMessagesThatAreStillStaged) {
    leaveStaged(kGone, {"spool/outbox/a.eml", "spool/outbox/a.json", "spool/hold/b.eml", "spool/outbox/n.eml"});
    commit("da", {"spool/outbox/a.eml", "spool/outbox/a.json"});
    commit("db", {"spool/hold/b.eml"});  // n.eml never committed: not a message yet
    std::vector<gw::StagedMessage> staged;
    ASSERT_TRUE(spooltest::isOk(gw::listStagedMessages(config, staged)));
    ASSERT_EQ(staged.size(), 2u);
    std::sort(staged.begin(), staged.end(),
              [](const gw::StagedMessage& x, const gw::StagedMessage& y) { return x.id < y.id; });
    EXPECT_EQ(staged[0].queue, "outbox");
    EXPECT_EQ(staged[0].id, "a");
    EXPECT_EQ(staged[0].path, path("spool/outbox/a.eml"));
    EXPECT_EQ(staged[0].writer, kGone);
    EXPECT_EQ(staged[1].queue, "hold");
    EXPECT_EQ(staged[1].id, "b");
}

}  // namespace
