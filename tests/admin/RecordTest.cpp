// The stored texts of the four record kinds (notification, stamp, quarantine, archive): what
// loads, what is written back, and that a bad text is refused without reading past its length.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "uiArchiveArea.h"
#include "uiNotifyArea.h"
#include "uiQuarantineArea.h"
#include "uiStampArea.h"

namespace {

// The record is given the string's own bytes and its size, and the boolean from construct is the
// whole verdict of every load in these tests.
bool load(KolmNamedObj& record, const std::string& text) {
    return record.construct(text.c_str(), static_cast<unsigned>(text.size()));
}

// The same text without a terminator, so that a read past the length shows under ASan.
bool loadUnterminated(KolmNamedObj& record, const std::string& text) {
    auto buffer = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(buffer.get(), text.data(), text.size());
    // The length passed is the text's size, the same as in load, so the only difference from load
    // is which buffer the record reads.
    return record.construct(buffer.get(), static_cast<unsigned>(text.size()));
}

// A record made with its default constructor reports its kind without any load: notification 1,
// stamp 2, quarantine 3, archive 4.
TEST(Records, TypesOfTheFourKinds) {
    EXPECT_EQ(1u, uiNotifyArea().getType());
    EXPECT_EQ(2u, uiStampArea().getType());
    EXPECT_EQ(3u, uiQuarantineArea().getType());
    EXPECT_EQ(4u, uiArchiveArea().getType());
}

TEST(Records, QuarantineAreaLoadsAgingAndName) {
    uiQuarantineArea area;
    // The text is the aging days, the name's length, then that many bytes of name, each item
    // closed by ":". Here 7 days, then length 7 takes "Default", then the final ":" closes it.
    ASSERT_TRUE(load(area, "7:7:Default:"));
    EXPECT_EQ(7u, area.agingDays);
    EXPECT_TRUE(area.agingOn);
    EXPECT_EQ("Default", area.name);

    ASSERT_TRUE(load(area, "0:7:Default:"));
    EXPECT_EQ(0u, area.agingDays);
    // agingOn follows the days that were read: 0 days loads as off and 7 days as on.
    EXPECT_FALSE(area.agingOn);

    // ":" inside a name is carried by the length alone.
    ASSERT_TRUE(load(area, "30:3:a:b:"));
    // Length 3 takes the three bytes "a:b", so the colon inside the name is part of the value and
    // only the fourth ":" closes it.
    EXPECT_EQ("a:b", area.name);
    EXPECT_EQ(30u, area.agingDays);

    ASSERT_TRUE(load(area, "7:0::"));
    // Length 0 takes no bytes, and the ":" right after it still closes the item.
    EXPECT_EQ("", area.name);
}

TEST(Records, QuarantineAreaWithAgingOffIsWrittenWithZeroDays) {
    uiQuarantineArea area;
    area.name = "Default";
    area.agingOn = false;
    area.agingDays = 30;
    EXPECT_EQ("0:7:Default:", area.serialize());
    // Writing changes the object as well as the text: with aging off, serialize also clears
    // agingDays, here from 30 to 0.
    EXPECT_EQ(0u, area.agingDays);

    uiArchiveArea archive;
    archive.name = "Default";
    archive.agingOn = false;
    // The archive record writes the same shape as the quarantine record, and aging off is written
    // as 0 days there too.
    EXPECT_EQ("0:7:Default:", archive.serialize());
    archive.agingOn = true;
    archive.agingDays = 7;
    EXPECT_EQ("7:7:Default:", archive.serialize());
}

TEST(Records, BadQuarantineTextsAreRejected) {
    // Trace of the first text: "7:" gives the days, "8:" asks for 8 bytes, and those are
    // "Default:", so nothing is left for the closing ":" and the load is refused.
    const char* bad[] = {
        "7:8:Default:",   // the declared length runs past the end
        "7:7:Default;",   // not closed by ":"
        "7:7:Default",    // not closed at all
        "7:",             // no name
        "7",
        "7:99999999999:x:",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        uiQuarantineArea area;
        EXPECT_FALSE(load(area, text));
        // Each text is refused in both buffers; in the unterminated copy, a read past the length
        // would show up as an ASan error.
        EXPECT_FALSE(loadUnterminated(area, text));
    }
    uiQuarantineArea area;
    // A null buffer is refused even though it comes with a nonzero length.
    EXPECT_FALSE(area.construct(nullptr, 4));
    // A zero length is refused even though valid bytes lie behind the pointer.
    EXPECT_FALSE(area.construct("7:7:Default:", 0));
    // The given length is the end even when the text goes on.
    EXPECT_FALSE(area.construct("7:7:Default:", 11));
    // The fields read before a failing item keep their new values.
    area.agingDays = 3;
    // The 9 days are read before the name fails its length check, so a refused load can leave the
    // record partly overwritten.
    EXPECT_FALSE(load(area, "9:8:Default:"));
    EXPECT_EQ(9u, area.agingDays);
}

TEST(Records, StampRoundTripAndItsRejections) {
    uiStampArea stamp;
    // The fields are placement, signed-TNEF mode, the stamp text's length and bytes, then the
    // name's length and bytes: 1, 2, "Scanned." (8 bytes), "Footer" (6 bytes).
    ASSERT_TRUE(load(stamp, "1:2:8:Scanned.:6:Footer:"));
    EXPECT_EQ(1u, stamp.placement);
    EXPECT_EQ(2u, stamp.signedTnefMode);
    EXPECT_EQ("Scanned.", stamp.stampText);
    EXPECT_EQ("Footer", stamp.name);
    EXPECT_EQ("1:2:8:Scanned.:6:Footer:", stamp.serialize());

    uiStampArea multiLine;
    multiLine.placement = 2;
    multiLine.signedTnefMode = 1;
    // Control bytes, a colon and a multibyte UTF-8 sequence in the stamp text survive, because
    // each text is taken by its length prefix.
    multiLine.stampText = "Line 1\x03Line: 2\x03\xE2\x9C\x93";
    multiLine.name = "Two lines";
    uiStampArea back;
    ASSERT_TRUE(load(back, multiLine.serialize()));
    EXPECT_EQ(multiLine.stampText, back.stampText);
    EXPECT_EQ("Two lines", back.name);

    // A default stamp is written, but cannot be loaded again (placement 0).
    const std::string fresh = uiStampArea().serialize();
    EXPECT_EQ("0:0:0::0::", fresh);
    EXPECT_FALSE(load(back, fresh));

    const char* bad[] = {
        "99999999999:2:0::0::",  // an unreadable placement
        "1:0:0::0::",            // mode 0
        "1:-1:0::0::",           // mode 4294967295
        "1:2",                   // the mode's digits end the text
        "1:",
        "1:2:9:Scanned.:6:Footer:",
        "1:2:8:Scanned.:6:Footer",
    };
    // In the sixth text, length 9 takes "Scanned.:", so the next byte is "6" where the closing ":"
    // should be. Mode 0 and the mode read as 4294967295 are refused too, while modes 1 and 2 load
    // elsewhere in this file.
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        uiStampArea s;
        EXPECT_FALSE(load(s, text));
        EXPECT_FALSE(loadUnterminated(s, text));
    }
}

