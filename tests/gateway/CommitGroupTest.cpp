// A group commit must keep every promise of a single commit: nothing is said to be done before
// its files and its done-log line are on disk, a failure settles exactly the messages it hit, and
// what a failed step leaves is what the start-up sweep knows how to finish.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "CommitGroup.h"
#include "DoneLog.h"
#include "SpoolFiles.h"
#include "SpoolRecovery.h"
#include "support/FaultyFileEnv.h"
#include "support/StatusCheck.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Settled {
    std::string id;
    int rc = -1;
    bool committed = false;
    std::string error;
    bool visibleWhenSettled = false;  // the message's file existed under its final name
    bool loggedWhenSettled = false;   // the done log had its line
};

class CommitGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("fa-group-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "spool/outbox");
        fs::create_directories(dir / "out");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& rel) const { return (dir / rel).string(); }
    std::vector<std::string> files(const std::string& sub) const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir / sub)) {
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string readLog() const {
        std::ifstream in(dir / "spool/done.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void waitForSettled(size_t count) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (settled.size() >= count) return;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    // One message: its spool file in `area`, and with `withOutput` a caller's copy and a report.
    void add(gw::CommitGroup& group, const std::string& id, bool withOutput = false,
             const std::string& area = "outbox") {
        auto tx = std::make_unique<gw::SpoolTransaction>(path("spool/done.log"), gw::Durability::Grouped, fileEnv);
        std::string final = path("spool/" + area + "/" + id + ".eml");
        ASSERT_TRUE(spooltest::isOk(tx->stage({{final, "mail " + id}})));
        if (withOutput) {
            ASSERT_TRUE(spooltest::isOk(tx->stageOutput(path("out/" + id + ".eml"), "copy " + id)));
            ASSERT_TRUE(spooltest::isOk(tx->stageReport(path("out/" + id + ".json"), "{}")));
        }
        std::string log = path("spool/done.log");
        group.add(std::move(tx), {"digest-" + id, id, "in/" + id, "delivered", {}},
                  [this, id, final, log](const gw::Status& status, bool committed) {
                      gw::DoneLog done;
                      (void)gw::DoneLog::load(log, done);
                      std::lock_guard<std::mutex> lock(mutex);
                      settled.push_back({id, status.error(), committed, status.text(), fs::exists(final),
                                         done.find("digest-" + id) != nullptr});
                  });
    }

    fs::path dir;
    spooltest::FaultyFileEnv fileEnv;  // the transactions' and, where a test says so, the group's
    std::mutex mutex;
    std::vector<Settled> settled;
};

constexpr gw::CommitGroup::Limits kOnlyExplicitFlush{1000, std::chrono::hours(1)};

TEST_F(CommitGroupTest, MessagesSettleOnceEachAfterTheirFilesAndLineAreDurable) {
    {
        gw::CommitGroup group(path("spool/done.log"), {8, 20ms});
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int m = 0; m < 25; ++m) add(group, "t" + std::to_string(t) + "m" + std::to_string(m), m % 2 == 0);
            });
        }
        for (auto& th : threads) th.join();
    }
    ASSERT_EQ(settled.size(), 100u);
    std::set<std::string> ids;
    for (const auto& s : settled) {
        SCOPED_TRACE(s.id);
        EXPECT_EQ(s.rc, 0) << s.error;
        EXPECT_TRUE(s.committed);
        EXPECT_TRUE(s.visibleWhenSettled);
        EXPECT_TRUE(s.loggedWhenSettled);
        ids.insert(s.id);
    }
    EXPECT_EQ(ids.size(), 100u);
    gw::DoneLog done;
    ASSERT_TRUE(spooltest::isOk(gw::DoneLog::load(path("spool/done.log"), done)));
    EXPECT_EQ(done.size(), 100u);
    EXPECT_EQ(files("spool/outbox").size(), 100u);
    EXPECT_EQ(files("out").size(), 4u * 13 * 2);  // a copy and a report for every other message, no temporary
}

TEST_F(CommitGroupTest, MessagesFromOneThreadSettleInTheOrderTheyJoined) {
    {
        // Two at a time: the third message waits for the timer's flush of the first two.
        gw::CommitGroup group(path("spool/done.log"), {2, 10ms});
        for (int m = 0; m < 9; ++m) add(group, "m" + std::to_string(m));
    }
    ASSERT_EQ(settled.size(), 9u);
    for (int m = 0; m < 9; ++m) EXPECT_EQ(settled[m].id, "m" + std::to_string(m));
}

