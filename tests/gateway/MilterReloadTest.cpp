// Running milters follow the store: a stamp changed with `admin update` is used by every milter
// on the store within its reload interval, and at once after SIGHUP, with no restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/CliRun.h"
#include "support/MilterProcess.h"
#include "support/PostgresCluster.h"

namespace fs = std::filesystem;
using clitest::CliRun;
using clitest::runCli;
using clitest::runProgram;

namespace {

class MilterReload : public clitest::CliTest {
public:
    // Frees the shared cluster once, after the last test of the suite, rather than after each
    // test.
    static void TearDownTestSuite() { cluster().reset(); }

protected:
    // A function-local static: it stays empty until a test that needs Postgres creates it, and
    // every test in the suite then shares that one cluster.
    static std::unique_ptr<pgtest::PostgresCluster>& cluster() {
        static std::unique_ptr<pgtest::PostgresCluster> c;
        return c;
    }

    // Adds the stamp the rule uses; its id.
    std::string addStamp(const std::string& store, const std::string& text) {
        // The CLI prints the new stamp's id on its first output line; the milter's rule refers to
        // the stamp by that id.
        CliRun r = runCli(dir, "admin --store '" + store + "' add stamp --name footer --placement 2 --text '" + text + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        // If the output has no CR or LF, find_first_of gives npos and the whole output is
        // returned; a failed run gives an empty id, which the callers assert against.
        return r.out.substr(0, r.out.find_first_of("\r\n"));
    }

    // One milter in a folder of its own (its own spool), on the shared store.
    std::unique_ptr<miltertest::MilterProcess> startMilter(const std::string& name, const std::string& store,
                                                           const std::string& stamp, unsigned reload, unsigned& port) {
        // Each milter gets its own folder, so two milters on one store never share a spool.
        fs::path home = dir / name;
        fs::create_directories(home);
        // The same port goes both into the settings and to MilterProcess, which uses it to check
        // that the milter listens.
        port = miltertest::freePort();
        // store_reload is the check interval in seconds, and the rule stamps every message with
        // the given stamp id.
        std::ofstream(home / "milter.ini") << "[gateway]\nstore = " << store << "\nstore_reload = " << reload
                                          << "\nspool = var/spool\n[milter]\nsocket = inet:" << port
                                          << "@127.0.0.1\n[rule stamp]\nid = 2\naction = stamp:1-" << stamp << "\n";
        return std::make_unique<miltertest::MilterProcess>(FA_CLI_BINARY, home.string(), "milter.ini", port);
    }

    // Sends one message; true when its body came back stamped with `text`.
    bool stampedWith(unsigned port, const std::string& text) {
        // The script's exit status is the verdict: 0 when stamped, 1 when the body differs, 2 when
        // there is no connection, 3 when the reply is not an accept.
        std::string lua =
            "local conn = mt.connect(\"inet:" + std::to_string(port) + "@127.0.0.1\", 40, 0.25)\n"
            "if conn == nil then os.exit(2) end\n"
            "mt.macro(conn, SMFIC_MAIL, \"i\", \"R1\")\n"
            "mt.mailfrom(conn, \"<alice@example.org>\")\n"
            "mt.rcptto(conn, \"<bob@example.net>\")\n"
            "mt.header(conn, \"From\", \"alice@example.org\")\n"
            "mt.header(conn, \"Subject\", \"report\")\n"
            "mt.bodystring(conn, \"Hello,\\r\\nthe figures are attached.\\r\\n\")\n"
            "mt.eom(conn)\n"
            "if mt.getreply(conn) ~= SMFIR_ACCEPT then os.exit(3) end\n"
            "local ok = mt.eom_check(conn, MT_BODYCHANGE, \"Hello,\\r\\nthe figures are attached.\\r\\n" + text +
            "\\r\\n\")\n"
            "mt.disconnect(conn)\n"
            "if not ok then os.exit(1) end\n";
        write("case-" + std::to_string(port) + ".lua", lua);
        CliRun r = runProgram(dir.string(), {"/usr/bin/miltertest", "-s", "case-" + std::to_string(port) + ".lua"});
        // Statuses 2 and 3 mean the exchange itself broke, so they fail the test here and also
        // count as not stamped.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.out << r.err;
        return r.status == 0;
    }

    // Seconds until a message through `port` is stamped with `text` (-1: not within `limit`).
    double secondsUntilStamped(unsigned port, const std::string& text, double limit) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            // The elapsed time is taken before each attempt, so a success reports when that
            // attempt began, and one last try still runs at the moment the limit is passed.
            double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (stampedWith(port, text)) return spent;
            if (spent > limit) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
};

TEST_F(MilterReload, TwoMiltersOnOnePostgresStoreUseAChangedStampWithinTheInterval) {
    // The cluster is created lazily by the first test that needs it, so a machine without Postgres
    // only skips this test.
    if (!cluster()) cluster() = std::make_unique<pgtest::PostgresCluster>();
    if (!cluster()->available()) GTEST_SKIP() << pgtest::PostgresCluster::skipReason();
    ASSERT_TRUE(cluster()->ok()) << cluster()->error();
    ASSERT_TRUE(cluster()->createDatabase("shared")) << cluster()->error();
    const std::string store = cluster()->uri("shared");
    const std::string stamp = addStamp(store, "Stamp A");
    ASSERT_FALSE(stamp.empty());

    // With a one-second interval, the 5-second limit below leaves four seconds for checking and
    // loading.
    constexpr unsigned kInterval = 1;
    unsigned portA = 0, portB = 0;
    auto a = startMilter("a", store, stamp, kInterval, portA);
    auto b = startMilter("b", store, stamp, kInterval, portB);
    ASSERT_TRUE(a->ok()) << a->log();
    ASSERT_TRUE(b->ok()) << b->log();
    // Both milters first show Stamp A, so the later change to Stamp B can only have come from a
    // reload.
    EXPECT_TRUE(stampedWith(portA, "Stamp A")) << a->log();
    EXPECT_TRUE(stampedWith(portB, "Stamp A")) << b->log();

    // The update keeps the stamp's id and changes only its text, so the settings stay valid and
    // only a reload of the store can show the new text.
    CliRun r = runCli(dir, "admin --store '" + store + "' update " + stamp + " --text 'Stamp B'");
    ASSERT_EQ(r.status, 0) << r.err;
    // One interval, plus the time of a check and a load on a busy machine.
    const double limit = kInterval + 4.0;
    EXPECT_GE(secondsUntilStamped(portA, "Stamp B", limit), 0) << a->log();
    EXPECT_GE(secondsUntilStamped(portB, "Stamp B", limit), 0) << b->log();
    EXPECT_EQ(a->stop(), 0) << a->log();
    EXPECT_EQ(b->stop(), 0) << b->log();
    EXPECT_NE(a->log().find("named objects reloaded"), std::string::npos) << a->log();
}

TEST_F(MilterReload, SighupReloadsAtOnceAndDoesNotStopTheMilter) {
    // The store is a file in the test folder, so this test does not need Postgres.
    const std::string store = (dir / "var/filteraction.db").string();
    const std::string stamp = addStamp(store, "Stamp A");
    ASSERT_FALSE(stamp.empty());
    unsigned port = 0;
    auto milter = startMilter("m", store, stamp, 0, port);  // no checks: SIGHUP only
    ASSERT_TRUE(milter->ok()) << milter->log();
    // The store is changed before any message is sent, so the Stamp A answer below shows that with
    // an interval of 0 the milter does not reload by itself.
    CliRun r = runCli(dir, "admin --store '" + store + "' update " + stamp + " --text 'Stamp B'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(stampedWith(port, "Stamp A")) << milter->log();

    // The signal goes straight to the milter's process, and the later stop must still exit with 0.
    ASSERT_EQ(::kill(milter->pid(), SIGHUP), 0);
    EXPECT_GE(secondsUntilStamped(port, "Stamp B", 5.0), 0) << milter->log();
    EXPECT_EQ(milter->stop(), 0) << milter->log();
    EXPECT_NE(milter->log().find("SIGHUP: reloading the named objects"), std::string::npos) << milter->log();
}

}  // namespace
