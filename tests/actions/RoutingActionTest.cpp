// Postpone, handoff, readdress and blind copy: what each hands the host, when each counts the
// message as taken, how blind copies survive a later readdress, and how each failure ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ActBcc.h"
#include "ActHandoff.h"
#include "ActPostpone.h"
#include "ActReaddress.h"
#include "ActionUtils.h"
#include "OvMsg.h"
#include "msgu.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/FakeHost.h"
#include "support/LibraryTest.h"

namespace {

// Same reader as in the quarantine tests: presence goes through the flag, and the value is copied
// before the buffer is gone.
std::string header(OvMsgMailMessage* msg, const char* name, bool& present) {
    std::string buffer;
    const char* v = msgu::getHeader(msgu::getRootEntity(msg), name, buffer);
    present = v != nullptr;
    return v ? v : "";
}

// Returns the session's envelope recipient list, in order.
std::vector<std::string> envelope(const OvMsgMailMessage* msg) { return msg->sessionInfo()->recipients(); }

// Records the envelope and the reprocessing fields as the host sees them when asked to send.
class SeeingAdapter : public fakes::RecordingAdapter {
public:
    // Captures the envelope and the reprocessing fields at send time, because the rules field is
    // gone again once readdress returns.
    int resendMessage(unsigned* err, OvMsgMailMessage* msg, int flag) override {
        recipients = envelope(msg);
        rules = header(msg, "X-kolm-reprocess-rules", rulesPresent);
        bool ignored = false;
        type = header(msg, "X-kolm-reprocess-type", ignored);
        return RecordingAdapter::resendMessage(err, msg, flag);
    }
    // Writes the message out as the host receives it, so the Message-ID removal can be checked in
    // the bytes.
    int handOff(unsigned* err, OvMsgMailMessage* msg, const char* address, unsigned port) override {
        if (msg != nullptr) written = mimetest::write(msg);
        return RecordingAdapter::handOff(err, msg, address, port);
    }
    std::vector<std::string> recipients;
    std::string rules, type, written;
    bool rulesPresent = false;
};

class Routing : public fakes::LibraryTest {
protected:
    void SetUp() override {
        fakes::LibraryTest::SetUp();
        // The envelope starts with a single recipient. Token 4 "21" is the rule id that readdress
        // puts into the rules field.
        msg = mimetest::parse(kMessage, "alice@example.org", {"bob@example.com"});
        ASSERT_TRUE(msg);
        tokens.AddReplaceToken(4, "21");
    }
    void TearDown() override {
        // RemoveKolmMsgID is static handoff state, turned off again so later tests start with
        // removal off.
        setRemoveMessageId(nullptr);
        fakes::LibraryTest::TearDown();
    }
    void setRemoveMessageId(const char* value) {
        fakes::MapSettings s;
        // A null value is written as "0", not left out.
        s.set("MessageModule", "RemoveKolmMsgID", value ? value : "0");
        ActHandoff::init(s, log);
    }
    bool run(KolmAction& action, bool& consumed) {
        // Every action here gets a null second message argument and shares the fixture's tokens,
        // adapter and named objects.
        return action.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named);
    }
    std::string token(ScanToken t) const {
        const char* v = tokens.GetToken(t);
        return v ? v : "(absent)";
    }

    static constexpr const char* kMessage =
        "From: alice@example.org\r\nTo: bob@example.com\r\nSubject: hi\r\n\r\nbody\r\n";
    mimetest::MessagePtr msg;
    SeeingAdapter adapter;
    KOLM::TokenMap<ScanToken> tokens;
    NamedObjMgrForScanner named;
};