TEST_F(CommitGroupTest, AWaitingMessageIsFlushedByTheTimerAlone) {
    gw::CommitGroup group(path("spool/done.log"), {1000, 20ms});
    add(group, "lonely");
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!settled.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].rc, 0);
}

TEST_F(CommitGroupTest, AFailedDoneLogWriteSettlesEveryMessageUncommittedAndShowsNone) {
    gw::CommitGroup group(path("spool/done.log"), kOnlyExplicitFlush, fileEnv);
    add(group, "a", true);
    add(group, "b");
    // The done-log append is the only write of a flush.
    fileEnv.fail(gw::FileStep::Write, ENOSPC);
    group.flush();
    ASSERT_EQ(settled.size(), 2u);
    for (const auto& s : settled) {
        EXPECT_EQ(s.rc, ENOSPC);
        EXPECT_FALSE(s.committed);
        EXPECT_NE(s.error.find("done.log"), std::string::npos) << s.error;
    }
    EXPECT_TRUE(files("spool/outbox").empty());
    // The caller's copy is the caller's once written; the report, which would tell of a commit
    // that did not happen, is gone.
    EXPECT_EQ(files("out"), (std::vector<std::string>{"out/a.eml"}));
}

TEST_F(CommitGroupTest, AFailureAfterTheDoneLineHitsOnlyItsMessageAndTheSweepFinishesIt) {
    gw::CommitGroup group(path("spool/done.log"), kOnlyExplicitFlush, fileEnv);
    add(group, "a");
    add(group, "b");
    add(group, "c");
    fileEnv.fail(gw::FileStep::Rename, EIO, 1);  // b's rename
    group.flush();
    ASSERT_EQ(settled.size(), 3u);
    EXPECT_EQ(settled[0].rc, 0);
    EXPECT_EQ(settled[1].rc, EIO);
    EXPECT_TRUE(settled[1].committed);
    EXPECT_NE(settled[1].error.find("b.eml.tmp"), std::string::npos) << settled[1].error;
    EXPECT_EQ(settled[2].rc, 0);

    gw::RecoveryReport r = gw::recoverSpool({path("spool/outbox")}, path("spool/done.log"));
    EXPECT_EQ(r.renamed, 1u);
    EXPECT_EQ(files("spool/outbox"), (std::vector<std::string>{"spool/outbox/a.eml", "spool/outbox/b.eml",
                                                               "spool/outbox/c.eml"}));
}

