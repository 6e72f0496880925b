// The named objects of a long run: a reload happens only when the store changed, a message keeps
// the set it started with, and a reload that fails leaves the loaded set in place.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "KolmNamedObj.h"
#include "LiveNamedObjects.h"
#include "NamedObjectLoader.h"
#include "RdbmsInterface.h"
#include "policy/StoreTempDir.h"

namespace {

std::string contentOf(const NamedObjMgrForScanner& set, unsigned id) {
    const KolmNamedObj* record = set.find(id);
    return record ? const_cast<KolmNamedObj*>(record)->serialize() : "(none)";
}

TEST(LiveNamedObjects, AMessageKeepsItsSetWhileAChangedStoreIsLoadedForTheNext) {
    storetest::TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    const std::string path = tmp.path("store.db");
    unsigned id = 0;
    {
        KOLM::RdbmsInterface db(path);
        ASSERT_TRUE(KolmNamedObj::add(db, 0, "footer", "2:1:7:Stamp A:6:footer:", NAOBJ_STAMP, id)) << db.lastError();
    }
    NamedObjMgrForScanner initial;
    std::int64_t count = 0;
    std::string error;
    ASSERT_TRUE(gw::loadNamedObjects(path, initial, error, nullptr, nullptr, &count)) << error;
    gw::LiveNamedObjects live(path, nullptr);
    live.seed(std::move(initial), count);

    std::shared_ptr<const NamedObjMgrForScanner> started = live.current();
    const std::string before = contentOf(*started, id);
    ASSERT_NE(before, "(none)");
    // Nothing changed: the check does not load again.
    ASSERT_TRUE(live.refresh(false, error)) << error;
    EXPECT_EQ(live.reloads(), 0u);
    EXPECT_EQ(live.current(), started);

    {
        KOLM::RdbmsInterface db(path);
        ASSERT_TRUE(KolmNamedObj::modify(db, id, 0, "footer", "2:1:7:Stamp B:6:footer:", NAOBJ_STAMP)) << db.lastError();
    }
    ASSERT_TRUE(live.refresh(false, error)) << error;
    EXPECT_EQ(live.reloads(), 1u);
    EXPECT_EQ(contentOf(*started, id), before);  // the message in flight sees what it started with
    EXPECT_NE(contentOf(*live.current(), id), before);

    // A store that cannot be read: the loaded set stays.
    auto loaded = live.current();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    EXPECT_FALSE(live.refresh(true, error));
    EXPECT_EQ(live.current(), loaded);
}

}  // namespace
