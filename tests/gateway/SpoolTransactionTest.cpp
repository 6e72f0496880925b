// Guards the promise that a message's spool files appear together or not at all, whichever
// file step fails, and that the start-up sweep leaves each message in exactly one place.
#include <glib.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DoneLog.h"
#include "SpoolFiles.h"
#include "SpoolRecovery.h"
#include "SpoolTransaction.h"
#include "support/FaultyFileEnv.h"
#include "support/StatusCheck.h"

namespace fs = std::filesystem;

namespace {

class SpoolTransactionTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("fa-spooltx-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "spool/outbox");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& rel) const { return (dir / rel).string(); }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::string read(const fs::path& p) {
        std::stringstream s;
        s << std::ifstream(p).rdbuf();
        return s.str();
    }
    fs::path dir;
};

TEST_F(SpoolTransactionTest, CommittedFilesAppearTogetherWithTheirDoneLine) {
    gw::SpoolTransaction tx(path("spool/done.log"));
    ASSERT_TRUE(spooltest::isOk(tx.stage({{path("spool/outbox/q.json"), "{}"}, {path("spool/outbox/q.eml"), "mail"}})));
    // Staged files are invisible under their final names until the commit.
    EXPECT_FALSE(fs::exists(dir / "spool/outbox/q.eml"));
    ASSERT_TRUE(spooltest::isOk(tx.commit({"d1", "q", "in.eml", "delivered", {}})));
    EXPECT_EQ(files(), (std::vector<std::string>{"spool/done.log", "spool/outbox/q.eml", "spool/outbox/q.json"}));
    EXPECT_EQ(read(dir / "spool/outbox/q.eml"), "mail");
    gw::DoneLog log;
    ASSERT_TRUE(spooltest::isOk(gw::DoneLog::load(path("spool/done.log"), log)));
    ASSERT_NE(log.find("d1"), nullptr);
    EXPECT_EQ(log.find("d1")->outcome, "delivered");
    EXPECT_TRUE(log.committed(path("spool/outbox/q.eml")));
}

TEST_F(SpoolTransactionTest, AnyFailingStepLeavesNoHalfMessageAndIsNamed) {
    struct Case {
        gw::FileStep step;
        unsigned skip;     // how many times the step succeeds first
        bool atCommit;     // the failure hits the done-log line, not the staging
    } cases[] = {
        {gw::FileStep::Open, 0, false},   {gw::FileStep::Open, 1, false},  // the sidecar, then the message
        {gw::FileStep::Write, 0, false},  {gw::FileStep::Write, 1, false},
        {gw::FileStep::Sync, 0, false},   {gw::FileStep::Sync, 1, false},
        {gw::FileStep::Open, 2, true},    {gw::FileStep::Write, 2, true},
        // The done-log line is written and its sync fails: it may or may not survive, so the
        // message is finished (a duplicate after a crash rather than a loss) and says why.
        {gw::FileStep::Sync, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(gw::fileStepName(c.step)) + " after " + std::to_string(c.skip));
        fs::remove_all(dir / "spool");
        fs::create_directories(dir / "spool/outbox");
        spooltest::FaultyFileEnv env;
        gw::SpoolTransaction tx(path("spool/done.log"), gw::Durability::Immediate, env);
        env.fail(c.step, ENOSPC, c.skip);
        gw::Status staged = tx.stage({{path("spool/outbox/q.json"), "{}"}, {path("spool/outbox/q.eml"), "mail"}});
        std::string error;
        if (!c.atCommit) {
            EXPECT_EQ(staged.error(), ENOSPC);
            EXPECT_STREQ(staged.step(), gw::fileStepName(c.step));
        } else {
            ASSERT_TRUE(spooltest::isOk(staged));
            gw::Status committed = tx.commit({"d", "q", "in", "delivered", {}});
            error = committed.text();
            EXPECT_EQ(committed.error(), ENOSPC);
            EXPECT_NE(error.find(gw::fileStepName(c.step)), std::string::npos) << error;
        }
        env.fail(c.step, 0);
        if (c.atCommit && c.step == gw::FileStep::Sync) {
            EXPECT_TRUE(tx.committed());
            EXPECT_NE(error.find("finished all the same"), std::string::npos) << error;
            EXPECT_EQ(files(), (std::vector<std::string>{"spool/done.log", "spool/outbox/q.eml", "spool/outbox/q.json"}));
            continue;
        }
        // Neither the message nor its sidecar nor a staged copy is left behind.
        for (const auto& f : files()) EXPECT_EQ(f.find("outbox"), std::string::npos) << f;
    }
}

