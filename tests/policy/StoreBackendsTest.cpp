// The named-object store gives the same results on both back ends: one table of operations run
// on an SQLite file and on a PostgreSQL database, the change counter, copying between back ends,
// concurrent writers, and PostgreSQL's lost connections.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "KolmNamedObj.h"
#include "NamedObjectTable.h"
#include "RdbmsInterface.h"
#include "StoreLocation.h"
#include "support/ProcessGate.h"
#include "support/StoreBackends.h"

using KOLM::RdbmsInterface;
using storetest::Backend;

namespace {

class StoreOnBothBackEnds : public storetest::BackendTest {};

std::string added(RdbmsInterface& db, unsigned key, NaObjType kind, const std::string& name,
                  const std::string& content = "7:7:Default:") {
    unsigned id = 0;
    if (!KolmNamedObj::add(db, key, name.c_str(), content.c_str(), kind, id)) return "error: " + db.lastError();
    return "id " + std::to_string(id);
}

std::string modified(RdbmsInterface& db, unsigned id, unsigned key, NaObjType kind, const std::string& name,
                     const std::string& content) {
    if (!KolmNamedObj::modify(db, id, key, name.c_str(), content.c_str(), kind)) return "error: " + db.lastError();
    return "ok";
}

std::string listed(RdbmsInterface& db, unsigned key, NaObjType kind) {
    std::vector<SummaryNamedObject> rows;
    if (!KolmNamedObj::getIds(db, key, kind, rows)) return "error: " + db.lastError();
    std::string out;
    for (const auto& r : rows) out += std::to_string(r.id) + (r.flag1 ? "*" : "") + ":" + r.name + " ";
    return out;
}

std::string got(RdbmsInterface& db, unsigned id) {
    std::string name, content;
    if (!KolmNamedObj::getContentBlob(db, id, name, content)) return "error: " + db.lastError();
    return name + "|" + content;
}

std::string removed(RdbmsInterface& db, unsigned key, unsigned id) {
    KolmErrC code = KolmNamedObj::remove(db, key, id);
    return code == KOLM_OK ? "ok" : "code " + std::to_string(code) + ": " + db.lastError();
}

// Every byte but NUL (the API takes C strings), and text that would change a statement built by
// pasting it in.
std::string everyByte() {
    std::string s;
    for (int c = 1; c < 256; ++c) s += static_cast<char>(c);
    return s;
}
const std::string kSqlText = "x'); DELETE FROM named_object; -- ?1 $1 \\";

TEST_P(StoreOnBothBackEnds, EveryOperationGivesTheSameResult) {
    const std::string path = freshStore();
    struct Step {
        const char* what;
        std::function<std::string(RdbmsInterface&)> run;
        std::string expect;  // the whole result, or the start of an error
    };
    const Step steps[] = {
        {"first add gets id 1", [](RdbmsInterface& db) { return added(db, 0, NAOBJ_STAMP, "footer"); }, "id 1"},
        {"the same name, key and kind is refused",
         [](RdbmsInterface& db) { return added(db, 0, NAOBJ_STAMP, "footer"); },
         "error: the name is taken by stamp record 1"},
        {"the same name under another key", [](RdbmsInterface& db) { return added(db, 1, NAOBJ_STAMP, "footer"); },
         "id 2"},
        {"the same name as another kind", [](RdbmsInterface& db) { return added(db, 0, NAOBJ_QUARANTINE, "footer"); },
         "id 3"},
        {"every byte in name and content",
         [](RdbmsInterface& db) { return added(db, 0, NAOBJ_STAMP, everyByte(), everyByte()); }, "id 4"},
        {"every byte comes back", [](RdbmsInterface& db) { return got(db, 4); }, everyByte() + "|" + everyByte()},
        {"statement text in a name is only a name",
         [](RdbmsInterface& db) { return added(db, 0, NAOBJ_STAMP, kSqlText, kSqlText); }, "id 5"},
        {"listing is by key and kind in id order", [](RdbmsInterface& db) { return listed(db, 0, NAOBJ_STAMP); },
         "1:footer 4:" + everyByte() + " 5:" + kSqlText + " "},
        {"writing back what is stored is not a change",
         [](RdbmsInterface& db) { return modified(db, 1, 0, NAOBJ_STAMP, "footer", "7:7:Default:"); }, "ok"},
        {"so the record is not marked", [](RdbmsInterface& db) { return listed(db, 1, NAOBJ_STAMP); }, "2:footer "},
        {"a new content marks the record",
         [](RdbmsInterface& db) {
             std::string r = modified(db, 1, 0, NAOBJ_STAMP, "footer", "7:7:Other:");
             return r + " " + listed(db, 0, NAOBJ_STAMP).substr(0, 9);
         },
         "ok 1*:footer"},
        {"a rename onto a taken name is refused",
         [](RdbmsInterface& db) { return modified(db, 5, 0, NAOBJ_STAMP, "footer", "x"); },
         "error: the name is taken by stamp record 1"},
        {"a change as another kind is refused",
         [](RdbmsInterface& db) { return modified(db, 1, 0, NAOBJ_QUARANTINE, "q", "x"); },
         "error: record 1 is a stamp record, not a quarantine record"},
        {"a change under another key is refused",
         [](RdbmsInterface& db) { return modified(db, 1, 7, NAOBJ_STAMP, "q", "x"); },
         "error: record 1 belongs to store key 0"},
        {"a change of a missing record is refused",
         [](RdbmsInterface& db) { return modified(db, 999, 0, NAOBJ_STAMP, "q", "x"); },
         "error: no record with id 999"},
        {"a removal under another key finds nothing", [](RdbmsInterface& db) { return removed(db, 1, 1); },
         "code " + std::to_string(KOLM_ERR_STORE_NO_RECORD)},
        {"a removal", [](RdbmsInterface& db) { return removed(db, 0, 5); }, "ok"},
        {"the removed record is gone", [](RdbmsInterface& db) { return got(db, 5); },
         "error: no record with id 5"},
        {"a removed id is not handed out again",
         [](RdbmsInterface& db) { return added(db, 0, NAOBJ_ARCHIVE, "archive"); }, "id 6"},
        {"the kind and key of a record",
         [](RdbmsInterface& db) {
             unsigned kind = 0, key = 0;
             auto found = KOLM::getNamedObjectKind(db, 2, kind, key);
             return found == KOLM::Lookup::Found ? std::to_string(kind) + "/" + std::to_string(key) : "missing";
         },
         std::to_string(NAOBJ_STAMP) + "/1"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A connection per operation, as the store's callers make them.
        RdbmsInterface db(path);
        ASSERT_TRUE(db.isOpen()) << db.lastError();
        std::string result = step.run(db);
        EXPECT_EQ(result.substr(0, step.expect.size()), step.expect) << result;
    }
}

TEST_P(StoreOnBothBackEnds, EveryWriteCountsOneChangeAndARefusedOneNone) {
    const std::string path = freshStore();
    RdbmsInterface db(path);
    ASSERT_TRUE(db.isOpen()) << db.lastError();
    auto count = [&db] {
        std::int64_t n = -1;
        EXPECT_TRUE(KOLM::readChangeCount(db, n)) << db.lastError();
        return n;
    };
    EXPECT_EQ(count(), 0);
    unsigned id = 0;
    ASSERT_TRUE(KolmNamedObj::add(db, 0, "a", "7:7:A:", NAOBJ_STAMP, id));
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(KolmNamedObj::add(db, 0, "a", "7:7:A:", NAOBJ_STAMP, id));
    EXPECT_EQ(count(), 1);
    ASSERT_TRUE(KolmNamedObj::modify(db, id, 0, "a", "7:7:B:", NAOBJ_STAMP));
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(KolmNamedObj::remove(db, 3, id), KOLM_ERR_STORE_NO_RECORD);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(KolmNamedObj::remove(db, 0, id), KOLM_OK);
    EXPECT_EQ(count(), 3);
}

TEST_P(StoreOnBothBackEnds, WritersOfOneNameAtOnceGetOneRecordAndClearRefusals) {
    // Every process opens a store that has no tables yet and adds the same name at the same
    // moment: the schema is made once, one add wins, and the others are told the name is taken.
    constexpr int kProcesses = 4;
    const std::string path = freshStore();
    proctest::Gate gate;
    ASSERT_TRUE(gate.ok());
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            gate.leaveToParent();
            gate.wait();
            RdbmsInterface db(path);
            unsigned id = 0;
            if (KolmNamedObj::add(db, 0, "same", "7:7:Default:", NAOBJ_STAMP, id)) _exit(0);
            _exit(db.lastError().rfind("the name is taken by stamp record", 0) == 0 ? 3 : 4);
        }
        children.push_back(pid);
    }
    gate.open();
    int won = 0, refused = 0;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        won += WEXITSTATUS(status) == 0;
        refused += WEXITSTATUS(status) == 3;
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(refused, kProcesses - 1);
}

