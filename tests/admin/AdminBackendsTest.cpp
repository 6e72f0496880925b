// `filteraction admin` works the same on an SQLite file and on a PostgreSQL store, and `admin
// copy` moves a store between them with its ids.
#include <gtest/gtest.h>

#include <string>

#include "support/CliRun.h"
#include "support/StoreBackends.h"

using clitest::CliRun;
using clitest::runCli;
using storetest::Backend;

namespace {

// Each test runs once for every backend value given at the bottom of this file. The admin() helper
// names the store on every call, and appends args to the shell command as written, so each case
// quotes its own values.
class AdminOnBothBackEnds : public storetest::BackendTest {
protected:
    CliRun admin(const std::string& store, const std::string& args) {
        return runCli(tmp.dir(), "admin --store '" + store + "' " + args);
    }
};

TEST_P(AdminOnBothBackEnds, SubCommandsGiveTheSameOutput) {
    const std::string store = freshStore();
    struct Case {
        std::string args;
        int status;
        std::string out;  // the start of stdout, or of stderr when the status is not 0
    };
    // The cases run in order against one store, and later ones depend on earlier ones. The two
    // adds take ids 1 and 2, the second "footer" is a duplicate and gives 1401, and "get 2" gives
    // 1405 only because "remove 2" ran just before it.
    const Case cases[] = {
        {"add stamp --name footer --placement 2 --text 'Scanned'", 0, "1\n"},
        {"add quarantine --name Default --aging-days 14", 0, "2\n"},
        {"add stamp --name footer --text 'again'", 1, "error 1401:"},
        {"update 1 --text 'Scanned twice'", 0, ""},
        {"list stamp", 0, "1\tfooter\n"},
        {"get 1", 0, "id: 1\nkind: stamp\nstore-key: 0\nname: footer\n"},
        {"--json list stamp", 0, "[{\"changed\":true,\"flag2\":false,\"id\":1,\"name\":\"footer\"}]"},
        {"remove 2", 0, ""},
        {"get 2", 1, "error 1405:"},
        {"bind 0-0 1", 0, "1-1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = admin(store, c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::string& shown = c.status == 0 ? r.out : r.err;
        // Only a prefix is compared, so for failures just the start of stderr up to the code must
        // match, and the message text after it is free.
        EXPECT_EQ(shown.substr(0, c.out.size()), c.out) << shown;
    }
}

TEST_P(AdminOnBothBackEnds, CopyMovesEveryRecordWithItsIdToTheOtherBackEnd) {
    if (!needCluster()) GTEST_SKIP() << pgtest::PostgresCluster::skipReason();
    ASSERT_TRUE(cluster()->ok()) << cluster()->error();
    const std::string from = freshStore();
    // The destination always sits on the other backend, so each run of this test copies in one
    // direction.
    const std::string to = freshStore(GetParam() == Backend::Sqlite ? Backend::Postgres : Backend::Sqlite);
    ASSERT_EQ(admin(from, "add stamp --name a --text A").status, 0);
    ASSERT_EQ(admin(from, "add stamp --name b --text B").status, 0);
    // Removing record 1 leaves only id 2. A copy that renumbered its records would then list
    // "1\tb" instead of "2\tb".
    ASSERT_EQ(admin(from, "remove 1").status, 0);

    CliRun r = runCli(tmp.dir(), "admin copy --from '" + from + "' --to '" + to + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(admin(to, "list stamp").out, "2\tb\n");
    // Getting 3 rather than 1 shows that the target's id sequence continues past the copied ids.
    EXPECT_EQ(admin(to, "add stamp --name c --text C").out, "3\n");

    struct Refusal {
        std::string args;
        int status;
        const char* says;
    };
    // The first copy has already filled the target, so copying again is refused with status 1. A
    // copy onto itself and a copy from a missing file are usage errors with status 2.
    const Refusal refusals[] = {
        {"copy --from '" + from + "' --to '" + to + "'", 1, "already holds 2 records"},
        {"copy --from '" + from + "' --to '" + from + "'", 2, "the same store"},
        {"copy --from '" + tmp.path("absent.db") + "' --to '" + to + "'", 2, "no store at"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.args);
        CliRun refused = runCli(tmp.dir(), "admin " + c.args);
        EXPECT_EQ(refused.status, c.status) << refused.err;
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    }
    // None of the refusals touched the target.
    EXPECT_EQ(admin(to, "list stamp").out, "2\tb\n3\tc\n");
}

// The empty prefix leaves the test names as just the suite name plus the name that backendName
// gives each value.
INSTANTIATE_TEST_SUITE_P(, AdminOnBothBackEnds, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         storetest::backendName);

}  // namespace