// A message is written into its file as it is produced; when producing it fails half way (a
// disk that fills up, a message that cannot be written), nothing of it stays behind.
TEST_F(SpoolTransactionTest, ContentProducedIntoTheFileIsWholeOrAbsent) {
    const std::string piece(50'000, 'x');  // pieces large enough to go straight to the file
    auto produce = [&](int failAfter) {
        return gw::Produce([&piece, failAfter](OvMsgByteSink& sink) {
            for (int i = 0; i < 10; ++i) {
                if (i == failAfter) return EIO;
                if (int rc = sink.put(piece.data(), piece.size())) return rc;
            }
            return 0;
        });
    };
    for (gw::Durability d : {gw::Durability::Immediate, gw::Durability::Grouped}) {
        SCOPED_TRACE(d == gw::Durability::Immediate ? "immediate" : "grouped");
        fs::remove_all(dir / "spool");
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "spool/outbox");
        {
            const std::string sidecar = "{}";
            gw::SpoolTransaction tx(path("spool/done.log"), d);
            gw::Status staged = tx.stage({{path("spool/outbox/q.json"), gw::bytesOf(sidecar)},
                                          {path("spool/outbox/q.eml"), produce(7)}});
            EXPECT_EQ(staged.error(), EIO);
            EXPECT_STREQ(staged.step(), gw::fileStepName(gw::FileStep::Write));
            EXPECT_EQ(tx.stageOutput(path("out/q.eml"), produce(3)).error(), EIO);
            for (const auto& f : files()) ADD_FAILURE() << "left behind: " << f;
        }
        gw::SpoolTransaction tx(path("spool/done.log"), d);
        ASSERT_TRUE(spooltest::isOk(tx.stage({{path("spool/outbox/q.eml"), produce(-1)}})));
        ASSERT_TRUE(spooltest::isOk(tx.stageOutput(path("out/q.eml"), produce(-1))));
        ASSERT_TRUE(spooltest::isOk(tx.syncWrites()));
        ASSERT_TRUE(spooltest::isOk(tx.commit({"d", "q", "in", "delivered", {}})));
        std::string whole;
        for (int i = 0; i < 10; ++i) whole += piece;
        EXPECT_TRUE(read(dir / "spool/outbox/q.eml") == whole);
        EXPECT_TRUE(read(dir / "out/q.eml") == whole);
    }
}

// A file staged a second time would overwrite the first copy's staged bytes and then fail its
// own rename: it is refused before anything is written, and the first copy commits whole.
TEST_F(SpoolTransactionTest, AFileStagedTwiceIsRefusedAndTheFirstCopyStays) {
    gw::SpoolTransaction tx(path("spool/done.log"));
    ASSERT_TRUE(
        spooltest::isOk(tx.stage({{path("spool/outbox/q.json"), "first"}, {path("spool/outbox/q.eml"), "first mail"}})));
    EXPECT_EQ(tx.stage({{path("spool/outbox/r.json"), "other"}, {path("spool/outbox/q.eml"), "second mail"}}).error(),
              EEXIST);
    EXPECT_FALSE(tx.staged(path("spool/outbox/r.json")));
    ASSERT_TRUE(spooltest::isOk(tx.commit({"d1", "q", "in.eml", "delivered", {}})));
    EXPECT_EQ(files(), (std::vector<std::string>{"spool/done.log", "spool/outbox/q.eml", "spool/outbox/q.json"}));
    EXPECT_EQ(read(dir / "spool/outbox/q.eml"), "first mail");
    const std::string done = read(dir / "spool/done.log");
    EXPECT_EQ(done.find("q.eml"), done.rfind("q.eml")) << done;
}

