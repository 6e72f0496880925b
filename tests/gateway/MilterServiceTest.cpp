// The milter as a service the MTA depends on: the permissions of its unix socket (the MTA runs as
// another user and needs write permission to connect), and a stop that frees the socket at once,
// so a restart listens without waiting and the MTA's tempfails last no longer than the restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "support/CliRun.h"
#include "support/MilterProcess.h"

namespace {

class MilterService : public clitest::CliTest {
protected:
    void writeSettings(const std::string& socket, const std::string& milterExtra) {
        write("milter.ini", "[gateway]\nstore =\nspool = var/spool\n[milter]\nsocket = " + socket + "\n" + milterExtra +
                                "\n[rule tag]\nid = 1\nheader = Subject: ^buy\naction = tagsubject:F[SPAM]\n");
    }
    // A socket path short enough for sun_path wherever the temporary directory is.
    std::string socketPath() const { return (dir / "m.sock").string(); }
};

TEST_F(MilterService, TheUnixSocketGetsSocketMode) {
    ASSERT_LT(socketPath().size(), 100u);
    struct Case {
        std::string extra;
        mode_t mode;
    } cases[] = {
        {"", 0660},  // the default: the MTA's user in the service's group can connect
        {"socket_mode = 0600", 0600},
        {"socket_mode = 770", 0770},
        {"socket_mode = 0666", 0666},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        writeSettings("unix:" + socketPath(), c.extra);
        miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", 0, socketPath());
        ASSERT_TRUE(milter.ok()) << milter.log();
        struct stat st {};
        ASSERT_EQ(::stat(socketPath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(milter.stop(), 0) << milter.log();
    }
}

// libmilter's listener looks at its stop flag only every few seconds; an idle milter must not
// wait for that. The bound is generous: a stop that works takes milliseconds, one that waits for
// the listener takes about five seconds (the start-up check's connection has just reset its wait).
TEST_F(MilterService, SigtermStopsAnIdleMilterAndARestartListensAtOnce) {
    ASSERT_LT(socketPath().size(), 100u);
    const unsigned port = miltertest::freePort();
    ASSERT_NE(port, 0u);
    struct Case {
        std::string socket;
        unsigned port;
        std::string unixPath;
    } cases[] = {
        {"inet:" + std::to_string(port) + "@127.0.0.1", port, ""},
        {"unix:" + socketPath(), 0, socketPath()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket);
        writeSettings(c.socket, "");
        miltertest::MilterProcess first(FA_CLI_BINARY, dir.string(), "milter.ini", c.port, c.unixPath);
        ASSERT_TRUE(first.ok()) << first.log();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(first.stop(), 0) << first.log();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_NE(first.log().find("milter: stopped"), std::string::npos) << first.log();

        miltertest::MilterProcess second(FA_CLI_BINARY, dir.string(), "milter.ini", c.port, c.unixPath);
        EXPECT_TRUE(second.ok()) << second.log();
        EXPECT_EQ(second.stop(), 0) << second.log();
    }
}

// socket_mode is for a unix socket; with an inet socket it has nothing to act on and the milter
// starts as usual.
TEST_F(MilterService, AnInetSocketLeavesSocketModeAside) {
    const unsigned port = miltertest::freePort();
    ASSERT_NE(port, 0u);
    writeSettings("inet:" + std::to_string(port) + "@127.0.0.1", "socket_mode = 0600");
    miltertest::MilterProcess milter(FA_CLI_BINARY, dir.string(), "milter.ini", port);
    EXPECT_TRUE(milter.ok()) << milter.log();
    EXPECT_EQ(milter.stop(), 0) << milter.log();
}

}  // namespace
