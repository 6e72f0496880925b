// The named-object id list of an action's setting: what is parsed and what is kept before a
// failure, nothing read past the given length, the round trip through serialize, the failure
// line, and the log lines for an id whose record is missing or of the wrong type.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ActArchive.h"
#include "ActNotify.h"
#include "ActQuarantine.h"
#include "ActStamp.h"
#include "ActionUtils.h"
#include "KolmActionN.h"
#include "NamedObjMgrForScanner.h"
#include "support/FakeHost.h"
#include "support/LibraryTest.h"
#include "uiArchiveArea.h"
#include "uiStampArea.h"

namespace {

class NamedObjectIds : public fakes::LibraryTest {};

constexpr int kOwn = INT_MIN;  // the text's own length

struct IdCase {
    const char* text;
    int length;
    bool accepted;
    std::vector<unsigned> appended;
};

TEST_F(NamedObjectIds, ParsesTheIdListAndKeepsWhatItReadBeforeAFailure) {
    const IdCase cases[] = {
        {"2-5-12", kOwn, true, {5, 12}},
        {"1-7", kOwn, true, {7}},
        {"2-5", kOwn, false, {5}},            // one id short
        {"1-7-9", kOwn, true, {7}},           // ids behind the count are ignored
        {"2 5 12", kOwn, true, {5, 12}},      // any single separator
        {"2,5,12", kOwn, true, {5, 12}},
        {"1-0", kOwn, true, {0}},
        {"0-0", kOwn, false, {}},
        {"", 0, false, {}},
        {"abc", kOwn, false, {}},
        {"-", kOwn, false, {}},
        {"2-5-12", 3, false, {5}},          // the length ends the list after 5
        {"3-1-2-", kOwn, false, {1, 2}},      // a trailing separator is not an id
        {"2-5--", kOwn, false, {5}},
        {" 2- 5-\t12", kOwn, true, {5, 12}},  // white space before a number is skipped
        {"1-99999999999", kOwn, true, {4294967295u}},
        {"1-4294967295", kOwn, true, {4294967295u}},
        {"2-5-12", -4, false, {}},          // a negative length is no text at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "' length " + std::to_string(c.length));
        KolmActionN action(KolmAction::ACTION_QUARANTINE, false);
        std::vector<unsigned> ids = {99};
        int length = c.length == kOwn ? static_cast<int>(std::strlen(c.text)) : c.length;
        EXPECT_EQ(c.accepted, action.getNamedObjectIds(c.text, length, ids));
        std::vector<unsigned> expected = {99};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(expected, ids);
    }
}

TEST_F(NamedObjectIds, NullTextIsRejectedWithoutBeingRead) {
    KolmActionN action(KolmAction::ACTION_NOTIFY, false);
    std::vector<unsigned> ids;
    EXPECT_FALSE(action.getNamedObjectIds(nullptr, 6, ids));
    EXPECT_TRUE(ids.empty());
}

// The buffers carry no terminator: a read past the length shows under AddressSanitizer, and a
// number cut by the length is read only up to the length.
TEST_F(NamedObjectIds, ReadsOnlyWithinTheGivenLength) {
    std::vector<unsigned> ids;
    auto cut = std::make_unique<char[]>(5);
    std::memcpy(cut.get(), "2-5-12", 5);
    EXPECT_TRUE(KolmActionN(KolmAction::ACTION_STAMP, false).getNamedObjectIds(cut.get(), 5, ids));
    EXPECT_EQ((std::vector<unsigned>{5, 1}), ids);

    auto digits = std::make_unique<char[]>(3);
    std::memcpy(digits.get(), "1-7", 3);
    ids.clear();
    EXPECT_TRUE(KolmActionN(KolmAction::ACTION_STAMP, false).getNamedObjectIds(digits.get(), 3, ids));
    EXPECT_EQ(std::vector<unsigned>{7}, ids);

    auto spaces = std::make_unique<char[]>(3);
    std::memcpy(spaces.get(), "1- ", 3);
    ids.clear();
    EXPECT_FALSE(KolmActionN(KolmAction::ACTION_STAMP, false).getNamedObjectIds(spaces.get(), 3, ids));
}

TEST_F(NamedObjectIds, ConstructAndSerializeRoundTrip) {
    ActNotify notify;
    ASSERT_TRUE(notify.construct("2-5-12", 6));
    EXPECT_EQ((std::vector<unsigned>{5, 12}), notify.namedObjectIds());
    EXPECT_EQ("2-5-12", notify.serialize());

    ActStamp stamp;
    ASSERT_TRUE(stamp.construct("1-7", 3));
    EXPECT_EQ("1-7", stamp.serialize());

    // A second construct appends behind the ids already held; an id listed twice stays twice.
    ASSERT_TRUE(stamp.construct("2-7-3", 5));
    EXPECT_EQ("3-7-7-3", stamp.serialize());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(NamedObjectIds, EmptyListSerializesAsZeroZeroWhichIsRejected) {
    ActQuarantine quarantine;
    const std::string stored = quarantine.serialize();
    EXPECT_EQ("0-0", stored);

    ActQuarantine loaded;
    EXPECT_FALSE(loaded.construct(stored.c_str(), static_cast<unsigned>(stored.size())));
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Quarantine with setting: '0-0' (max 32 chars)"));
}

TEST_F(NamedObjectIds, FailureLineShowsAtMost32CharactersWithinTheLength) {
    ActArchive archive;
    const std::string longText = "9-1-2-3-4-5-6-7-8-abcdefghijklmnopqrstuvwxyz";
    EXPECT_FALSE(archive.construct(longText.c_str(), static_cast<unsigned>(longText.size())));
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Archive with setting: '" + longText.substr(0, 32) +
                                    "' (max 32 chars)"));