TEST_F(CommitGroupTest, SyncFailuresAreCaughtWhetherTheGroupSyncsFilesOrTheFilesystem) {
    struct Case {
        const char* name;
        int messages;
        bool settlesFailed;  // the first message's own fsync fails: it alone is not committed
    } cases[] = {
        // Two files or more: one syncfs; when it fails, each file's own fsync decides.
        {"syncfs fails, fsyncs succeed", 3, false},
        // One file: its own fsync, which fails.
        {"a lone file's fsync fails", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settled.clear();
        fs::remove_all(dir / "spool");
        fs::create_directories(dir / "spool/outbox");
        gw::CommitGroup group(path("spool/done.log"), kOnlyExplicitFlush, fileEnv);
        for (int m = 0; m < c.messages; ++m) add(group, "m" + std::to_string(m));
        fileEnv.fail(gw::FileStep::Sync, EIO);
        group.flush();
        ASSERT_EQ(settled.size(), static_cast<size_t>(c.messages));
        EXPECT_EQ(settled[0].rc != 0, c.settlesFailed) << settled[0].error;
        EXPECT_EQ(settled[0].committed, !c.settlesFailed);
        EXPECT_EQ(files("spool/outbox").size(), static_cast<size_t>(c.messages - (c.settlesFailed ? 1 : 0)));
    }
}

// A disk that fills up part-way through the group's done-log append: the lines that landed are
// commits (the log is never cut back), so their messages are finished; only the rest roll back.
// The fault is set through the group's own file system, and the timer's thread does the flush.
TEST_F(CommitGroupTest, AShortDoneLogWriteCommitsTheMessagesWhoseLinesLanded) {
    spooltest::FaultyFileEnv env;
    gw::CommitGroup group(path("spool/done.log"), {4, std::chrono::hours(1)}, env);
    // One message first, to learn how long a line is: every id below has the same length.
    add(group, "m0");
    group.flush();
    const size_t line = readLog().size();
    ASSERT_GT(line, 50u);
    // Two lines and a half land.
    env.shortWrite(2 * line + line / 2, ENOSPC);
    for (const char* id : {"m1", "m2", "m3", "m4"}) add(group, id);
    waitForSettled(5);
    ASSERT_EQ(settled.size(), 5u);
    for (const auto& s : settled) {
        SCOPED_TRACE(s.id);
        bool landed = s.id <= "m2";
        EXPECT_EQ(s.committed, landed);
        EXPECT_EQ(s.rc, landed ? 0 : ENOSPC) << s.error;
        EXPECT_EQ(s.visibleWhenSettled, landed);
        if (!landed) {
            EXPECT_NE(s.error.find("write"), std::string::npos) << s.error;
        }
    }
    EXPECT_EQ(files("spool/outbox"), (std::vector<std::string>{"spool/outbox/m0.eml", "spool/outbox/m1.eml",
                                                               "spool/outbox/m2.eml"}));

    // The next append starts on a fresh line: the torn one is passed over, and no record after it
    // is lost to it.
    add(group, "m5");
    group.flush();
    gw::DoneLog done;
    ASSERT_TRUE(spooltest::isOk(gw::DoneLog::load(path("spool/done.log"), done)));
    for (const char* id : {"m0", "m1", "m2", "m5"}) EXPECT_NE(done.find(std::string("digest-") + id), nullptr) << id;
    EXPECT_EQ(done.find("digest-m3"), nullptr);
    EXPECT_EQ(done.size(), 4u);
    EXPECT_EQ(done.ignored(), std::vector<std::string>{"line 4 does not parse"});
}

// The lines are written but their sync fails: nobody can tell whether they will survive a crash,
// so the messages are finished (a rerun may repeat one; none is lost) and each says why.
TEST_F(CommitGroupTest, AFailedDoneLogSyncFinishesTheGroupAndSaysSo) {
    spooltest::FaultyFileEnv env;
    gw::CommitGroup group(path("spool/done.log"), kOnlyExplicitFlush, env);
    for (const char* id : {"a", "b", "c"}) add(group, id);
    // The first sync is the group's syncfs of the staged files; the second is the done log's.
    env.fail(gw::FileStep::Sync, EIO, 1);
    std::thread([&] { group.flush(); }).join();
    ASSERT_EQ(settled.size(), 3u);
    for (const auto& s : settled) {
        SCOPED_TRACE(s.id);
        EXPECT_TRUE(s.committed);
        EXPECT_EQ(s.rc, EIO);
        EXPECT_TRUE(s.visibleWhenSettled);
        EXPECT_NE(s.error.find("fsync"), std::string::npos) << s.error;
        EXPECT_NE(s.error.find("finished all the same"), std::string::npos) << s.error;
    }
    EXPECT_EQ(files("spool/outbox").size(), 3u);
}

// The files are renamed into place and the line is written, but one directory's sync fails: a
// crash could still lose those renames, so every message with a file in that directory says so
// (committed, with the failure), and only those. The failure meets the timer's thread, which
// flushes the full group.
TEST_F(CommitGroupTest, AFailedDirectorySyncAfterThePublishIsReportedForTheMessagesInIt) {
    fs::create_directories(dir / "spool/held");
    spooltest::FaultyFileEnv env;
    env.failDirectorySync(path("spool/held"), EIO);
    gw::CommitGroup group(path("spool/done.log"), {4, std::chrono::hours(1)}, env);
    add(group, "a");
    add(group, "b", false, "held");
    add(group, "c");
    add(group, "d", false, "held");
    waitForSettled(4);
    ASSERT_EQ(settled.size(), 4u);
    for (const auto& s : settled) {
        SCOPED_TRACE(s.id);
        bool held = s.id == "b" || s.id == "d";
        EXPECT_TRUE(s.committed);
        EXPECT_TRUE(s.visibleWhenSettled);
        EXPECT_TRUE(s.loggedWhenSettled);
        EXPECT_EQ(s.rc, held ? EIO : 0) << s.error;
        if (held) {
            EXPECT_NE(s.error.find("spool/held"), std::string::npos) << s.error;
        }
    }
}

}  // namespace
