// NameObjectAccess against real SQLite files: codes, argument checks, binding of id lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KolmActionN.h"
#include "NameObjectAccess.h"
#include "RdbmsInterface.h"
#include "policy/StoreTempDir.h"

using KOLM::RdbmsInterface;

namespace {

// The store path is process-wide. SetUp saves it and TearDown restores it, so later tests in the
// same binary see the path they had before.
class NameObjectAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        saved = RdbmsInterface::storePath();
        useStore(tmp.path("store.db"));
    }
    void TearDown() override { RdbmsInterface::setStorePath(saved); }

    void useStore(const std::string& path) { RdbmsInterface::setStorePath(path); }

    unsigned mustAdd(NameObjectAccess& access, const std::string& name, const std::string& content,
                     unsigned key = 0) {
        // If add fails, the id stays 0 and the EXPECT reports the store's last failure.
        unsigned id = 0;
        EXPECT_EQ(access.add(key, name.c_str(), content.c_str(), id), KOLM_OK) << RdbmsInterface::lastFailure();
        return id;
    }

    storetest::TempDir tmp;
    std::string saved;
    NameObjectAccess quarantine{NAOBJ_QUARANTINE};
};

TEST_F(NameObjectAccessTest, ListCopiesIdNameAndFlagsInStoreOrder) {
    unsigned a = mustAdd(quarantine, "Default", "7:7:Default:");
    unsigned b = mustAdd(quarantine, "Long", "30:4:Long:");
    NameObjectAccess archive(NAOBJ_ARCHIVE);
    mustAdd(archive, "Default", "7:7:Default:");
    // Updating b sets its storeFlag1, while a, which was never updated, keeps it false.
    ASSERT_EQ(quarantine.update(0, b, "Long", "0:4:Long:"), KOLM_OK);

    // getList replaces the vector's contents, so these three default rows must vanish. The archive
    // record is not listed, because the list covers only this access's kind.
    std::vector<NameObjectSummary> rows(3);  // stale rows go
    ASSERT_EQ(quarantine.getList(0, rows), KOLM_OK);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, a);
    EXPECT_EQ(rows[0].name, "Default");
    EXPECT_FALSE(rows[0].storeFlag1);
    EXPECT_EQ(rows[1].id, b);
    EXPECT_TRUE(rows[1].storeFlag1);
    EXPECT_FALSE(rows[1].storeFlag2);
}

TEST_F(NameObjectAccessTest, RefusedListingGives1404AndNoRows) {
    useStore(tmp.notADatabase());
    std::vector<NameObjectSummary> rows(2);
    rows[0].name = "stale";
    EXPECT_EQ(quarantine.getList(0, rows), KOLM_ERR_STORE_LIST);
    // A failed listing also clears the vector, so stale rows never pass for results.
    EXPECT_TRUE(rows.empty());
}

TEST_F(NameObjectAccessTest, AddAndUpdateCheckTheirArgumentsBeforeTheStore) {
    // A store that refuses everything: a code other than 1401/1402 proves the store was not asked.
    useStore(tmp.notADatabase());
    struct Case {
        const char* name;
        const char* content;
        KolmErrC code;
    } cases[] = {
        {nullptr, "7:1:A:", KOLM_ERR_MISSING_ARGUMENT}, {"", "7:1:A:", KOLM_ERR_MISSING_ARGUMENT},
        {"A", nullptr, KOLM_ERR_MISSING_ARGUMENT},      {"A", "", KOLM_ERR_MISSING_ARGUMENT},
        {"OPP:", "7:4:OPP::", KOLM_ERR_RESERVED_NAME},  {"OPP:Quarantine", "7:1:A:", KOLM_ERR_RESERVED_NAME},
        {"opp:x", "7:1:A:", KOLM_ERR_STORE_ADD},        {"OPP", "7:1:A:", KOLM_ERR_STORE_ADD},
        {" OPP:x", "7:1:A:", KOLM_ERR_STORE_ADD},
    };
    for (const Case& c : cases) {
        unsigned id = 42;
        EXPECT_EQ(quarantine.add(0, c.name, c.content, id), c.code) << (c.name ? c.name : "(null)");
        // Every refusal leaves the output id at the value it had.
        EXPECT_EQ(id, 42u);
        KolmErrC updateCode = c.code == KOLM_ERR_STORE_ADD ? KOLM_ERR_STORE_MODIFY : c.code;
        EXPECT_EQ(quarantine.update(0, 1, c.name, c.content), updateCode) << (c.name ? c.name : "(null)");
    }
}

TEST_F(NameObjectAccessTest, LowerCaseReservedPrefixReachesTheStore) {
    // The reserved-prefix check is case-sensitive, so this name is stored and read back unchanged.
    unsigned id = mustAdd(quarantine, "opp:area", "7:8:opp:area:");
    std::string name, content;
    ASSERT_EQ(quarantine.get(id, name, content), KOLM_OK);
    EXPECT_EQ(name, "opp:area");
}

TEST_F(NameObjectAccessTest, DuplicateNameGives1401) {
    mustAdd(quarantine, "Default", "7:7:Default:");
    unsigned id = 0;
    EXPECT_EQ(quarantine.add(0, "Default", "7:7:Default:", id), KOLM_ERR_STORE_ADD);
}