TEST_F(SpoolTransactionTest, AFailedRenameAfterTheDoneLineIsFinishedByTheNextStart) {
    spooltest::FaultyFileEnv env;
    gw::SpoolTransaction tx(path("spool/done.log"), gw::Durability::Immediate, env);
    ASSERT_TRUE(spooltest::isOk(tx.stage({{path("spool/outbox/q.json"), "{}"}, {path("spool/outbox/q.eml"), "mail"}})));
    env.fail(gw::FileStep::Rename, EIO, 1);
    EXPECT_EQ(tx.commit({"d", "q", "in", "delivered", {}}).error(), EIO);
    EXPECT_TRUE(fs::exists(dir / "spool/outbox/q.eml.tmp"));

    gw::RecoveryReport r = gw::recoverSpool({path("spool/outbox")}, path("spool/done.log"));
    EXPECT_EQ(r.renamed, 1u);
    EXPECT_EQ(read(dir / "spool/outbox/q.eml"), "mail");
    EXPECT_TRUE(fs::exists(dir / "spool/outbox/q.json"));
    EXPECT_FALSE(fs::exists(dir / "spool/outbox/q.eml.tmp"));
}

TEST_F(SpoolTransactionTest, TheSweepUndoesWhatNeverCommittedAndLeavesFinishedMailAlone) {
    // What a run killed at different points leaves behind.
    std::ofstream(dir / "spool/outbox/done.eml") << "finished";
    std::ofstream(dir / "spool/outbox/done.json") << "{}";
    std::ofstream(dir / "spool/outbox/staged.eml.tmp") << "never committed";
    std::ofstream(dir / "spool/outbox/staged.json.tmp") << "{}";
    std::ofstream(dir / "spool/outbox/orphan.json") << "{}";
    std::ofstream(dir / "spool/outbox/report.json.tmp123456") << "interrupted atomic write";
    fs::create_directories(dir / "quarantine/a/b");
    std::ofstream(dir / "quarantine/a/b/q.DF") << "quarantined";
    std::ofstream(dir / "quarantine/a/b/q.json") << "{}";

    gw::RecoveryReport r = gw::recoverSpool({path("spool/outbox"), path("quarantine")}, path("spool/done.log"));
    EXPECT_EQ(r.removedStaged, 2u);
    EXPECT_EQ(r.removedOrphans, 1u);
    EXPECT_EQ(r.removedTemporary, 1u);
    EXPECT_EQ(files(), (std::vector<std::string>{"quarantine/a/b/q.DF", "quarantine/a/b/q.json",
                                                 "spool/outbox/done.eml", "spool/outbox/done.json"}));
    // A second sweep finds nothing to do.
    r = gw::recoverSpool({path("spool/outbox"), path("quarantine")}, path("spool/done.log"));
    EXPECT_EQ(r.removedStaged + r.removedOrphans + r.removedTemporary + r.renamed, 0u);
}

TEST_F(SpoolTransactionTest, ADoneLogCutByACrashStillReadsItsWholeLines) {
    ASSERT_TRUE(spooltest::isOk(gw::appendDoneRecord(path("spool/done.log"), {"d1", "q1", "a", "held", {"x"}})));
    std::ofstream(dir / "spool/done.log", std::ios::app) << "{\"v\":1,\"digest\":\"d2\",\"qu";
    gw::DoneLog log;
    ASSERT_TRUE(spooltest::isOk(gw::DoneLog::load(path("spool/done.log"), log)));
    EXPECT_EQ(log.size(), 1u);
    EXPECT_NE(log.find("d1"), nullptr);
}

TEST_F(SpoolTransactionTest, AnAbandonedTransactionRemovesItsStagedFiles) {
    {
        gw::SpoolTransaction tx(path("spool/done.log"));
        ASSERT_TRUE(spooltest::isOk(tx.stage({{path("spool/outbox/q.eml"), "mail"}})));
    }
    EXPECT_TRUE(files().empty());
}

}  // namespace

// The done log knows an input by its SHA-256: a log written by an earlier version must still
// recognise the same input, so the digest is the standard one in lower-case hex.
TEST(InputDigest, IsTheStandardSha256InLowerCaseHex) {
    std::string million(1000000, 'a');
    std::string varied;
    for (int i = 0; i < 100003; ++i) varied.push_back(static_cast<char>(i * 131 + (i >> 8)));
    const struct {
        const char* name;
        std::string input;
        const char* digest;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"a million a", million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(gw::inputDigest(c.input), c.digest) << c.name;
    // Any length and any byte, against a second implementation.
    for (size_t len : {size_t(55), size_t(56), size_t(64), size_t(100003)}) {
        const std::string in = varied.substr(0, len);
        gchar* want = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(in.data()), len);
        EXPECT_EQ(gw::inputDigest(in), want) << len;
        g_free(want);
    }
}
