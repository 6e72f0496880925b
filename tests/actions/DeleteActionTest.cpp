// The delete action: it deletes through the adapter and counts the message as consumed, only
// the adapter's error code decides a failure, an adapter that throws makes the action fail
// without the exception crossing the library boundary, and virus clean touches nothing.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ActDelete.h"
#include "ActVirusClean.h"
#include "ActionUtils.h"
#include "support/FakeHost.h"
#include "support/LibraryTest.h"

namespace {

class DeleteAction : public fakes::LibraryTest {
protected:
    bool run(KolmAction& action, bool& consumed) {
        return action.takeAction(reinterpret_cast<OvMsgMailMessage*>(&dummy), nullptr, consumed, tokens, adapter,
                                 named);
    }

    fakes::RecordingAdapter adapter;
    KOLM::TokenMap<ScanToken> tokens;
    NamedObjMgrForScanner named;
    int dummy = 0;
};

TEST_F(DeleteAction, DeletesThroughTheAdapterAndConsumes) {
    ActDelete del;
    bool consumed = false;
    EXPECT_TRUE(run(del, consumed));
    EXPECT_TRUE(consumed);
    ASSERT_EQ(adapter.calls.size(), 1u);
    EXPECT_EQ(adapter.calls[0].op, "deleteMessage");
}

TEST_F(DeleteAction, OnlyTheErrorCodeCounts) {
    ActDelete del;
    adapter.result = 1;  // a non-zero result with error 0 is still a deletion
    bool consumed = false;
    EXPECT_TRUE(run(del, consumed));
    EXPECT_TRUE(consumed);

    adapter.result = 0;
    adapter.error = 5;
    consumed = false;
    log.lines.clear();
    EXPECT_FALSE(run(del, consumed));
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(log.contains(1, "Failed to delete a message, error 5."));
}

// An adapter that throws (a host bug, an allocation that fails) must not carry the exception
// across the library boundary: the action fails like any other.
TEST_F(DeleteAction, AnAdapterThatThrowsMakesTheActionFailNotThrow) {
    struct ThrowingAdapter : fakes::RecordingAdapter {
        int deleteMessage(unsigned*, OvMsgMailMessage*) override { throw std::runtime_error("disk on fire"); }
    } throwing;
    ActDelete del;
    bool consumed = false;
    bool ok = true;
    EXPECT_NO_THROW(ok = del.takeAction(reinterpret_cast<OvMsgMailMessage*>(&dummy), nullptr, consumed, tokens,
                                        throwing, named));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(log.contains(1, "Delete action failed: disk on fire"));
}

TEST_F(DeleteAction, VirusCleanTouchesNothing) {
    ActVirusClean clean;
    for (bool initial : {false, true}) {
        bool consumed = initial;
        EXPECT_TRUE(clean.takeAction(nullptr, nullptr, consumed, tokens, adapter, named));
        EXPECT_EQ(consumed, initial);
    }
    EXPECT_TRUE(adapter.calls.empty());
    EXPECT_TRUE(tokens.all().empty());
}

}  // namespace
