// The named-object store over SQLite: schema, the statics of KolmNamedObj and their refusals.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KolmNamedObj.h"
#include "NamedObjectTable.h"
#include "RdbmsInterface.h"
#include "policy/StoreTempDir.h"
#include "support/ProcessGate.h"

using KOLM::RdbmsInterface;

namespace {

// Reads one value through a separate plain SQLite connection, to check what is on disk.
std::string sqlValue(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    std::string out = "(failed)";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW)
                out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            else if (rc == SQLITE_DONE)
                out = "(none)";
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        path = tmp.path("store.db");
    }

    unsigned addRecord(unsigned key, NaObjType kind, const char* name, const char* content = "7:7:Default:") {
        RdbmsInterface db(path);
        unsigned id = 0;
        EXPECT_TRUE(KolmNamedObj::add(db, key, name, content, kind, id)) << db.lastError();
        return id;
    }

    std::vector<SummaryNamedObject> list(unsigned key, NaObjType kind) {
        RdbmsInterface db(path);
        std::vector<SummaryNamedObject> rows;
        EXPECT_TRUE(KolmNamedObj::getIds(db, key, kind, rows)) << db.lastError();
        return rows;
    }

    storetest::TempDir tmp;
    std::string path;
};

TEST_F(StoreTest, FirstUseCreatesTheSchemaWithVersionAndWriteAheadLog) {
    {
        RdbmsInterface db(path);
        ASSERT_TRUE(db.isOpen()) << db.lastError();
    }
    EXPECT_EQ(sqlValue(path, "SELECT value FROM store_meta WHERE key = 'schema_version'"), "1");
    EXPECT_EQ(sqlValue(path, "PRAGMA journal_mode"), "wal");
    // Opening again keeps the one version row.
    RdbmsInterface again(path);
    ASSERT_TRUE(again.isOpen()) << again.lastError();
    EXPECT_EQ(sqlValue(path, "SELECT count(*) FROM store_meta"), "1");
}

TEST_F(StoreTest, StoreOfANewerSchemaIsNotOpened) {
    { RdbmsInterface db(path); }
    sqlValue(path, "UPDATE store_meta SET value = 2 WHERE key = 'schema_version'");
    RdbmsInterface db(path);
    EXPECT_FALSE(db.isOpen());
    EXPECT_NE(db.lastError().find("schema version 2"), std::string::npos) << db.lastError();
}

TEST_F(StoreTest, EveryOperationFailsOnAFileThatIsNotADatabase) {
    std::string bad = tmp.notADatabase();
    RdbmsInterface db(bad);
    EXPECT_FALSE(db.isOpen());
    EXPECT_FALSE(RdbmsInterface::lastFailure().empty());

    std::vector<SummaryNamedObject> rows(1);
    EXPECT_FALSE(KolmNamedObj::getIds(db, 0, NAOBJ_QUARANTINE, rows));
    EXPECT_TRUE(rows.empty());
    unsigned id = 77;
    EXPECT_FALSE(KolmNamedObj::add(db, 0, "A", "7:1:A:", NAOBJ_QUARANTINE, id));
    EXPECT_EQ(id, 77u);
    EXPECT_FALSE(KolmNamedObj::modify(db, 1, 0, "A", "7:1:A:", NAOBJ_QUARANTINE));
    std::string name = "kept", content = "kept";
    EXPECT_FALSE(KolmNamedObj::getContentBlob(db, 1, name, content));
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(KolmNamedObj::remove(db, 0, 1), KOLM_ERR_STORE_REMOVE);
}

TEST_F(StoreTest, DefaultConstructedInterfaceOpensTheProcessStorePath) {
    std::string before = RdbmsInterface::storePath();
    RdbmsInterface::setStorePath(path);
    {
        RdbmsInterface db;
        EXPECT_TRUE(db.isOpen()) << db.lastError();
        EXPECT_EQ(db.path(), path);
    }
    RdbmsInterface::setStorePath(before);
}

TEST_F(StoreTest, ListingIsByStoreKeyAndKindInIdOrder) {
    unsigned a = addRecord(0, NAOBJ_QUARANTINE, "Default");
    unsigned b = addRecord(0, NAOBJ_ARCHIVE, "Default");  // same name, other kind
    unsigned c = addRecord(3, NAOBJ_QUARANTINE, "Default");  // same name, other key
    unsigned d = addRecord(0, NAOBJ_QUARANTINE, "Alpha");
    EXPECT_TRUE(a < b && b < c && c < d);

    std::vector<SummaryNamedObject> rows = list(0, NAOBJ_QUARANTINE);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, a);
    EXPECT_EQ(rows[0].name, "Default");
    EXPECT_EQ(rows[1].id, d);
    EXPECT_EQ(rows[1].name, "Alpha");
    EXPECT_FALSE(rows[0].flag1);
    EXPECT_FALSE(rows[0].flag2);
    EXPECT_EQ(list(3, NAOBJ_QUARANTINE).size(), 1u);
    EXPECT_EQ(list(0, NAOBJ_ARCHIVE).size(), 1u);
    EXPECT_TRUE(list(0, NAOBJ_STAMP).empty());
}

TEST_F(StoreTest, DuplicateNameWithinKeyAndKindIsRefused) {
    unsigned first = addRecord(0, NAOBJ_STAMP, "Footer", "1:1:0::6:Footer:");
    RdbmsInterface db(path);
    unsigned id = 0;
    EXPECT_FALSE(KolmNamedObj::add(db, 0, "Footer", "1:1:0::6:Footer:", NAOBJ_STAMP, id));
    EXPECT_NE(db.lastError().find(std::to_string(first)), std::string::npos) << db.lastError();
    // Names are compared byte for byte.
    EXPECT_TRUE(KolmNamedObj::add(db, 0, "footer", "1:1:0::6:footer:", NAOBJ_STAMP, id));
}