TEST_P(StoreOnBothBackEnds, CopyToTheOtherBackEndKeepsIdsBytesFlagsAndTheIdCounter) {
    if (!needCluster()) GTEST_SKIP() << pgtest::PostgresCluster::skipReason();
    ASSERT_TRUE(cluster()->ok()) << cluster()->error();
    const Backend other = GetParam() == Backend::Sqlite ? Backend::Postgres : Backend::Sqlite;
    const std::string from = freshStore();
    const std::string to = freshStore(other);
    {
        RdbmsInterface db(from);
        unsigned id = 0;
        ASSERT_TRUE(KolmNamedObj::add(db, 0, "a", "7:7:A:", NAOBJ_STAMP, id));
        ASSERT_TRUE(KolmNamedObj::add(db, 2, everyByte().c_str(), everyByte().c_str(), NAOBJ_NOTIFY, id));
        ASSERT_TRUE(KolmNamedObj::add(db, 0, "gone", "x", NAOBJ_ARCHIVE, id));
        ASSERT_EQ(KolmNamedObj::remove(db, 0, id), KOLM_OK);  // id 3 was handed out
        ASSERT_TRUE(KolmNamedObj::modify(db, 1, 0, "a", "7:7:B:", NAOBJ_STAMP));
    }
    RdbmsInterface source(from);
    RdbmsInterface target(to);
    std::size_t copied = 0;
    std::string error;
    ASSERT_TRUE(KOLM::copyNamedObjects(source, target, copied, error)) << error;
    EXPECT_EQ(copied, 2u);
    for (const std::string& store : {from, to}) {
        SCOPED_TRACE(KOLM::displayStore(store));
        RdbmsInterface db(store);
        EXPECT_EQ(listed(db, 0, NAOBJ_STAMP), "1*:a ");
        EXPECT_EQ(listed(db, 2, NAOBJ_NOTIFY), "2:" + everyByte() + " ");
        EXPECT_EQ(got(db, 2), everyByte() + "|" + everyByte());
    }
    EXPECT_EQ(added(target, 0, NAOBJ_STAMP, "new"), "id 4");
    // Into a store that holds records: refused, and nothing changes there.
    ASSERT_FALSE(KOLM::copyNamedObjects(source, target, copied, error));
    EXPECT_NE(error.find("already holds 3 records"), std::string::npos) << error;
    EXPECT_EQ(listed(target, 0, NAOBJ_STAMP), "1*:a 4:new ");
}