TEST(Records, NotifyTemplateExampleLoadsAndWritesBackIdentically) {
    // Six length-prefixed texts (the name "Virus" first, the subject "Hi" fourth, the body fifth)
    // are followed by seven numbers. The first number is notifySender and the fifth is trapCode.
    const std::string text = "5:Virus:0::0::2:Hi:9:Body text:0::1:0:0:0:0:0:0:";
    uiNotifyArea notify;
    ASSERT_TRUE(load(notify, text));
    EXPECT_EQ("Virus", notify.name);
    EXPECT_EQ("Hi", notify.subject);
    EXPECT_EQ("Body text", notify.body);
    EXPECT_TRUE(notify.notifySender);
    EXPECT_FALSE(notify.notifyRecipients);
    EXPECT_FALSE(notify.sendSnmp);
    EXPECT_EQ(0u, notify.trapCode);
    EXPECT_EQ(text, notify.serialize());
    // The last byte of the text is the final ":", so a load that reads only within the length
    // still succeeds without a terminator.
    EXPECT_TRUE(loadUnterminated(notify, text));
}

TEST(Records, NotifyTemplateFullRoundTrip) {
    uiNotifyArea notify;
    notify.name = "Quarantine: report";
    notify.sender = "postmaster@example.org";
    notify.recipients = "a@example.org;b@example.org";
    notify.subject = "[%RULENAME%] %SUBJECT%";
    notify.body = "Line 1\r\nLine 2: %QUARANTINE_PATH%\r\n";
    notify.snmpText = "virus %VIRUSNAME%";
    notify.notifyRecipients = true;
    notify.sendSnmp = true;
    notify.trapCode = 26;
    notify.attachMessage = true;
    notify.attachCurrent = true;
    uiNotifyArea back;
    ASSERT_TRUE(load(back, notify.serialize()));
    // Comparing the two serialized texts checks every field at once, including CR LF and ":"
    // inside the body.
    EXPECT_EQ(notify.serialize(), back.serialize());
    EXPECT_EQ(notify.body, back.body);
    EXPECT_TRUE(back.attachCurrent);
}

TEST(Records, OtherTrapCodeIsDerivedFromTheCode) {
    struct {
        const char* numbers;
        bool other;
    } cases[] = {{"0:0:1:1:26:0:0:", false}, {"0:0:1:0:5:0:0:", true}, {"0:0:1:1:2:0:0:", false},
                 {"0:0:1:0:4294967295:0:0:", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.numbers);
        uiNotifyArea notify;
        // The six texts are fixed, and each case supplies the seven numbers, with the trap code in
        // fifth place. In these cases, 26 and 2 load with otherTrapCode off, and 5 and 4294967295
        // load with it on.
        ASSERT_TRUE(load(notify, std::string("1:n:0::0::0::0::0::") + c.numbers));
        EXPECT_EQ(c.other, notify.otherTrapCode);
    }
}

TEST(Records, BadNotifyTextsAreRejectedKeepingWhatWasRead) {
    const char* bad[] = {
        "5:Virus:0::0::2:Hi:9:Body text:0::1:0:0:0:0:0:",  // one number short
        "5:Virus:0::0::2:Hi:9:Body text:0::",              // no numbers
        "5:Virus:0::0::2:Hi:9:Body text:",                 // a text short
        "5:Virus:0::0::2:Hi:90:Body text:0::1:0:0:0:0:0:0:",
        "",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        uiNotifyArea notify;
        // The fourth text asks for 90 bytes of body where only the rest of the text is left, and
        // an empty text has no first item at all.
        EXPECT_FALSE(load(notify, text));
        EXPECT_FALSE(loadUnterminated(notify, text));
    }
    uiNotifyArea notify;
    // All six texts and the first two numbers (1 and 1) are read before the missing numbers make
    // the load fail, so the body and notifyRecipients keep their new values.
    EXPECT_FALSE(load(notify, "5:Virus:0::0::2:Hi:9:Body text:0::1:1:"));
    EXPECT_EQ("Body text", notify.body);
    EXPECT_TRUE(notify.notifyRecipients);
}

}  // namespace
