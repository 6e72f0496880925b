// The scanner's start-up load of the store into NamedObjMgrForScanner.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KolmNamedObj.h"
#include "NamedObjectLoader.h"
#include "RdbmsInterface.h"
#include "policy/StoreTempDir.h"
#include "support/FakeHost.h"
#include "uiArchiveArea.h"
#include "uiNotifyArea.h"
#include "uiQuarantineArea.h"
#include "uiStampArea.h"

using KOLM::RdbmsInterface;

namespace {

// Fixture that gives each test its own temporary directory and store path; records are written
// straight through KolmNamedObj::add, so content the loader will refuse can still be stored.
class NamedObjectLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.ok());
        // SetUp only names the file; the tests that call put are the ones that bring the store
        // into being.
        path = tmp.path("store.db");
    }

    // Records go in through the store itself, which does not look at the content text.
    unsigned put(NaObjType kind, const char* name, const char* content) {
        RdbmsInterface db(path);
        unsigned id = 0;
        // EXPECT rather than ASSERT because put returns a value; a failed add is reported and the
        // id stays 0.
        EXPECT_TRUE(KolmNamedObj::add(db, 0, name, content, kind, id)) << db.lastError();
        return id;
    }

    storetest::TempDir tmp;
    std::string path;
};

TEST_F(NamedObjectLoaderTest, EveryKindLoadsThroughItsRecordClass) {
    unsigned n = put(NAOBJ_NOTIFY, "Virus", "5:Virus:0::0::2:Hi:9:Body text:0::1:0:0:0:0:0:0:");
    unsigned s = put(NAOBJ_STAMP, "Footer", "1:2:8:Scanned.:6:Footer:");
    unsigned q = put(NAOBJ_QUARANTINE, "Default", "7:7:Default:");
    unsigned a = put(NAOBJ_ARCHIVE, "Default", "0:7:Default:");

    NamedObjMgrForScanner mgr;
    std::string error;
    std::vector<gw::SkippedNamedObject> skipped;
    // The log argument is null here, so nothing is logged; skipped still collects refusals and
    // must come back empty.
    ASSERT_TRUE(gw::loadNamedObjects(path, mgr, error, nullptr, &skipped)) << error;
    EXPECT_TRUE(skipped.empty());
    // One record of each kind, so four loaded means no kind was dropped or merged.
    ASSERT_EQ(mgr.size(), 4u);

    auto* notify = dynamic_cast<const uiNotifyArea*>(mgr.find(n));
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(notify->subject, "Hi");
    EXPECT_TRUE(notify->notifySender);
    auto* stamp = dynamic_cast<const uiStampArea*>(mgr.find(s));
    ASSERT_NE(stamp, nullptr);
    EXPECT_EQ(stamp->stampText, "Scanned.");
    ASSERT_NE(mgr.find(q), nullptr);
    EXPECT_EQ(mgr.find(q)->getType(), NAOBJ_QUARANTINE);
    auto* archive = dynamic_cast<const uiArchiveArea*>(mgr.find(a));
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->getType(), NAOBJ_ARCHIVE);
    EXPECT_FALSE(archive->agingOn);
}

TEST_F(NamedObjectLoaderTest, RecordThatDoesNotLoadIsLoggedWithIdAndKindAndLeftOut) {
    unsigned good = put(NAOBJ_QUARANTINE, "Default", "7:7:Default:");
    unsigned bad = put(NAOBJ_QUARANTINE, "Broken", "7:8:Default:");  // declared length runs past the end
    unsigned stamp = put(NAOBJ_STAMP, "Zero", "0:0:0::4:Zero:");     // placement 0 does not load

    NamedObjMgrForScanner mgr;
    fakes::CaptureLog log(1);
    std::string error;
    std::vector<gw::SkippedNamedObject> skipped;
    // A bad record does not fail the whole load: the call still returns true and only the good
    // record reaches the manager.
    ASSERT_TRUE(gw::loadNamedObjects(path, mgr, error, &log, &skipped)) << error;
    EXPECT_EQ(mgr.size(), 1u);
    EXPECT_NE(mgr.find(good), nullptr);
    EXPECT_EQ(mgr.find(bad), nullptr);
    // Skipped entries keep the order the records were stored in, bad first and then stamp.
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].id, bad);
    EXPECT_EQ(skipped[0].kind, static_cast<unsigned>(NAOBJ_QUARANTINE));
    EXPECT_EQ(skipped[1].id, stamp);
    // One log line per skipped record, naming its id, its kind number and the kind's word: 3 for
    // quarantine, 2 for stamp.
    ASSERT_EQ(log.count(1), 2u);
    EXPECT_NE(log.lines[0].second.find("Named object " + std::to_string(bad) + " of kind 3 (quarantine)"),
              std::string::npos)
        << log.lines[0].second;
    EXPECT_NE(log.lines[1].second.find(std::to_string(stamp) + " of kind 2 (stamp)"), std::string::npos);
}

TEST_F(NamedObjectLoaderTest, AbsentStoreGivesNoRecordsAndIsNotCreated) {
    NamedObjMgrForScanner mgr;
    std::string error;
    std::string absent = tmp.path("none.db");
    // An absent store loads as empty, and the exists check proves the load does not create the
    // file.
    EXPECT_TRUE(gw::loadNamedObjects(absent, mgr, error));
    EXPECT_EQ(mgr.size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(NamedObjectLoaderTest, UnreadableStoreFailsWithAReasonAndLeavesTheManagerAlone) {
    NamedObjMgrForScanner mgr;
    // Entry 99 is there before the load, so a failed load can be seen to neither clear nor replace
    // what the manager held.
    mgr.add(99, std::make_unique<uiQuarantineArea>());
    std::string error;
    EXPECT_FALSE(gw::loadNamedObjects(tmp.notADatabase(), mgr, error));
    EXPECT_NE(error.find("not a database"), std::string::npos) << error;
    EXPECT_EQ(mgr.size(), 1u);
}

}  // namespace
