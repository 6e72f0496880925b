// The setting strings of the actions and their admin twins: each side writes what the other
// reads, awkward values survive the blob, a refused string leaves the message-side action as it
// was and says so in one L1 line (at most 32 bytes of it, never half a character) while the
// twins stay silent, and nothing past the given length is read.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ActBcc.h"
#include "ActDelete.h"
#include "ActDeleteAttachment.h"
#include "ActHandoff.h"
#include "ActLurewatcher.h"
#include "ActPostpone.h"
#include "ActReaddress.h"
#include "ActTagSubject.h"
#include "ActVirusClean.h"
#include "ActionUtils.h"
#include "support/FakeHost.h"
#include "support/LibraryTest.h"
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

class SettingStrings : public fakes::LibraryTest {};

bool load(KolmAction& action, const std::string& text) {
    return action.construct(text.c_str(), static_cast<unsigned>(text.size()));
}

// A copy of `text` without a terminator, so that a read past the length shows under ASan.
std::unique_ptr<char[]> unterminated(const std::string& text) {
    auto buffer = std::make_unique<char[]>(text.size());
    std::memcpy(buffer.get(), text.data(), text.size());
    return buffer;
}

TEST_F(SettingStrings, NoSettingsClassesAcceptAnythingAndWriteNothing) {
    std::vector<std::function<std::unique_ptr<KolmAction>()>> makers = {
        [] { return std::make_unique<ActDelete>(); },     [] { return std::make_unique<ActVirusClean>(); },
        [] { return std::make_unique<ActLurewatcher>(); }, [] { return std::make_unique<uiDelete>(); },
        [] { return std::make_unique<uiVirusClean>(); },   [] { return std::make_unique<uiLurewatcher>(); },
        [] { return std::make_unique<uiDeleteAttachment>(); },
    };
    for (auto& make : makers) {
        auto action = make();
        SCOPED_TRACE(KolmAction::getActionName(action->getType()));
        EXPECT_TRUE(action->construct(nullptr, 5));
        EXPECT_TRUE(load(*action, "T anything at all"));
        EXPECT_EQ("", action->serialize());
    }
}