TEST_F(StoreTest, ModifyChangesOnlyARecordOfTheGivenIdKeyAndKind) {
    unsigned id = addRecord(5, NAOBJ_QUARANTINE, "Q");
    unsigned other = addRecord(5, NAOBJ_QUARANTINE, "Taken");
    RdbmsInterface db(path);

    struct Case {
        unsigned id, key;
        const char* name;
        NaObjType kind;
        bool ok;
    } cases[] = {
        {id, 0, "Q", NAOBJ_QUARANTINE, false},    // record of another key
        {id, 5, "Q", NAOBJ_ARCHIVE, false},       // record of another kind
        {id + 100, 5, "Q", NAOBJ_QUARANTINE, false},  // no such record
        {id, 5, "Taken", NAOBJ_QUARANTINE, false},    // name of another record
        {id, 5, "Q2", NAOBJ_QUARANTINE, true},
        {id, 5, "Q2", NAOBJ_QUARANTINE, true},    // its own name again
    };
    for (const Case& c : cases)
        EXPECT_EQ(KolmNamedObj::modify(db, c.id, c.key, c.name, "0:2:Q2:", c.kind), c.ok)
            << "id " << c.id << " key " << c.key << " name " << c.name << " kind " << c.kind;

    // Writing back the stored name and content is no change.
    EXPECT_TRUE(KolmNamedObj::modify(db, other, 5, "Taken", "7:7:Default:", NAOBJ_QUARANTINE));

    std::string name, content;
    ASSERT_TRUE(KolmNamedObj::getContentBlob(db, id, name, content));
    EXPECT_EQ(name, "Q2");
    EXPECT_EQ(content, "0:2:Q2:");
    std::vector<SummaryNamedObject> rows;
    ASSERT_TRUE(KolmNamedObj::getIds(db, 5, NAOBJ_QUARANTINE, rows));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].flag1);   // changed since it was added
    EXPECT_FALSE(rows[1].flag1);  // written, never changed
    EXPECT_EQ(rows[1].id, other);
}

TEST_F(StoreTest, RemoveReportsMissingRecordsAndIdsAreNotReused) {
    unsigned id = addRecord(2, NAOBJ_NOTIFY, "N", "1:N:0::0::0::0::0::0:0:0:0:0:0:0:");
    RdbmsInterface db(path);
    EXPECT_EQ(KolmNamedObj::remove(db, 0, id), KOLM_ERR_STORE_NO_RECORD);  // another key
    EXPECT_EQ(KolmNamedObj::remove(db, 2, id), KOLM_OK);
    EXPECT_EQ(KolmNamedObj::remove(db, 2, id), KOLM_ERR_STORE_NO_RECORD);
    std::string name, content;
    EXPECT_FALSE(KolmNamedObj::getContentBlob(db, id, name, content));

    // An action that still names the removed id must not reach a newer record.
    unsigned next = 0;
    ASSERT_TRUE(KolmNamedObj::add(db, 2, "N", "1:N:0::0::0::0::0::0:0:0:0:0:0:0:", NAOBJ_NOTIFY, next));
    EXPECT_GT(next, id);
}

TEST_F(StoreTest, AddRefusesMissingNameContentOrKind) {
    RdbmsInterface db(path);
    unsigned id = 9;
    EXPECT_FALSE(KolmNamedObj::add(db, 0, nullptr, "x", NAOBJ_STAMP, id));
    EXPECT_FALSE(KolmNamedObj::add(db, 0, "n", "", NAOBJ_STAMP, id));
    EXPECT_FALSE(KolmNamedObj::add(db, 0, "n", "x", static_cast<NaObjType>(5), id));
    EXPECT_EQ(id, 9u);
}

TEST_F(StoreTest, LookupGivesKindAndKeyOfARecord) {
    unsigned id = addRecord(4, NAOBJ_ARCHIVE, "A");
    RdbmsInterface db(path);
    unsigned kind = 0, key = 0;
    EXPECT_EQ(KOLM::getNamedObjectKind(db, id, kind, key), KOLM::Lookup::Found);
    EXPECT_EQ(kind, static_cast<unsigned>(NAOBJ_ARCHIVE));
    EXPECT_EQ(key, 4u);
    EXPECT_EQ(KOLM::getNamedObjectKind(db, id + 1, kind, key), KOLM::Lookup::Missing);
}

TEST_F(StoreTest, ProcessesReleasedTogetherOntoANewStoreEachAddTheirRecord) {
    // Every process opens a store that does not exist yet at the same moment, so each run makes
    // the creation race that a scheduler would only sometimes make.
    constexpr int kProcesses = 4;
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string fresh = tmp.path("race-" + std::to_string(round) + ".db");
        proctest::Gate gate;
        ASSERT_TRUE(gate.ok());
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                gate.leaveToParent();
                gate.wait();
                RdbmsInterface db(fresh);
                unsigned id = 0;
                const std::string name = "p" + std::to_string(p);
                _exit(KolmNamedObj::add(db, 0, name.c_str(), "7:7:Default:", NAOBJ_ARCHIVE, id) ? 0 : 1);
            }
            children.push_back(pid);
        }
        gate.open();
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "an add failed while the store was being made";
        }
        RdbmsInterface db(fresh);
        std::vector<SummaryNamedObject> rows;
        ASSERT_TRUE(KolmNamedObj::getIds(db, 0, NAOBJ_ARCHIVE, rows)) << db.lastError();
        EXPECT_EQ(rows.size(), static_cast<size_t>(kProcesses));
    }
}

}  // namespace