TEST_F(Routing, PostponePassesTheLowByteOfEachTimeAndTheEndOfTheDay) {
    // Hour and minute are cut to their low byte: 300 becomes 44 (300 - 256) and 256 + 61 becomes
    // 61. The last two arguments are 23 and 59 in each case.
    struct Case {
        unsigned hour, minute;
        std::vector<std::string> passed;
    } cases[] = {
        {8, 30, {"8", "30", "23", "59"}},
        {300, 0, {"44", "0", "23", "59"}},
        {0, 256 + 61, {"0", "61", "23", "59"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hour);
        adapter.calls.clear();
        ActPostpone p;
        p.setTime(c.hour, c.minute);
        bool consumed = false;
        EXPECT_TRUE(run(p, consumed));
        EXPECT_TRUE(consumed);
        ASSERT_EQ(adapter.calls.size(), 1u);
        EXPECT_EQ(adapter.calls[0].op, "postponeMessage");
        EXPECT_EQ(adapter.calls[0].args, c.passed);
    }
}

TEST_F(Routing, PostponeGoesByTheErrorCodeOnly) {
    // Only the error code decides. Result 1 with error 0 succeeds, while error 1007 fails with a
    // level-1 line, and msgConsumed is set both times.
    ActPostpone p;
    adapter.result = 1;  // a non-zero result with error 0 is still taken
    bool consumed = false;
    EXPECT_TRUE(run(p, consumed));
    EXPECT_TRUE(consumed);

    adapter.result = 0;
    adapter.error = 1007;
    consumed = false;
    EXPECT_FALSE(run(p, consumed));
    EXPECT_TRUE(consumed);
    EXPECT_TRUE(log.contains(1, "Failed to postpone a message, error 1007."));
}

TEST_F(Routing, HandoffWithoutADestinationDoesNothing) {
    // An empty address or port 0 makes handoff return false before any host call or log line,
    // leaving msgConsumed as passed.
    struct Case {
        const char* address;
        unsigned port;
    } cases[] = {{"", 25}, {"mail.example.net", 0}, {"", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        ActHandoff h;
        h.setDest(c.address, c.port);
        for (bool initial : {false, true}) {
            bool consumed = initial;
            EXPECT_FALSE(run(h, consumed));
            EXPECT_EQ(consumed, initial);
        }
    }
    EXPECT_TRUE(adapter.calls.empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(Routing, HandoffHandsTheMessageOverAndAFailureKeepsItTaken) {
    // The host gets the address and the port in decimal. A failure logs the error as hex and
    // decimal (0x3EC is 1004) and still counts the message as taken.
    ActHandoff h;
    h.setDest("192.0.2.7", 2525);
    bool consumed = false;
    EXPECT_TRUE(run(h, consumed));
    EXPECT_TRUE(consumed);
    ASSERT_EQ(adapter.calls.size(), 1u);
    EXPECT_EQ(adapter.calls[0].op, "handOff");
    EXPECT_EQ(adapter.calls[0].args, (std::vector<std::string>{"192.0.2.7", "2525"}));

    adapter.result = 1;
    adapter.error = 1004;
    consumed = false;
    EXPECT_FALSE(run(h, consumed));
    EXPECT_TRUE(consumed);
    EXPECT_TRUE(log.contains(1, "Failed to hand off a message. err=0x000003EC(1004d),ip='192.0.2.7',port='2525'"));

    // serialize writes the destination in the form construct reads back, so address and port
    // round-trip.
    EXPECT_EQ(h.serialize(), "blob1;ip=192.0.2.7;port=2525");
    ActHandoff back;
    const std::string text = h.serialize();
    ASSERT_TRUE(back.construct(text.c_str(), static_cast<unsigned>(text.size())));
    EXPECT_EQ(back.destAddress(), "192.0.2.7");
    EXPECT_EQ(back.destPort(), 2525u);
}

TEST_F(Routing, OnlyALeadingMessageIdGoesAndOnlyWhenSetTo) {
    // Message-ID is dropped only when it is the first header field, matched regardless of case,
    // and only when RemoveKolmMsgID is non-zero. The rest of the header is always kept.
    struct Case {
        const char* name;
        const char* setting;  // null: the key is absent
        std::string message;
        bool idKept;
    } cases[] = {
        {"leading, lower case", "1", "message-id: <x@gw>\r\nFrom: a@example.org\r\n\r\nb\r\n", false},
        {"third field", "1", "From: a@example.org\r\nTo: b@example.org\r\nMessage-ID: <x@gw>\r\n\r\nb\r\n", true},
        {"setting off", "0", "Message-ID: <x@gw>\r\nFrom: a@example.org\r\n\r\nb\r\n", true},
        {"setting absent", nullptr, "Message-ID: <x@gw>\r\nFrom: a@example.org\r\n\r\nb\r\n", true},
        {"any non-zero value", "7", "Message-ID: <x@gw>\r\nFrom: a@example.org\r\n\r\nb\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forced off first, so the absent-key case tests the default rather than a value left by
        // the previous case.
        setRemoveMessageId("0");
        if (c.setting != nullptr) {
            setRemoveMessageId(c.setting);
        } else {
            fakes::MapSettings none;
            ActHandoff::init(none, log);  // an absent key keeps the default (off)
        }
        msg = mimetest::parse(c.message);
        ActHandoff h;
        h.setDest("192.0.2.7", 25);
        bool consumed = false;
        EXPECT_TRUE(run(h, consumed));
        EXPECT_EQ(adapter.written.find("<x@gw>") != std::string::npos, c.idKept) << adapter.written;
        EXPECT_NE(adapter.written.find("From: a@example.org"), std::string::npos);
    }
    EXPECT_EQ(log.count(1), 0u);
}

TEST_F(Routing, ABlindCopyThenAReaddressSendsToBoth) {
    // Blind copies join the envelope at once and are listed in token 10 joined by ';', with no
    // host call and no change to msgConsumed.
    ActBcc bcc;
    bcc.setRcpt("audit@example.org");
    ActBcc second;
    // Several recipients separated by ';' are each added, in order.
    second.setRcpt("legal@example.org;boss@example.org");
    ActReaddress readdress;
    readdress.setRcpt("carol@example.net");

    bool consumed = false;
    EXPECT_TRUE(run(bcc, consumed));
    EXPECT_TRUE(run(second, consumed));
    EXPECT_FALSE(consumed);
    // Only the first copy's log line is checked.
    EXPECT_TRUE(log.contains(3, "BCC to: audit@example.org"));
    EXPECT_EQ(token(10), "audit@example.org;legal@example.org;boss@example.org");
    EXPECT_EQ(envelope(msg.get()), (std::vector<std::string>{"bob@example.com", "audit@example.org",
                                                              "legal@example.org", "boss@example.org"}));
    EXPECT_TRUE(adapter.calls.empty());

    // Readdress replaces the original recipient, adds the listed copies back after the new one,
    // and resends with flag 1. It then clears token 10 and the rules field.
    EXPECT_TRUE(run(readdress, consumed));
    EXPECT_TRUE(consumed);
    ASSERT_EQ(adapter.calls.size(), 1u);
    EXPECT_EQ(adapter.calls[0].op, "resendMessage");
    EXPECT_EQ(adapter.calls[0].args, std::vector<std::string>{"1"});
    EXPECT_EQ(adapter.recipients, (std::vector<std::string>{"carol@example.net", "audit@example.org",
                                                             "legal@example.org", "boss@example.org"}));
    // During the send the rules field carries 21 from token 4, and the type field names readdress.
    EXPECT_EQ(adapter.rules, "21");
    EXPECT_EQ(adapter.type, "readdress");
    EXPECT_EQ(token(10), "(absent)");
    EXPECT_TRUE(log.contains(3, "Readdress to: carol@example.net"));
    bool present = true;
    header(msg.get(), "X-kolm-reprocess-rules", present);
    EXPECT_FALSE(present);
}

TEST_F(Routing, AReaddressAloneReplacesTheRecipients) {
    // Without paste, the new recipients replace the whole envelope.
    ActReaddress readdress;
    readdress.setRcpt("carol@example.net;dave@example.net");
    bool consumed = false;
    EXPECT_TRUE(run(readdress, consumed));
    EXPECT_TRUE(consumed);
    EXPECT_EQ(adapter.recipients, (std::vector<std::string>{"carol@example.net", "dave@example.net"}));

    // With paste set, the readdress adds to the list instead.
    msg = mimetest::parse(kMessage, "alice@example.org", {"bob@example.com"});
    readdress.setPaste(true);
    EXPECT_TRUE(run(readdress, consumed));
    EXPECT_EQ(adapter.recipients,
              (std::vector<std::string>{"bob@example.com", "carol@example.net", "dave@example.net"}));
}

TEST_F(Routing, ABlindCopyWithPasteOffStillOnlyCopiesButReplaces) {
    // With paste off even a blind copy replaces the envelope, still without a host call and
    // without touching msgConsumed.
    ActBcc bcc;
    bcc.setPaste(false);
    bcc.setRcpt("audit@example.org");
    bool consumed = true;
    EXPECT_TRUE(run(bcc, consumed));
    EXPECT_TRUE(consumed);  // as the host passed it
    EXPECT_EQ(envelope(msg.get()), std::vector<std::string>{"audit@example.org"});
    EXPECT_EQ(token(10), "audit@example.org");
    EXPECT_TRUE(adapter.calls.empty());
}

TEST_F(Routing, ReaddressFailures) {
    // A recipient text the message library refuses.
    ActReaddress empty;
    bool consumed = false;
    // A default action's empty recipient text is refused by the message library.
    EXPECT_FALSE(run(empty, consumed));
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(log.contains(1, "Failed to modify message session(rcpt) with ''."));

    // Blind copies that cannot be added back: the token stays and nothing is sent.
    tokens.AddReplaceToken(10, "ok@example.org;<>");
    ActReaddress readdress;
    readdress.setRcpt("carol@example.net");
    log.lines.clear();
    EXPECT_FALSE(run(readdress, consumed));
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(log.contains(1, "Failed to modify message session(rcpt) with 'ok@example.org;<>'."));
    EXPECT_EQ(token(10), "ok@example.org;<>");
    EXPECT_TRUE(adapter.calls.empty());

    // The host cannot send: msgConsumed as it was, the rules field back as before.
    tokens.RemoveToken(10);
    // With an existing rules field "3", the host sees "3 21", and the field returns to "3" after
    // the failed send.
    ASSERT_TRUE(msgu::setHeader(msg->rootEntity(), "X-kolm-reprocess-rules", "3", nullptr));
    adapter.result = 1;
    adapter.error = 1004;
    log.lines.clear();
    EXPECT_FALSE(run(readdress, consumed));
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(log.contains(1, "Failed to send out readdress-ed message via adapter, error 1004."));
    EXPECT_EQ(adapter.rules, "3 21");
    bool present = false;
    EXPECT_EQ(header(msg.get(), "X-kolm-reprocess-rules", present), "3");

    // No message at all.
    log.lines.clear();
    // A null message fails without any log line.
    EXPECT_FALSE(readdress.takeAction(nullptr, nullptr, consumed, tokens, adapter, named));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(Routing, ConstructFailuresNameTheActionAndAtMost32Characters) {
    // A failed construct logs the action name with at most the first 32 characters of the setting.
    // Readdress and Bcc share one name in the line. The recipient set earlier survives a failed
    // construct.
    ActReaddress r;
    r.setRcpt("kept@example.org");
    EXPECT_FALSE(r.construct(nullptr, 0));
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Readdress/Bcc with setting: '' (max 32 chars)"));
    EXPECT_EQ(r.rcpt(), "kept@example.org");

    ActBcc b;
    const std::string junk(40, 'x');
    EXPECT_FALSE(b.construct(junk.c_str(), static_cast<unsigned>(junk.size())));
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Readdress/Bcc with setting: '" + std::string(32, 'x') +
                                    "' (max 32 chars)"));
    ActHandoff h;
    EXPECT_FALSE(h.construct(nullptr, 0));
    EXPECT_TRUE(log.contains(1, "Failed to construct Action Handoff with setting: '' (max 32 chars)"));
}

}  // namespace
