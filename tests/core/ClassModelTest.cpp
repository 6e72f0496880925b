// The action class model: each class's type, flags and named-object answers, the admin twins
// that never act, constructor defaults, setters, copies that carry every field, and the action
// names used in log lines.
#include <gtest/gtest.h>

#include <functional>

#include <memory>
#include <vector>

#include "ActArchive.h"
#include "ActBcc.h"
#include "ActDelete.h"
#include "ActDeleteAttachment.h"
#include "ActHandoff.h"
#include "ActLurewatcher.h"
#include "ActNotify.h"
#include "ActPostpone.h"
#include "ActQuarantine.h"
#include "ActReaddress.h"
#include "ActStamp.h"
#include "ActTagSubject.h"
#include "ActVirusClean.h"
#include "KolmActionN.h"
#include "support/FakeHost.h"
#include "uiBcc.h"
#include "uiDelete.h"
#include "uiDeleteAttachment.h"
#include "uiHandoff.h"
#include "uiLurewatcher.h"
#include "uiPostpone.h"
#include "uiReaddress.h"
#include "uiTagSubject.h"
#include "uiVirusClean.h"

namespace {

// One row per action class: a label for SCOPED_TRACE, a factory that builds a fresh object behind
// a KolmAction pointer, and the answers that object must give. The type is compared as unsigned,
// so a row lists the enum's number directly.
struct Expected {
    const char* name;
    std::function<std::unique_ptr<KolmAction>()> make;
    unsigned type;
    bool requiresOriginal;
    bool hasNamedObjects;
    bool adminTwin;
};

std::vector<Expected> classTable() {
    return {
        {"ActArchive", [] { return std::make_unique<ActArchive>(); }, 0, true, true, false},
        {"ActArchive(int)", [] { return std::make_unique<ActArchive>(1); }, 0, true, true, false},
        {"ActDelete", [] { return std::make_unique<ActDelete>(); }, 1, false, false, false},
        {"ActQuarantine", [] { return std::make_unique<ActQuarantine>(); }, 2, false, true, false},
        {"ActReaddress", [] { return std::make_unique<ActReaddress>(); }, 3, false, false, false},
        {"ActDeleteAttachment", [] { return std::make_unique<ActDeleteAttachment>(); }, 4, false, false, false},
        {"ActVirusClean", [] { return std::make_unique<ActVirusClean>(); }, 5, false, false, false},
        {"ActTagSubject", [] { return std::make_unique<ActTagSubject>(); }, 7, false, false, false},
        {"ActStamp", [] { return std::make_unique<ActStamp>(); }, 8, false, true, false},
        {"ActBcc", [] { return std::make_unique<ActBcc>(); }, 9, false, false, false},
        {"ActNotify", [] { return std::make_unique<ActNotify>(); }, 10, true, true, false},
        {"ActHandoff", [] { return std::make_unique<ActHandoff>(); }, 11, false, false, false},
        {"ActPostpone", [] { return std::make_unique<ActPostpone>(); }, 12, false, false, false},
        {"ActLurewatcher", [] { return std::make_unique<ActLurewatcher>(); }, 16, false, false, false},
        {"uiDelete", [] { return std::make_unique<uiDelete>(); }, 1, false, false, true},
        {"uiReaddress", [] { return std::make_unique<uiReaddress>(); }, 3, false, false, true},
        {"uiDeleteAttachment", [] { return std::make_unique<uiDeleteAttachment>(); }, 4, false, false, true},
        {"uiVirusClean", [] { return std::make_unique<uiVirusClean>(); }, 5, false, false, true},
        {"uiBcc", [] { return std::make_unique<uiBcc>(); }, 9, false, false, true},
        {"uiHandoff", [] { return std::make_unique<uiHandoff>(); }, 11, false, false, true},
        {"uiPostpone", [] { return std::make_unique<uiPostpone>(); }, 12, false, false, true},
        {"uiLurewatcher", [] { return std::make_unique<uiLurewatcher>(); }, 16, false, false, true},
    };
}

TEST(ClassModel, TypesFlagsAndNamedObjectAnswers) {
    fakes::RecordingAdapter adapter;
    NamedObjMgrForScanner named;
    for (const auto& e : classTable()) {
        SCOPED_TRACE(e.name);
        auto action = e.make();
        // getType returns the enum, so it is cast to compare with the table's plain number.
        EXPECT_EQ(static_cast<unsigned>(action->getType()), e.type);
        EXPECT_EQ(action->requiresOriginalMsg(), e.requiresOriginal);
        EXPECT_EQ(action->hasNamedObjects(), e.hasNamedObjects);
        // For a class without named objects, both getNamedObjectIds overloads return true and
        // append nothing. With the parser in NamedObjectIdsTest, "2-5-12" would append 5 and 12,
        // but here ids must stay {42}.
        if (!e.hasNamedObjects) {
            // Whatever the text, the list passed in stays as it was.
            std::vector<unsigned> ids{42};
            EXPECT_TRUE(action->getNamedObjectIds("2-5-12", 6, ids));
            EXPECT_TRUE(action->getNamedObjectIds(std::string("garbage"), ids));
            EXPECT_EQ(ids, std::vector<unsigned>{42});
        }
        if (e.adminTwin) {
            KOLM::TokenMap<ScanToken> tokens;
            bool consumed = false;
            // The message pointers are null, so a twin's takeAction must return false without
            // reading them and must leave consumed false.
            EXPECT_FALSE(action->takeAction(nullptr, nullptr, consumed, tokens, adapter, named));
            EXPECT_FALSE(consumed);
        }
    }
    EXPECT_TRUE(adapter.calls.empty());
}

// A directly built KolmActionN keeps the type and flag given to its constructor, and its own
// takeAction returns false.
TEST(ClassModel, NamedObjectBaseKeepsItsTypeAndFlag) {
    KolmActionN n(KolmAction::ACTION_NOTIFY, true);
    EXPECT_EQ(n.getType(), KolmAction::ACTION_NOTIFY);
    EXPECT_TRUE(n.requiresOriginalMsg());
    EXPECT_TRUE(n.hasNamedObjects());
    fakes::RecordingAdapter adapter;
    NamedObjMgrForScanner named;
    KOLM::TokenMap<ScanToken> tokens;
    bool consumed = false;
    EXPECT_FALSE(n.takeAction(nullptr, nullptr, consumed, tokens, adapter, named));
    // The derived classes answer with their class constants, not the stored flag.
    ActArchive archive(1);
    // The qualified calls bypass virtual dispatch and show the flag stored in the base as false,
    // while the override still answers true.
    EXPECT_TRUE(archive.requiresOriginalMsg());
    EXPECT_FALSE(static_cast<KolmActionN&>(archive).KolmActionN::requiresOriginalMsg());
    ActNotify notify;
    EXPECT_TRUE(notify.requiresOriginalMsg());
    EXPECT_FALSE(notify.KolmActionN::requiresOriginalMsg());
}

// Run on empty settings, the KolmActionN and ui twin init functions return false and the Act ones
// return true. The ui inits take no logger.
TEST(ClassModel, AdminTwinInitsAndNamedObjectBaseInitReturnFalse) {
    fakes::MapSettings settings;
    fakes::CaptureLog log;
    EXPECT_FALSE(KolmActionN::init(settings, log));
    EXPECT_FALSE(uiDelete::init(settings));
    EXPECT_FALSE(uiHandoff::init(settings));
    EXPECT_FALSE(uiTagSubject::init(settings));
    EXPECT_TRUE(ActDelete::init(settings, log));
    EXPECT_TRUE(ActBcc::init(settings, log));
    EXPECT_TRUE(ActVirusClean::init(settings, log));
}

// Each expression builds a temporary. ActBcc pastes by default and ActReaddress does not, and the
// remaining fields start empty, zero or null.
TEST(ClassModel, DefaultsOfConstructors) {
    EXPECT_TRUE(ActBcc().paste());
    EXPECT_FALSE(ActReaddress().paste());
    EXPECT_TRUE(ActReaddress().rcpt().empty());
    EXPECT_EQ(ActPostpone().hour(), 0u);
    EXPECT_EQ(ActPostpone().minute(), 0u);
    EXPECT_TRUE(ActHandoff().destAddress().empty());
    EXPECT_EQ(ActHandoff().destPort(), 0u);
    EXPECT_EQ(ActVirusClean().threadData(), nullptr);
    EXPECT_TRUE(ActQuarantine().namedObjectIds().empty());
}

// The setters keep out-of-range values unchanged, so 300 hours and 61 minutes read back as given.
// setThreadData returns true even for null.
TEST(ClassModel, SettersStoreWithoutValidating) {
    ActVirusClean clean;
    int marker = 0;
    EXPECT_TRUE(clean.setThreadData(&marker));
    EXPECT_EQ(clean.threadData(), &marker);
    EXPECT_TRUE(clean.setThreadData(nullptr));

    ActTagSubject tag;
    EXPECT_EQ(tag.setTagSubjectAction(true, ""), KOLM_OK);
    bool flag = false;
    std::string text = "x";
    // getTagSubjectAction overwrites the caller's "x" with the stored empty text, so the stored
    // empty string is really returned and the caller's value is not left in place.
    EXPECT_EQ(tag.getTagSubjectAction(flag, text), KOLM_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(text, "");

    uiHandoff handoff;
    handoff.setIp("10.0.0.1");
    handoff.setPort(2525);
    EXPECT_STREQ(handoff.getIp(), "10.0.0.1");
    EXPECT_EQ(handoff.getPort(), 2525u);

    ActPostpone postpone;
    postpone.setTime(300, 61);
    EXPECT_EQ(postpone.hour(), 300u);
    EXPECT_EQ(postpone.minute(), 61u);
}

// Both the copy constructor and copy assignment carry the derived fields along with the base word
// set through setBaseWord.
TEST(ClassModel, CopiesCarryEveryFieldAndTheBaseWord) {
    ActHandoff a;
    a.setDest("mx.example.org", 25);
    a.setBaseWord(0xCAFE);
    ActHandoff b(a);
    EXPECT_EQ(b.destAddress(), "mx.example.org");
    EXPECT_EQ(b.destPort(), 25u);
    EXPECT_EQ(b.baseWord(), 0xCAFEu);
    a.setDest("other", 1);
    // Changing the source after the copy leaves the copy's address as it was.
    EXPECT_EQ(b.destAddress(), "mx.example.org");  // copies are independent

    ActBcc bcc;
    bcc.setRcpt("x@example.org");
    bcc.setBaseWord(7);
    ActBcc bcc2;
    bcc2.setPaste(false);
    // Assignment replaces bcc2's earlier paste=false with bcc's default true.
    bcc2 = bcc;
    EXPECT_TRUE(bcc2.paste());
    EXPECT_EQ(bcc2.rcpt(), "x@example.org");
    EXPECT_EQ(bcc2.baseWord(), 7u);

    ActStamp stamp;
    stamp.setNamedObjectIds({3, 4});
    ActStamp stamp2;
    stamp2.setNamedObjectIds({9});
    // Assignment replaces stamp2's list, so {9} is gone rather than kept ahead of {3, 4}.
    stamp2 = stamp;
    EXPECT_EQ(stamp2.namedObjectIds(), (std::vector<unsigned>{3, 4}));

    uiTagSubject t;
    t.setTagSubjectAction(true, "[SPAM]");
    uiTagSubject t2(t);
    bool flag = false;
    std::string text;
    t2.getTagSubjectAction(flag, text);
    EXPECT_TRUE(flag);
    EXPECT_EQ(text, "[SPAM]");
}

TEST(ClassModel, ActionNamesForLogLines) {
    EXPECT_STREQ(KolmAction::getActionName(KolmAction::ACTION_QUARANTINE), "Quarantine");
    EXPECT_STREQ(KolmAction::getActionName(KolmAction::ACTION_LUREWATCHER), "Lurewatcher");
    EXPECT_STREQ(KolmAction::getActionName(static_cast<KolmAction::ActionType>(6)), "Unknown");
    std::string text;
    // Numbers become action names, both ", " and ";" come out as ", ", and a word that is not a
    // number is kept as it is. For example, "2, 10;x" gives "Quarantine, Notify, x". A null text
    // returns false.
    EXPECT_TRUE(KolmAction::CreateActionTokenString("2, 10;x", text));
    EXPECT_EQ(text, "Quarantine, Notify, x");
    EXPECT_FALSE(KolmAction::CreateActionTokenString(nullptr, text));
}

}  // namespace