TEST_F(SettingStrings, DeleteAttachmentFlagIsOneLeadingT) {
    struct {
        const char* text;
        bool allDelete;
    } cases[] = {{"T", true}, {"TRUE", true}, {"F", false}, {"t", false}, {"", false}, {"xT", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ActDeleteAttachment action;
        action.setAllDelete(!c.allDelete);
        EXPECT_TRUE(load(action, c.text));
        EXPECT_EQ(c.allDelete, action.allDelete());
        EXPECT_EQ(c.allDelete ? "T" : "F", action.serialize());
    }
    ActDeleteAttachment action;
    action.setAllDelete(true);
    EXPECT_TRUE(action.construct(nullptr, 1));
    EXPECT_FALSE(action.allDelete());
    // A zero length is an empty setting, whatever the buffer holds behind it.
    EXPECT_TRUE(action.construct("T", 0));
    EXPECT_FALSE(action.allDelete());
    // The admin twin writes the empty string, which loads as all-delete off.
    EXPECT_TRUE(load(action, uiDeleteAttachment().serialize()));
    EXPECT_FALSE(action.allDelete());
}

TEST_F(SettingStrings, TagSubjectFlagAndTextByCount) {
    uiTagSubject twin;
    ASSERT_TRUE(load(twin, "T[SPAM]"));
    bool flag = false;
    std::string tag;
    twin.getTagSubjectAction(flag, tag);
    EXPECT_TRUE(flag);
    EXPECT_EQ("[SPAM]", tag);
    EXPECT_EQ("T[SPAM]", twin.serialize());

    // Too short: nothing changes.
    EXPECT_FALSE(twin.construct("F", 1));
    EXPECT_FALSE(twin.construct("Fxyz", 1));
    EXPECT_FALSE(twin.construct(nullptr, 4));
    twin.getTagSubjectAction(flag, tag);
    EXPECT_TRUE(flag);
    EXPECT_EQ("[SPAM]", tag);

    // Any first character but "T" means off; the tag may hold any byte, NUL and ":" included.
    const std::string odd("X[a:\0b]", 7);
    ASSERT_TRUE(load(twin, odd));
    twin.getTagSubjectAction(flag, tag);
    EXPECT_FALSE(flag);
    EXPECT_EQ(std::string("[a:\0b]", 6), tag);
    EXPECT_EQ("F" + tag, twin.serialize());

    // The tag is taken by count from an unterminated buffer.
    auto buffer = unterminated("TAB");
    ASSERT_TRUE(twin.construct(buffer.get(), 2));
    twin.getTagSubjectAction(flag, tag);
    EXPECT_EQ("A", tag);
}

TEST_F(SettingStrings, TagSubjectActionDelegatesToItsTwinWithoutLogging) {
    ActTagSubject action;
    ASSERT_TRUE(load(action, "T[SPAM] "));
    EXPECT_EQ("T[SPAM] ", action.serialize());
    EXPECT_FALSE(load(action, "F"));
    bool flag = false;
    std::string tag;
    action.getTagSubjectAction(flag, tag);
    EXPECT_TRUE(flag);
    EXPECT_EQ("[SPAM] ", tag);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(SettingStrings, BlobTwinsRoundTripAwkwardValues) {
    const std::string address = "mail;relay=1&x%2\n\xE3\x83\xA1.example";
    uiHandoff handoff;
    handoff.setIp(address.c_str());
    handoff.setPort(4294967295u);  // goes through the blob's signed integer unchanged
    uiHandoff handoffBack;
    ASSERT_TRUE(load(handoffBack, handoff.serialize()));
    EXPECT_EQ(address, handoffBack.getIp());
    EXPECT_EQ(4294967295u, handoffBack.getPort());

    uiPostpone postpone;
    postpone.setTime(23, 59);
    uiPostpone postponeBack;
    ASSERT_TRUE(load(postponeBack, postpone.serialize()));
    EXPECT_EQ(23u, postponeBack.hour());
    EXPECT_EQ(59u, postponeBack.minute());

    uiBcc bcc;
    bcc.setRcpt("a@example.org;b@example.org");
    uiReaddress readdress;
    ASSERT_TRUE(load(readdress, bcc.serialize()));
    EXPECT_STREQ("a@example.org;b@example.org", readdress.getRcpt());
}

TEST_F(SettingStrings, MessageSideBlobActionsWriteWhatTheirTwinsRead) {
    ActHandoff handoff;
    handoff.setDest("10.0.0.5", 2525);
    uiHandoff handoffTwin;
    ASSERT_TRUE(load(handoffTwin, handoff.serialize()));
    EXPECT_STREQ("10.0.0.5", handoffTwin.getIp());
    EXPECT_EQ(2525u, handoffTwin.getPort());
    ActHandoff handoffBack;
    ASSERT_TRUE(load(handoffBack, handoffTwin.serialize()));
    EXPECT_EQ("10.0.0.5", handoffBack.destAddress());
    EXPECT_EQ(2525u, handoffBack.destPort());

    ActPostpone postpone;
    postpone.setTime(6, 30);
    ActPostpone postponeBack;
    ASSERT_TRUE(load(postponeBack, postpone.serialize()));
    EXPECT_EQ(6u, postponeBack.hour());
    EXPECT_EQ(30u, postponeBack.minute());

    ActBcc bcc;
    bcc.setRcpt("audit@example.org");
    ActReaddress readdress;
    ASSERT_TRUE(load(readdress, bcc.serialize()));
    EXPECT_EQ("audit@example.org", readdress.rcpt());
    EXPECT_FALSE(readdress.paste());
    ActBcc bccBack;
    ASSERT_TRUE(load(bccBack, readdress.serialize()));
    EXPECT_TRUE(bccBack.paste());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(SettingStrings, MissingPortFailsTheTwinAfterTheAddressButLeavesTheActionAlone) {
    uiHandoff onlyIp;
    onlyIp.setIp("192.0.2.1");
    std::string text = onlyIp.serialize();
    text = text.substr(0, text.find(";port="));  // the address alone

    uiHandoff twin;
    twin.setIp("old.example");
    twin.setPort(25);
    EXPECT_FALSE(load(twin, text));
    EXPECT_STREQ("192.0.2.1", twin.getIp());
    EXPECT_EQ(25u, twin.getPort());

    ActHandoff action;
    action.setDest("old.example", 25);
    EXPECT_FALSE(load(action, text));
    EXPECT_EQ("old.example", action.destAddress());
    EXPECT_EQ(25u, action.destPort());
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Handoff with setting: '" + text.substr(0, 32) +
                                    "' (max 32 chars)"));
}

TEST_F(SettingStrings, RejectedBlobsAndTheirLogLines) {
    const std::string junk = "ip=10.0.0.1;port=25;this is not what the coder writes";
    std::vector<std::unique_ptr<KolmAction>> twins;
    twins.push_back(std::make_unique<uiHandoff>());
    twins.push_back(std::make_unique<uiPostpone>());
    twins.push_back(std::make_unique<uiReaddress>());
    twins.push_back(std::make_unique<uiBcc>());
    for (auto& twin : twins) {
        EXPECT_FALSE(load(*twin, junk));
        EXPECT_FALSE(load(*twin, ""));
        EXPECT_FALSE(twin->construct(nullptr, 3));
    }
    EXPECT_TRUE(log.lines.empty());  // the twins log nothing

    ActReaddress readdress;
    readdress.setRcpt("kept@example.org");
    EXPECT_FALSE(load(readdress, junk));
    EXPECT_EQ("kept@example.org", readdress.rcpt());
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Readdress/Bcc with setting: '" + junk.substr(0, 32) +
                                    "' (max 32 chars)"));

    // The 32 bytes shown never end in half a character.
    log.lines.clear();
    const std::string accented = junk.substr(0, 31) + "\xC3\xA9t\xC3\xA9";
    EXPECT_FALSE(load(readdress, accented));
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Readdress/Bcc with setting: '" + junk.substr(0, 31) +
                                    "' (max 32 chars)"));

    ActBcc bcc;
    log.lines.clear();
    EXPECT_FALSE(bcc.construct(nullptr, 0));
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Readdress/Bcc with setting: '' (max 32 chars)"));

    // Postpone only answers false.
    ActPostpone postpone;
    postpone.setTime(1, 2);
    log.lines.clear();
    EXPECT_FALSE(load(postpone, "hour=3"));
    EXPECT_EQ(1u, postpone.hour());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(SettingStrings, BlobIsReadOnlyWithinTheLength) {
    uiPostpone source;
    source.setTime(12, 45);
    const std::string text = source.serialize();

    auto buffer = unterminated(text);
    uiPostpone whole;
    ASSERT_TRUE(whole.construct(buffer.get(), static_cast<unsigned>(text.size())));
    EXPECT_EQ(45u, whole.minute());

    // Cut inside the last value: the blob still parses, with the value's first digit only.
    uiPostpone cut;
    ASSERT_TRUE(cut.construct(buffer.get(), static_cast<unsigned>(text.size() - 1)));
    EXPECT_EQ(4u, cut.minute());

    // Cut before the last key: that key is missing.
    uiPostpone shorter;
    EXPECT_FALSE(shorter.construct(buffer.get(), static_cast<unsigned>(text.find(";min"))));
}

}  // namespace
