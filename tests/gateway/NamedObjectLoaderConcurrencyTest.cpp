// Administrators writing while a scanner loads: separate processes on one store file never
// make each other fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "NameObjectAccess.h"
#include "NamedObjectLoader.h"
#include "RdbmsInterface.h"
#include "policy/StoreTempDir.h"
#include "support/ProcessGate.h"

namespace {

constexpr int kWriters = 2;
constexpr int kRounds = 10;
constexpr int kRecordsPerRound = 15;

// The body of a writer process: in each round, once its gate opens, adds its records one
// connection at a time, as separate `filteraction admin add` runs would, then says so with one
// byte on `done`. The exit status counts the failures.
[[noreturn]] void writerProcess(const std::string& path, int writer, std::vector<std::unique_ptr<proctest::Gate>>& gates,
                                int done) {
    for (auto& g : gates) g->leaveToParent();
    KOLM::RdbmsInterface::setStorePath(path);
    NameObjectAccess access(writer % 2 == 0 ? NAOBJ_QUARANTINE : NAOBJ_ARCHIVE);
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        gates[round]->wait();
        for (int i = 0; i < kRecordsPerRound; ++i) {
            std::string name = "w" + std::to_string(writer) + "-" + std::to_string(round) + "-" + std::to_string(i);
            std::string content = "7:" + std::to_string(name.size()) + ":" + name + ":";
            unsigned id = 0;
            if (access.add(0, name.c_str(), content.c_str(), id) != KOLM_OK) ++failures;
        }
        if (::write(done, "x", 1) != 1) ++failures;
    }
    _exit(failures > 255 ? 255 : failures);
}

TEST(NamedObjectLoaderConcurrencyTest, WritersAndALoadingScannerRunSideBySide) {
    storetest::TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    // No store yet: the first round also races to create it.
    const std::string path = tmp.path("shared.db");

    // Each round, the scanner loads while the writers add: the gates make every load overlap
    // writing, and the acknowledgements tell how many records were committed before it began.
    std::vector<std::unique_ptr<proctest::Gate>> gates;
    for (int r = 0; r < kRounds; ++r) {
        gates.push_back(std::make_unique<proctest::Gate>());
        ASSERT_TRUE(gates.back()->ok());
    }
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(done[0]);
            writerProcess(path, w, gates, done[1]);
        }
        writers.push_back(pid);
    }
    ::close(done[1]);

    size_t lastTotal = 0;
    size_t loads = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t committed = static_cast<size_t>(round) * kWriters * kRecordsPerRound;
        gates[round]->open();
        NamedObjMgrForScanner mgr;
        std::string error;
        std::vector<gw::SkippedNamedObject> skipped;
        if (gw::loadNamedObjects(path, mgr, error, nullptr, &skipped)) {
            ++loads;
            size_t total = mgr.size() + skipped.size();
            EXPECT_GE(total, lastTotal) << "a load saw fewer records than the one before";
            EXPECT_GE(total, committed) << "a load missed records committed before it began";
            lastTotal = total;
        } else {
            ADD_FAILURE() << "a load failed while writers were adding: " << error;
        }
        // Wait for every writer to finish the round: one byte each.
        for (int w = 0; w < kWriters; ++w) {
            char c;
            ssize_t n;
            do n = ::read(done[0], &c, 1);
            while (n < 0 && errno == EINTR);
            ASSERT_EQ(n, 1) << "a writer stopped early";
        }
    }
    ::close(done[0]);
    EXPECT_EQ(loads, static_cast<size_t>(kRounds));

    for (pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "adds that failed in a writer";
    }

    NamedObjMgrForScanner mgr;
    std::string error;
    std::vector<gw::SkippedNamedObject> skipped;
    ASSERT_TRUE(gw::loadNamedObjects(path, mgr, error, nullptr, &skipped)) << error;
    EXPECT_EQ(mgr.size(), static_cast<size_t>(kWriters * kRounds * kRecordsPerRound));
    EXPECT_TRUE(skipped.empty());
}

}  // namespace