    // Only the given characters of an unterminated setting are shown; a null text shows empty.
    auto unterminated = std::make_unique<char[]>(3);
    std::memcpy(unterminated.get(), "5-1", 3);
    log.lines.clear();
    EXPECT_FALSE(archive.construct(unterminated.get(), 3));
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Archive with setting: '5-1' (max 32 chars)"));
    log.lines.clear();
    EXPECT_FALSE(archive.construct(nullptr, 4));
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Archive with setting: '' (max 32 chars)"));
}

// construct reaches the id parser through the virtual table of the object itself.
class CountingIds : public KolmActionN {
public:
    CountingIds() : KolmActionN(KolmAction::ACTION_NOTIFY, false) {}
    using KolmAction::getNamedObjectIds;
    bool getNamedObjectIds(const char* text, int length, std::vector<unsigned>& ids) override {
        ++calls;
        return KolmActionN::getNamedObjectIds(text, length, ids);
    }
    int calls = 0;
};

TEST_F(NamedObjectIds, ConstructCallsTheOverridableParser) {
    CountingIds action;
    EXPECT_TRUE(action.construct("1-4", 3));
    EXPECT_EQ(1, action.calls);
}

class Resolver : public KolmActionN {
public:
    Resolver() : KolmActionN(KolmAction::ACTION_ARCHIVE, true) {}
    using KolmActionN::resolveNamedObject;
};

TEST_F(NamedObjectIds, ResolvingAnIdLogsAMissingRecordAndAWrongType) {
    NamedObjMgrForScanner manager;
    manager.add(2, std::make_unique<uiStampArea>());
    manager.add(4, std::make_unique<uiArchiveArea>());
    Resolver resolver;

    const KolmNamedObj* found = resolver.resolveNamedObject(4, NAOBJ_ARCHIVE, manager);
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(NAOBJ_ARCHIVE, found->getType());
    EXPECT_TRUE(log.lines.empty());

    EXPECT_EQ(nullptr, resolver.resolveNamedObject(9, NAOBJ_ARCHIVE, manager));
    EXPECT_TRUE(log.contains(1, "Invalid name object type reference. id=9"));

    EXPECT_EQ(nullptr, resolver.resolveNamedObject(2, NAOBJ_ARCHIVE, manager));
    EXPECT_TRUE(log.contains(1, "Incorrect name object type reference. type=2"));
    EXPECT_EQ(2u, log.lines.size());
}

}  // namespace