TEST_F(NameObjectAccessTest, UpdateHandsTheRecordIdFirstAndTheStoreKeySecond) {
    // With the id and key swapped, the store would look for record 5 under key `id`.
    unsigned id = mustAdd(quarantine, "Q", "7:1:Q:", 5);
    ASSERT_NE(id, 5u);
    EXPECT_EQ(quarantine.update(5, id, "Q", "0:1:Q:"), KOLM_OK) << RdbmsInterface::lastFailure();
    std::string name, content;
    ASSERT_EQ(quarantine.get(id, name, content), KOLM_OK);
    EXPECT_EQ(content, "0:1:Q:");
    // A record is changed only under its own key, and only by the access of its kind.
    EXPECT_EQ(quarantine.update(0, id, "Q", "7:1:Q:"), KOLM_ERR_STORE_MODIFY);
    EXPECT_EQ(NameObjectAccess(NAOBJ_STAMP).update(5, id, "Q", "1:1:0::1:Q:"), KOLM_ERR_STORE_MODIFY);
    EXPECT_EQ(quarantine.update(5, id + 1, "Q", "7:1:Q:"), KOLM_ERR_STORE_MODIFY);
}

TEST_F(NameObjectAccessTest, GetIgnoresTheKindAndGives1405ForAMissingRecord) {
    unsigned id = mustAdd(quarantine, "Q", "7:1:Q:");
    std::string name, content;
    // get finds the record by id alone, so a notify access reads a quarantine record.
    EXPECT_EQ(NameObjectAccess(NAOBJ_NOTIFY).get(id, name, content), KOLM_OK);
    EXPECT_EQ(content, "7:1:Q:");
    name = "kept";
    EXPECT_EQ(quarantine.get(id + 1, name, content), KOLM_ERR_STORE_READ);
    // A failed get leaves the output strings as they were.
    EXPECT_EQ(name, "kept");
}

TEST_F(NameObjectAccessTest, RemovePassesTheStoreCodeOn) {
    unsigned id = mustAdd(quarantine, "Q", "7:1:Q:", 3);
    // A wrong key is reported like a missing record. Only a store that cannot be read gives the
    // separate remove code.
    EXPECT_EQ(quarantine.remove(0, id), KOLM_ERR_STORE_NO_RECORD);
    EXPECT_EQ(quarantine.remove(3, id), KOLM_OK);
    EXPECT_EQ(quarantine.remove(3, id), KOLM_ERR_STORE_NO_RECORD);
    useStore(tmp.notADatabase());
    EXPECT_EQ(quarantine.remove(3, id), KOLM_ERR_STORE_REMOVE);
}

TEST_F(NameObjectAccessTest, NamesAndContentsComeBackByteForByte) {
    const std::vector<std::string> texts = {
        "it's \"quoted\"; DROP TABLE named_object; --",
        "Qu\xC3\xA4rant\xC3\xA4ne \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xA7",  // UTF-8, 2 to 4 bytes
        "\x01\x02\x03\x7F\x80\xFF\xFE binary",  // not UTF-8, no NUL
        "%s %n %% ?1 :name @x $y",
        "line\r\nbreak\x03stamp",
    };
    NameObjectAccess stamp(NAOBJ_STAMP);
    std::vector<unsigned> ids;
    for (const std::string& t : texts) ids.push_back(mustAdd(stamp, t, "1:2:" + std::to_string(t.size()) + ":" + t + ":"));

    std::vector<NameObjectSummary> rows;
    ASSERT_EQ(stamp.getList(0, rows), KOLM_OK);
    ASSERT_EQ(rows.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(rows[i].name, texts[i]);
        std::string name, content;
        ASSERT_EQ(stamp.get(ids[i], name, content), KOLM_OK);
        EXPECT_EQ(name, texts[i]);
        EXPECT_EQ(content, "1:2:" + std::to_string(texts[i].size()) + ":" + texts[i] + ":");
    }
}

TEST_F(NameObjectAccessTest, BindReplacesTheListOnlyWhenTheHeldIdsAreReadable) {
    unsigned a = mustAdd(quarantine, "A", "7:1:A:");
    unsigned b = mustAdd(quarantine, "B", "7:1:B:");
    KolmActionN action(KolmAction::ACTION_QUARANTINE, false);

    // Nothing held yet: nothing to consult. The new ids are not looked up.
    EXPECT_EQ(quarantine.bind(action, {a, 999}), KOLM_OK);
    EXPECT_EQ(action.namedObjectIds(), (std::vector<unsigned>{a, 999}));

    action.setNamedObjectIds({a, b});
    // An empty new list is refused and the held list stays as it was.
    EXPECT_EQ(quarantine.bind(action, {}), KOLM_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(action.namedObjectIds(), (std::vector<unsigned>{a, b}));

    std::vector<unsigned> ids = {b, b, a};
    EXPECT_EQ(quarantine.bind(action, ids), KOLM_OK);
    // Duplicates and order are kept exactly as given.
    EXPECT_EQ(action.namedObjectIds(), ids);

    ASSERT_EQ(quarantine.remove(0, a), KOLM_OK);
    // The held id a no longer exists, so reading it fails with 1405, and the held list is left
    // unchanged.
    EXPECT_EQ(quarantine.bind(action, {b}), KOLM_ERR_STORE_READ);
    EXPECT_EQ(action.namedObjectIds(), ids);
}

TEST_F(NameObjectAccessTest, GetBindingsCopiesTheListOrLeavesTheOutputAlone) {
    KolmActionN action(KolmAction::ACTION_NOTIFY, false);
    std::vector<unsigned> ids = {4, 4};
    // An action holding no ids gives 1004 and leaves the caller's vector untouched. Once ids are
    // held, they replace its contents.
    EXPECT_EQ(quarantine.getBindings(action, ids), KOLM_ERR_MISSING_ARGUMENT);
    EXPECT_EQ(ids, (std::vector<unsigned>{4, 4}));
    action.setNamedObjectIds({7, 3});
    EXPECT_EQ(quarantine.getBindings(action, ids), KOLM_OK);
    EXPECT_EQ(ids, (std::vector<unsigned>{7, 3}));
}

}  // namespace
