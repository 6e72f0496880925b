/*
 * Runs the built command-line program inside a per-test directory and captures its exit status,
 * standard output and standard error. runCli goes through the shell, while runProgram forks and
 * execs the argument list directly. Both send the child's output to stdout.txt and stderr.txt in
 * that directory and read the files back once it ends, so the directory must exist first; CliTest
 * creates it in SetUp and deletes it in TearDown.
 */
#pragma once
// Runs the filteraction command as a user would, in a directory of the test's own, so the
// built-in settings put everything under that directory's var/.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace clitest {

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that is absent or unreadable yields an empty string.
inline std::string readFile(const std::filesystem::path& p) {
    std::stringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
}

inline CliRun runCli(const std::filesystem::path& dir, const std::string& args) {
    std::filesystem::path outFile = dir / "stdout.txt";
    std::filesystem::path errFile = dir / "stderr.txt";
    // `args` is inserted as-is, so the shell splits, expands and redirects it as it would on a
    // command line.
    std::string cmd = "cd '" + dir.string() + "' && '" FA_CLI_BINARY "' " + args + " >'" + outFile.string() +
                      "' 2>'" + errFile.string() + "'";
    CliRun r;
    int rc = std::system(cmd.c_str());
    // A child ended by a signal, or a failed `system` call, leaves the status at -1.
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    return r;
}

// Runs a program with exactly these arguments (no shell) in `dir`.
inline CliRun runProgram(const std::string& dir, const std::vector<std::string>& argv) {
    std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The files are opened before `chdir`, so a relative `dir` is resolved from the test's
        // working directory; any failure here exits 127.
        if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) _exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // Reached only when execv fails; execv does no PATH search, so `argv[0]` must be a path,
        // taken relative to `dir`.
        _exit(127);
    }
    CliRun r;
    int status = 0;
    // The status stays -1 when fork fails or the child ends on a signal.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

// A fresh directory per test with the resource bundles linked in; removed afterwards.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both the process id and the test name go into the path, so concurrent runs and separate
        // tests never share a directory.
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