INSTANTIATE_TEST_SUITE_P(, StoreOnBothBackEnds, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         storetest::backendName);

// PostgreSQL only: what a server adds to what can go wrong.
class PostgresStore : public storetest::BackendTest {};

TEST_P(PostgresStore, ALostConnectionIsMadeAgainOnceOutsideAWriteAndReportedWithinOne) {
    const std::string path = freshStore();
    const std::string database = path.substr(path.rfind('/') + 1);
    RdbmsInterface db(path);
    ASSERT_TRUE(db.isOpen()) << db.lastError();
    ASSERT_EQ(added(db, 0, NAOBJ_STAMP, "a"), "id 1");
    const std::string dropOthers =
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database + "'";

    ASSERT_TRUE(cluster()->sql(dropOthers)) << cluster()->error();
    EXPECT_EQ(listed(db, 0, NAOBJ_STAMP), "1:a ");

    {
        RdbmsInterface::WriteTransaction tx(db);
        ASSERT_TRUE(tx.started()) << db.lastError();
        ASSERT_TRUE(cluster()->sql(dropOthers)) << cluster()->error();
        EXPECT_FALSE(db.execute("DELETE FROM named_object"));
        EXPECT_NE(db.lastError().find("lost during a write"), std::string::npos) << db.lastError();
        EXPECT_FALSE(tx.commit());
    }
    // The next operation connects again; the write was not made.
    EXPECT_EQ(listed(db, 0, NAOBJ_STAMP), "1:a ");
}

