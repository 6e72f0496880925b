// Administrators writing while a scanner loads: separate processes on one store file never
// make each other fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NameObjectAccess.h"
#include "NamedObjectLoader.h"
#include "RdbmsInterface.h"
#include "policy/StoreTempDir.h"

namespace {

constexpr int kRecordsPerWriter = 150;

// The body of a writer process: adds its records one connection at a time, as separate
// `filteraction admin add` runs would. The exit status counts the failures.
[[noreturn]] void writerProcess(const std::string& path, int writer) {
    KOLM::RdbmsInterface::setStorePath(path);
    NameObjectAccess access(writer % 2 == 0 ? NAOBJ_QUARANTINE : NAOBJ_ARCHIVE);
    int failures = 0;
    for (int i = 0; i < kRecordsPerWriter; ++i) {
        std::string name = "w" + std::to_string(writer) + "-" + std::to_string(i);
        std::string content = "7:" + std::to_string(name.size()) + ":" + name + ":";
        unsigned id = 0;
        if (access.add(0, name.c_str(), content.c_str(), id) != KOLM_OK) ++failures;
    }
    _exit(failures > 255 ? 255 : failures);
}

TEST(NamedObjectLoaderConcurrencyTest, WritersAndALoadingScannerRunSideBySide) {
    storetest::TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    // No store yet: the processes also race to create it.
    const std::string path = tmp.path("shared.db");

    std::vector<pid_t> writers;
    for (int w = 0; w < 2; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) writerProcess(path, w);
        writers.push_back(pid);
    }

    size_t loads = 0;
    size_t lastTotal = 0;
    std::string firstError;
    auto loadOnce = [&]() {
        NamedObjMgrForScanner mgr;
        std::string error;
        std::vector<gw::SkippedNamedObject> skipped;
        if (!gw::loadNamedObjects(path, mgr, error, nullptr, &skipped)) {
            if (firstError.empty()) firstError = error;
            return;
        }
        ++loads;
        size_t total = mgr.size() + skipped.size();
        EXPECT_GE(total, lastTotal) << "a load saw fewer records than the one before";
        lastTotal = total;
    };

    int running = static_cast<int>(writers.size());
    std::vector<int> statuses(writers.size(), -1);
    while (running > 0) {
        loadOnce();
        for (size_t i = 0; i < writers.size(); ++i) {
            if (statuses[i] != -1) continue;
            int status = 0;
            if (waitpid(writers[i], &status, WNOHANG) == writers[i]) {
                statuses[i] = status;
                --running;
            }
        }
    }

    EXPECT_EQ(firstError, "");
    for (int status : statuses) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "adds that failed in a writer";
    }
    EXPECT_GT(loads, 1u);

    NamedObjMgrForScanner mgr;
    std::string error;
    std::vector<gw::SkippedNamedObject> skipped;
    ASSERT_TRUE(gw::loadNamedObjects(path, mgr, error, nullptr, &skipped)) << error;
    EXPECT_EQ(mgr.size(), 2u * kRecordsPerWriter);
    EXPECT_TRUE(skipped.empty());
}

}  // namespace
