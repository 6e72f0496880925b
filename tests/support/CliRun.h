#pragma once
// Runs the filteraction command as a user would, in a directory of the test's own, so the
// built-in settings put everything under that directory's var/.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace clitest {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string readFile(const std::filesystem::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

inline CliRun runCli(const std::filesystem::path& dir, const std::string& args) {
    std::filesystem::path outFile = dir / "stdout.txt";
    std::filesystem::path errFile = dir / "stderr.txt";
    std::string cmd = "cd '" + dir.string() + "' && '" FA_CLI_BINARY "' " + args + " >'" + outFile.string() +
                      "' 2>'" + errFile.string() + "'";
    CliRun r;
    int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    return r;
}

// A fresh directory per test with the resource bundles linked in; removed afterwards.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              (std::string("fa-cli-") + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::create_directory_symlink(std::filesystem::absolute(FA_TEST_DATA "/../../resources"),
                                                  dir / "resources");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir / name, std::ios::binary) << content;
    }
    std::filesystem::path dir;
};

}  // namespace clitest