TEST_P(PostgresStore, StoreThatCannotBeReachedOrReadFailsWithoutItsPassword) {
    struct Case {
        const char* what;
        std::string uri;
        const char* reason;
    };
    unsigned closed = miltertest::freePort();
    const Case cases[] = {
        {"no server on the port", "postgresql://fa:s3cret@127.0.0.1:" + std::to_string(closed) + "/postgres",
         "connecting to the store"},
        {"no such database", cluster()->uri("absent") + "?password=s3cret", "connecting to the store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RdbmsInterface db(c.uri);
        EXPECT_FALSE(db.isOpen());
        EXPECT_NE(db.lastError().find(c.reason), std::string::npos) << db.lastError();
        EXPECT_EQ(RdbmsInterface::lastFailure().find("s3cret"), std::string::npos) << RdbmsInterface::lastFailure();
        EXPECT_NE(RdbmsInterface::lastFailure().find("***"), std::string::npos) << RdbmsInterface::lastFailure();
    }
    // A store of a newer schema is not used.
    const std::string path = freshStore();
    { RdbmsInterface make(path); }
    ASSERT_TRUE(cluster()->sql("UPDATE store_meta SET value = 2 WHERE key = 'schema_version'",
                               path.substr(path.rfind('/') + 1)));
    RdbmsInterface newer(path);
    EXPECT_FALSE(newer.isOpen());
    EXPECT_NE(newer.lastError().find("schema version 2"), std::string::npos) << newer.lastError();
}

INSTANTIATE_TEST_SUITE_P(, PostgresStore, ::testing::Values(Backend::Postgres), storetest::backendName);

TEST(StoreLocation, PasswordsAreNotShown) {
    const std::pair<const char*, const char*> cases[] = {
        {"var/filteraction.db", "var/filteraction.db"},
        {"postgresql://gw@db.example.org/store", "postgresql://gw@db.example.org/store"},
        {"postgresql://gw:pw@db.example.org:5433/store", "postgresql://gw:***@db.example.org:5433/store"},
        {"postgres://gw:p%40ss@db/store?sslmode=require&password=x&application_name=a",
         "postgres://gw:***@db/store?sslmode=require&password=***&application_name=a"},
        {"postgresql:///store?host=/run/pg&password=pw", "postgresql:///store?host=/run/pg&password=***"},
        {"postgresql://:pw@db/store", "postgresql://:***@db/store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(KOLM::displayStore(c.first), c.second);
    }
    EXPECT_TRUE(KOLM::isServerStore("postgres://db/x"));
    EXPECT_FALSE(KOLM::isServerStore("var/postgresql://x.db"));
}

}  // namespace
