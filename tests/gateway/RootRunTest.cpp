// Guards the service against a command run as root: on a spool that belongs to a service user the
// command works as that user, so every file it makes (the spool's folders, its lock, a held
// message, the log) stays usable by the service afterwards.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/CliRun.h"

namespace fs = std::filesystem;

namespace {

class RootRun : public clitest::CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "not root: the switch to the spool's owner is not tested";
        struct passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no user 'nobody' to own the spool";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run as 'nobody'";
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    struct stat statOf(const std::string& rel) const {
        struct stat st {};
        EXPECT_EQ(::lstat((dir / rel).c_str(), &st), 0) << rel;
        return st;
    }
    std::vector<std::string> held() const {
        std::vector<std::string> out;
        if (!fs::is_directory(dir / "var/spool/hold")) return out;
        for (const auto& e : fs::directory_iterator(dir / "var/spool/hold")) {
            if (e.path().extension() == ".eml") out.push_back("var/spool/hold/" + e.path().filename().string());
        }
        return out;
    }
    uid_t uid = 0;
    gid_t gid = 0;
};

// Nothing listens on port 1: the handoff fails and the message is held.
const char* const kHoldingScan = "scan --config gw.ini --action 'handoff:blob1;ip=127.0.0.1;port=1' ";

TEST_F(RootRun, AHoldByRootLeavesFilesTheServiceUserKeepsUsing) {
    // The service user's folder, the spool inside it not made yet.
    fs::create_directories(dir / "var");
    ASSERT_EQ(::chown((dir / "var").c_str(), uid, gid), 0);
    write("gw.ini", "[gateway]\nspool = var/spool\nstore =\nlog_level = 2\nlog_file = var/gw.log\n");
    write("a.eml", "From: a@example.org\nTo: b@example.org\nSubject: a\n\nbody\n");
    write("b.eml", "From: a@example.org\nTo: b@example.org\nSubject: b\n\nbody\n");

    clitest::CliRun r = clitest::runCli(dir, std::string(kHoldingScan) + "a.eml");
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_EQ(held().size(), 1u) << r.err;
    std::vector<std::string> made = {"var/spool", "var/spool/hold", "var/spool/.lock", "var/spool/done.log",
                                     "var/gw.log", held()[0]};
    for (const auto& rel : made) {
        SCOPED_TRACE(rel);
        struct stat st = statOf(rel);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
    }
    EXPECT_EQ(statOf("var/gw.log").st_mode & 07777, 0640u);

    // The service itself holds into the same spool afterwards.
    r = clitest::runProgram(dir.string(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                           "--regid=" + std::to_string(gid), "--clear-groups", FA_CLI_BINARY, "scan",
                                           "--config", "gw.ini", "--action", "handoff:blob1;ip=127.0.0.1;port=1",
                                           "b.eml"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(held().size(), 2u) << r.err;

    // And root's queue commands work on it as the service would.
    r = clitest::runCli(dir, "queue --config gw.ini list hold");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

// A --out folder that does not exist yet is the service user's too: made by root, the copies
// written after the switch could not go in.
TEST_F(RootRun, AnOutFolderMadeByRootBelongsToTheSpoolsOwner) {
    fs::create_directories(dir / "var");
    ASSERT_EQ(::chown((dir / "var").c_str(), uid, gid), 0);
    write("gw.ini", "[gateway]\nspool = var/spool\nstore =\nlog_level = 1\n");
    write("a.eml", "From: a@example.org\nTo: b@example.org\nSubject: a\n\nbody\n");
    clitest::CliRun r = clitest::runCli(dir, "scan --config gw.ini --action tagsubject:F[T] --out var/out a.eml");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "var/out/a.eml")) << r.err;
    EXPECT_EQ(statOf("var/out").st_uid, uid);
}

TEST_F(RootRun, ASpoolUnderRootsOwnFolderStaysRoots) {
    write("gw.ini", "[gateway]\nspool = var/spool\nstore =\nlog_level = 1\n");
    write("a.eml", "From: a@example.org\nTo: b@example.org\nSubject: a\n\nbody\n");
    clitest::CliRun r = clitest::runCli(dir, std::string(kHoldingScan) + "a.eml");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(statOf("var/spool/hold").st_uid, 0u);
}

}  // namespace
