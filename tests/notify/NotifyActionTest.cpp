// The notification action at the library boundary: settings read at start-up, the notification
// composed from a record (envelope, headers, charsets, the enclosed message), the self-notification
// guard, how records are walked and where a failure stops, the reprocessing mark around a send
// that rescans, and when a trap is sent. The scanned message is never consumed.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ActNotify.h"
#include "ActionUtils.h"
#include "NotifyFormat.h"
#include "OVNotify.h"
#include "msgu.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/FakeHost.h"
#include "support/LibraryTest.h"
#include "uiNotifyArea.h"
#include "uiStampArea.h"

namespace {

// Tests ActNotify end to end against fakes, with no real mail or trap traffic. The Notify fixture
// parses the scanned and original messages, fills the scan tokens and builds notification records
// with defaults that each test then edits. run() passes these to takeAction together with
// NotifyAdapter. The adapter serialises every notification it accepts and records its envelope and
// reprocessing mark, so tests check bytes rather than calls. ActNotify settings are static, so
// they are reset before and after each test, and tests that change them set them again for each
// case.
constexpr ScanToken kTokenRuleId = 4;
constexpr ScanToken kTokenSender = 23;
constexpr ScanToken kTokenRecipients = 24;
constexpr ScanToken kTokenFileName = 36;
constexpr ScanToken kTokenRescanned = 58;

const char kScanned[] =
    "From: \"Alice A.\" <alice@example.org>\r\n"
    "To: bob@example.com\r\n"
    "Subject: quarterly figures\r\n"
    "Message-ID: <q1@example.org>\r\n"
    "\r\n"
    "The figures.\r\n";

// Restores the values the "nothing set" settings case expects after init with no keys. Tests that
// set a static field directly then start from the same state each time.
void resetNotifySettings() {
    ActNotify::_ignoreSnmpError = false;
    ActNotify::_snmpServer.clear();
    ActNotify::_snmpCommunity.clear();
    ActNotify::_mailFrom.clear();
    ActNotify::_skipScan = false;
    ActNotify::_hideRecipients = true;
    ActNotify::_senderFromMime = false;
}

// Keeps each notification as bytes with its envelope and, for sendScanned, the mark it carried
// while the host had it. An envelope the host would refuse is refused as the host does, and
// nothing is kept.
class NotifyAdapter : public fakes::RecordingAdapter {
public:
    // One accepted notification: which send call carried it, the serialised bytes, the envelope
    // sender and recipients, and the two reprocessing headers as the host saw them. A header that
    // is absent is kept as an empty string.
    struct Sent {
        std::string op, bytes, sender, markRules, markType;
        std::vector<std::string> recipients;
    };
    std::vector<Sent> sent;
    // When nonzero, the notification is still recorded, then reported as failed with this code.
    // Tests can then check both what went out and how the action handles the failure.
    unsigned failWith = 0;

    int sendDirect(unsigned* err, OvMsgMailMessage* m) override { return keep("sendDirect", err, m); }
    // The action is expected to pass 1 on every rescanning send. Any other value fails the test
    // but does not stop the recording.
    int sendScanned(unsigned* err, OvMsgMailMessage* m, int flag) override {
        EXPECT_EQ(flag, 1);
        return keep("sendScanned", err, m);
    }

private:
    // The envelope check comes first. A refused notification goes through the base class's refusal
    // path and never reaches sent, so sent.size() counts only what the host would take.
    int keep(const char* op, unsigned* err, OvMsgMailMessage* m) {
        std::string why = envelopeRefusal(m);
        if (!why.empty()) return refuse(err, why);
        Sent s;
        s.op = op;
        EXPECT_EQ(OvMsg_WriteMailMessage(m, s.bytes), 0);
        OvMsgMailAddress* from = m->sessionInfo()->senderAddress();
        // An empty string stands for both a missing sender object and a sender with no address, so
        // tests cannot tell these apart.
        s.sender = from && from->address() ? from->address() : "";
        s.recipients = m->sessionInfo()->recipients();
        std::string buffer;
        // The same buffer serves both header reads. Each returned value is copied into the Sent
        // record before the next read.
        const char* v = msgu::getHeader(m->rootEntity(), "X-kolm-reprocess-rules", buffer);
        s.markRules = v ? v : "";
        v = msgu::getHeader(m->rootEntity(), "X-kolm-reprocess-type", buffer);
        s.markType = v ? v : "";
        sent.push_back(std::move(s));
        *err = failWith;
        return failWith ? 1 : 0;
    }
};

// The text of a single-part message whose content is base64 (the notification in UTF-8).
std::string base64Body(const std::string& bytes) {
    // Everything after the first blank line is decoded. A message with no header/body separator
    // gives an empty string, which then fails any body comparison.
    size_t start = bytes.find("\r\n\r\n");
    if (start == std::string::npos) return std::string();
    std::string encoded = bytes.substr(start + 4);
    gsize length = 0;
    guchar* decoded = g_base64_decode(encoded.c_str(), &length);
    std::string text(reinterpret_cast<const char*>(decoded), length);
    g_free(decoded);
    return text;
}

// Whether text holds no "<" or ">" and no "&" but those of the five references the body uses.
bool markupFree(const std::string& text) {
    // "a &lt; b" passes, but "a & b" and "&amp" without its semicolon fail. compare with a length
    // of five takes only the characters that remain, so a reference cut short at the end never
    // matches.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' || text[i] == '>') return false;
        if (text[i] != '&') continue;
        bool known = false;
        for (const char* ref : {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"})
            known |= text.compare(i, strlen(ref), ref) == 0;
        if (!known) return false;
    }
    return true;
}

// The header block of a message as written, for line checks.
std::string headerBlock(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n\r\n") + 2); }

// Whether the header block, unfolded, holds this line.
bool hasLine(const std::string& bytes, const std::string& line) {
    // The leading CRLF lets the first header match the "\r\n" + line pattern like every other
    // header. The +2 in headerBlock keeps the CRLF after the last header, so that header can match
    // too.
    std::string block = "\r\n" + headerBlock(bytes);
    // Each fold (CRLF followed by a space) becomes a single space. For example "To: a;\r\n b"
    // reads as "To: a; b", so expected lines need not depend on where the writer wrapped.
    for (size_t at; (at = block.find("\r\n ")) != std::string::npos;) block.replace(at, 3, " ");
    return block.find("\r\n" + line + "\r\n") != std::string::npos;
}

class Notify : public fakes::LibraryTest {
protected:
    // Order matters. Settings are reset before anything reads them, TZ is fixed to UTC so Date
    // headers end in " -0000", and the preferred charset is stored before the base SetUp runs. The
    // token string table is built before tokens are added.
    void SetUp() override {
        resetNotifySettings();
        setenv("TZ", "UTC", 1);
        tzset();
        settings.set("General-Notification", "PreferredCharset", "utf-8");
        fakes::LibraryTest::SetUp();
        ActionUtils::_build_token_string_table();
        log.lines.clear();
        // Two separate parses of the same text. A test can change msg (as the enclosed-message
        // test does) while original keeps the untouched bytes.
        msg = mimetest::parse(kScanned, "alice@example.org", {"bob@example.com", "carol@example.com"});
        original = mimetest::parse(kScanned, "alice@example.org", {"bob@example.com", "carol@example.com"});
        // Defaults that later checks depend on. Rule id 12 comes back as the reprocessing rules
        // mark, and the sender token fills %SENDER% in the default body.
        tokens.AddReplaceToken(kTokenRuleId, "12");
        tokens.AddReplaceToken(kTokenSender, "alice@example.org");
        tokens.AddReplaceToken(kTokenRecipients, "bob@example.com;carol@example.com");
    }
    void TearDown() override {
        resetNotifySettings();
        fakes::LibraryTest::TearDown();
    }
    // Restarts the library with a destination charset.
    void useCharset(const std::string& charset) {
        settings.set("General-Notification", "PreferredCharset", charset);
        // Re-initialising the utilities with the new charset replaces the SetUp value. The log is
        // then cleared, so tests only see lines from the send itself.
        ActionUtils::init(settings, log);
        log.lines.clear();
    }
    // The returned reference points into the object handed to named. Tests change its fields after
    // registration, and those changes are what run() sends. Re-adding an id after the manager is
    // rebuilt gives a fresh record.
    uiNotifyArea& record(unsigned id) {
        auto r = std::make_unique<uiNotifyArea>();
        r->name = "n" + std::to_string(id);
        r->sender = "gateway@example.net";
        r->recipients = "admin@example.net";
        r->subject = "Notice: %SUBJECT%";
        r->body = "Seen from %SENDER%.";
        uiNotifyArea& ref = *r;
        named.add(id, std::move(r));
        return ref;
    }
    bool run(std::vector<unsigned> ids) {
        ActNotify action;
        action.setNamedObjectIds(ids);
        // Set to true first, so the check after the call fails if takeAction leaves the flag as it
        // was.
        bool consumed = true;
        bool result = action.takeAction(msg.get(), original.get(), consumed, tokens, adapter, named);
        EXPECT_FALSE(consumed);
        return result;
    }

    mimetest::MessagePtr msg, original;
    KOLM::TokenMap<ScanToken> tokens;
    NotifyAdapter adapter;
    NamedObjMgrForScanner named;
};

TEST(NotifySettings, ReadOnceWithTheirDefaultsAndLogLines) {
    struct Case {
        const char* name;
        std::map<std::pair<std::string, std::string>, std::string> values;
        bool ignoreSnmpError, skipScan, hideRecipients, senderFromMime;
        std::vector<std::pair<int, std::string>> lines;
    };
    const Case cases[] = {
        {"nothing set", {}, false, false, true, false,
         {{2, "No SNMP server address configured. SNMP Trap for notification will be ignored."},
          {2, "Missing community string, default is 'kestra'."},
          {2, "SMTP Notification Mail From is empty."}}},
        {"booleans and strings",
         {{{"MessageModule", "IgnoreSnmpError"}, "1"},
          {{"General-Notification", "SNMPServer"}, "traps.example.net:1162"},
          {{"General-Notification", "Community"}, "s3cret"},
          {{"General-Notification", "MailFrom"}, "gw@example.net"},
          {{"General-Notification", "NotificationSkipScan"}, "7"},
          {{"General-Notification", "NotificationHideRecipients"}, "0"},
          {{"General-Notification", "NotificationGetSenderFromMIME"}, "1"}},
         true, true, false, true,
         // The community is a credential: the log says only that one is set.
         {{3, "SNMP server address: traps.example.net:1162"},
          {3, "SNMP Community string: (hidden)"},
          {3, "SMTP Notification Mail From:gw@example.net"}}},
        {"IgnoreSnmpError in the wrong section, an empty server",
         {{{"General-Notification", "IgnoreSnmpError"}, "1"}, {{"General-Notification", "SNMPServer"}, ""}},
         false, false, true, false,
         {{3, "SNMP server address: "}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the defaults, its own settings map and a fresh log, so no value
        // leaks in from an earlier case.
        resetNotifySettings();
        fakes::MapSettings settings(c.values);
        fakes::CaptureLog log(3);
        ActionUtils::init(settings, log);
        // The utility init may log its own lines. Clearing them keeps the expected lines limited
        // to what ActNotify::init writes.
        log.lines.clear();
        EXPECT_TRUE(ActNotify::init(settings, log));
        EXPECT_EQ(ActNotify::_ignoreSnmpError, c.ignoreSnmpError);
        EXPECT_EQ(ActNotify::_skipScan, c.skipScan);
        EXPECT_EQ(ActNotify::_hideRecipients, c.hideRecipients);
        EXPECT_EQ(ActNotify::_senderFromMime, c.senderFromMime);
        for (const auto& l : c.lines) EXPECT_TRUE(log.contains(l.first, l.second)) << l.second;
        // Checked in every case, so the community value never appears in any line. The second case
        // logs "(hidden)" in its place.
        EXPECT_FALSE(log.containsText("s3cret"));
        // Undoes the utility init, so the next case initialises from an unset state.
        ActionUtils::reset();
    }
    // Leaves the static fields at their defaults for the tests that run after this one.
    resetNotifySettings();
}

TEST(NotifyFormat, DateZoneAndPlaceholders) {
    struct Zone {
        const char* tz;
        const char* suffix;
    };
    // POSIX TZ names the offset west of UTC: "UTC-1" is one hour east.
    for (const Zone& z : {Zone{"UTC", " -0000"}, Zone{"UTC-1", " +0100"}, Zone{"UTC+5:30", " -0530"}}) {
        SCOPED_TRACE(z.tz);
        setenv("TZ", z.tz, 1);
        tzset();
        char date[260];
        EXPECT_EQ(formatNotifyDate(date, 259), 0);
        std::string text = date;
        ASSERT_GT(text.size(), 6u);
        EXPECT_EQ(text.substr(text.size() - 6), z.suffix);
        // The comma at index 3 follows a three-letter weekday at the start, as in "Mon,".
        EXPECT_EQ(text[3], ',');
        // Cut to the room given, terminator included.
        char small[8];
        // small has room beyond what is asked. The result must equal the first five characters of
        // the full date, so a cut never leaves a different prefix.
        formatNotifyDate(small, 5);
        EXPECT_EQ(std::string(small), text.substr(0, 5));
    }
    // Puts TZ back to UTC, which the fixture tests also assume.
    setenv("TZ", "UTC", 1);
    tzset();

    // The match is on the exact marker text anywhere in the value: embedded markers count, but
    // lower case and "POP3ToLabel@" without its "*" do not.
    for (const char* yes : {"POP3_Mail_Recipient", "x POP3ToLabel@* y", "POP3FromLabel@*", "POP3_Mail_Sender"})
        EXPECT_TRUE(isPop3Placeholder(yes)) << yes;
    for (const char* no : {"pop3_mail_recipient", "POP3ToLabel@", "bob@example.com", ""})
        EXPECT_FALSE(isPop3Placeholder(no)) << no;

    // A fold collapses to one space, and a bare CRLF followed by a header name also becomes a
    // space. A lone LF or CR each become a space too, so no line break survives.
    EXPECT_EQ(singleHeaderLine("a\r\n b"), "a b");
    EXPECT_EQ(singleHeaderLine("a\r\nBcc: x"), "a Bcc: x");
    EXPECT_EQ(singleHeaderLine("a\nb\rc"), "a b c");
}

TEST_F(Notify, ComposedNotificationCarriesEnvelopeAndHeaders) {
    uiNotifyArea& r = record(1);
    r.sender = "gateway@example.net";
    // The trailing separator must not add an empty envelope recipient. The To line still shows it
    // as the doubled ";;".
    r.recipients = "admin@example.net;";  // as administrators type lists
    r.notifySender = true;
    r.notifyRecipients = true;
    // The empty entry and both POP3 placeholders are dropped from the envelope, leaving bob and
    // carol after the record's recipient and the scanned sender.
    tokens.AddReplaceToken(kTokenRecipients, "bob@example.com;;POP3_Mail_Recipient;x POP3ToLabel@* y;carol@example.com");
    ASSERT_TRUE(run({1}));
    ASSERT_EQ(adapter.sent.size(), 1u);
    const auto& s = adapter.sent[0];
    EXPECT_EQ(s.op, "sendDirect");
    EXPECT_EQ(s.sender, "gateway@example.net");
    // The envelope order is the record's recipients, then the scanned sender (notifySender), then
    // the scanned recipients (notifyRecipients).
    EXPECT_EQ(s.recipients, (std::vector<std::string>{"admin@example.net", "alice@example.org", "bob@example.com",
                                                      "carol@example.com"}));
    const std::string& b = s.bytes;
    // With only an address configured, the address is used for both the display name and the
    // mailbox.
    EXPECT_TRUE(hasLine(b, "From: \"gateway@example.net\" <gateway@example.net>")) << b;
    EXPECT_TRUE(hasLine(b, "Subject: Notice: quarterly figures")) << b;
    EXPECT_TRUE(hasLine(b, "Content-Type: text/html; charset=utf-8")) << b;
    EXPECT_TRUE(hasLine(b, "Content-Transfer-Encoding: base64")) << b;
    EXPECT_TRUE(hasLine(b, "MIME-Version: 1.0")) << b;
    // Recipients are hidden by default: the record's list and the sender show as written, and the
    // scanned recipients are replaced by the quoted NotificationRecipients entry.
    EXPECT_TRUE(hasLine(b, "To: admin@example.net;;alice@example.org;\"NotificationRecipients\"<NotificationRecipients>"))
        << b;
    size_t date = b.find("\r\nDate: ");
    ASSERT_NE(date, std::string::npos);
    // Takes the six characters before the end of the Date line, which must be the UTC offset set
    // in SetUp.
    EXPECT_EQ(b.substr(b.find("\r\n", date + 2) - 6, 6), " -0000");
    // "Seen from alice@example.org." in base64
    EXPECT_NE(b.find("U2VlbiBmcm9tIGFsaWNlQGV4YW1wbGUub3JnLg=="), std::string::npos) << b;
    // No level-1 lines means nothing along the way was reported as a failure.
    EXPECT_EQ(log.count(1), 0u);
}

TEST_F(Notify, RecipientsShownOrHiddenAndScannedValuesKeptOnOneLine) {
    uiNotifyArea& r = record(1);
    r.recipients = "";
    r.sender = "";
    r.notifySender = true;
    r.notifyRecipients = true;
    ActNotify::_hideRecipients = false;
    // A recipient token with a line break must not start a header of its own.
    tokens.AddReplaceToken(kTokenRecipients, "bob@example.com;eve@example.com\r\nBcc: mallory@example.com");
    ASSERT_TRUE(run({1}));
    ASSERT_EQ(adapter.sent.size(), 1u);
    const auto& s = adapter.sent[0];
    EXPECT_EQ(s.sender, "");
    // With no configured recipients and no configured sender, only the scanned sender and bob are
    // left in the envelope.
    EXPECT_EQ(s.recipients, (std::vector<std::string>{"alice@example.org", "bob@example.com"}));
    EXPECT_TRUE(log.contains(3, "Original message recipient (2) is empty and cannot be added into SMTP notification "
                                "recipient."));
    // An empty configured sender means no From header at all, rather than an empty one.
    EXPECT_EQ(s.bytes.find("\r\nFrom:"), std::string::npos);
    // Shown recipients keep every value. The line starts with ";" because the configured list is
    // empty, and the line break is now a space.
    EXPECT_TRUE(hasLine(s.bytes, "To: ;alice@example.org;bob@example.com;eve@example.com Bcc: mallory@example.com"))
        << s.bytes;
    EXPECT_EQ(s.bytes.find("\r\nBcc:"), std::string::npos);
}

TEST_F(Notify, SenderCandidates) {
    struct Case {
        const char* name;
        bool fromMime;
        const char* senderToken;  // null: absent
        const char* scanned;
        std::vector<std::string> recipients;
        const char* toLine;
        bool emptyLine;
    };
    const char* noFrom = "To: bob@example.com\r\nSubject: s\r\n\r\nx\r\n";
    // A From with a comment: the mailbox is what the comment follows, not the whole text.
    const char* commented = "From: alice@example.org (Alice A.)\r\nTo: bob@example.com\r\nSubject: s\r\n\r\nx\r\n";
    // A display name in a charset nobody knows keeps every byte (as Latin-1), never raw bytes
    // that are not UTF-8.
    const char* unknownCharset =
        "From: =?x-no-such?Q?J=F6rg?= <joerg@example.de>\r\nTo: bob@example.com\r\nSubject: s\r\n\r\nx\r\n";
    const Case cases[] = {
        {"a From in a charset nobody knows", true, "ignored@example.org", unknownCharset,
         {"admin@example.net", "joerg@example.de"}, "To: admin@example.net;J\xC3\xB6rg <joerg@example.de>", false},
        {"token", false, "alice@example.org", kScanned, {"admin@example.net", "alice@example.org"},
         "To: admin@example.net;alice@example.org", false},
        {"a blank token adds nobody", false, " ", kScanned, {"admin@example.net"}, "To: admin@example.net", true},
        {"no token", false, nullptr, kScanned, {"admin@example.net"}, "To: admin@example.net", true},
        {"the whole From header", true, "ignored@example.org", kScanned, {"admin@example.net", "alice@example.org"},
         "To: admin@example.net;\"Alice A.\" <alice@example.org>", false},
        {"no From header", true, "ignored@example.org", noFrom, {"admin@example.net"}, "To: admin@example.net", true},
        {"a From with a comment", true, "ignored@example.org", commented, {"admin@example.net", "alice@example.org"},
         "To: admin@example.net;alice@example.org (Alice A.)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new named-object manager, so record(1) registers cleanly again. The
        // adapter and log are cleared so counts and lines belong to this case.
        named = NamedObjMgrForScanner();
        adapter.sent.clear();
        log.lines.clear();
        // Parsed without an envelope, so any sender must come from the token or the From header.
        msg = mimetest::parse(c.scanned);
        ActNotify::_senderFromMime = c.fromMime;
        // AddReplaceToken overwrites the fixture's sender token. Removing it tests the case with
        // no token at all.
        if (c.senderToken) tokens.AddReplaceToken(kTokenSender, c.senderToken);
        else tokens.RemoveToken(kTokenSender);
        record(1).notifySender = true;
        const std::string before = mimetest::write(msg.get());
        ASSERT_TRUE(run({1}));
        ASSERT_EQ(adapter.sent.size(), 1u);
        EXPECT_EQ(adapter.sent[0].recipients, c.recipients);
        EXPECT_TRUE(hasLine(adapter.sent[0].bytes, c.toLine)) << adapter.sent[0].bytes;
        // The empty-sender line appears exactly when the case added nobody for the sender.
        EXPECT_EQ(log.contains(3, "Original message sender is empty and cannot be added into SMTP notification "
                                  "recipient."),
                  c.emptyLine);
        // Reading the sender never changes the scanned message (no empty From is added).
        EXPECT_EQ(mimetest::write(msg.get()), before);
    }
}

// Malformed virus mail must not silence its own alert: a scanned address that the host would
// refuse (it checks every envelope before SMTP) is passed over with the trace line, and the
// notification still goes to everyone else.
TEST_F(Notify, AnAddressTheHostWouldRefuseIsPassedOverNotSentWith) {
    struct Case {
        const char* name;
        std::string from;        // the scanned message's From line
        const char* rcptsToken;  // %RCPTS%, with notifyRecipients
        std::vector<std::string> recipients;
        bool senderAdded, senderPassedOver;
        const char* recipientLine;  // the trace line for a recipient passed over, or null
    };
    const char* kSenderEmpty =
        "Original message sender is empty and cannot be added into SMTP notification recipient.";
    const Case cases[] = {
        {"a name and no address", "From: Mail Delivery System", nullptr, {"admin@example.net"}, false, true, nullptr},
        {"an empty group", "From: undisclosed-recipients:;", nullptr, {"admin@example.net"}, false, true, nullptr},
        {"a space in the domain", "From: bob@exa mple.com", nullptr, {"admin@example.net"}, false, true, nullptr},
        {"bytes that are not UTF-8", "From: \xFF\xFE <\xFF\xFE@example.org>", nullptr, {"admin@example.net"},
         false, true, nullptr},
        {"a bare local part", "From: mailer-daemon", nullptr, {"admin@example.net"}, false, true, nullptr},
        // Read as "pm@exa", "mple.com" and alice: a field that does not read as addresses names
        // nobody for certain, and is passed over whole.
        {"a space in a domain beside a good address", "From: Postmaster <pm@exa mple.com>, alice@example.org",
         nullptr, {"admin@example.net"}, false, true, nullptr},
        {"a mailbox without a domain beside a good one",
         "From: Mail Delivery System <mailer-daemon>, alice@example.org", nullptr,
         {"admin@example.net", "alice@example.org"}, true, true, nullptr},
        {"a scanned recipient the host would refuse", "From: alice@example.org", "bob@exa mple.com;carol@example.com",
         {"admin@example.net", "alice@example.org", "carol@example.com"}, true, false,
         "Original message recipient (1) is empty and cannot be added into SMTP notification recipient."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        named = NamedObjMgrForScanner();
        adapter.sent.clear();
        adapter.refusals.clear();
        log.lines.clear();
        msg = mimetest::parse(c.from + "\r\nTo: bob@example.com\r\nSubject: virus\r\n\r\nx\r\n");
        ActNotify::_senderFromMime = true;
        ActNotify::_hideRecipients = true;
        uiNotifyArea& r = record(1);
        r.notifySender = true;
        r.notifyRecipients = c.rcptsToken != nullptr;
        if (c.rcptsToken) tokens.AddReplaceToken(kTokenRecipients, c.rcptsToken);
        EXPECT_TRUE(run({1}));
        // gtest builds the streamed message only when the expectation fails, so refusals[0] is
        // read only when there is at least one refusal.
        EXPECT_TRUE(adapter.refusals.empty()) << adapter.refusals[0];
        ASSERT_EQ(adapter.sent.size(), 1u);
        EXPECT_EQ(adapter.sent[0].recipients, c.recipients);
        // The invalid-sender line and the empty-sender line are separate. A field with one bad and
        // one good mailbox logs the first and still adds the good address.
        EXPECT_EQ(log.contains(3, "Invalid message sender for SMTP Notification recipient."), c.senderPassedOver);
        // The empty-sender line is expected exactly when no sender was added.
        EXPECT_EQ(log.contains(3, kSenderEmpty), !c.senderAdded);
        if (c.recipientLine) {
            EXPECT_TRUE(log.contains(3, c.recipientLine));
        }
        EXPECT_EQ(log.count(1), 0u);
    }
}

// The body goes out as text/html: what the mail brings in (its subject, sender, a file name)
// must show as text, never as a live link or script, while the template's own markup stays.
// The subject line and the trap text are not HTML and carry the values as they are.
TEST_F(Notify, TokenValuesAreTextInTheHtmlBodyOnly) {
    std::string error;
    // Initialises the trap side, which this test uses through sendSnmp.
    ASSERT_TRUE(OVNotify_Init(OVNotifyConfig(), error)) << error;
    const std::string link = "<a href=\"http://evil.example/login\">Click to release</a>";
    msg = mimetest::parse("From: alice@example.org\r\nTo: bob@example.com\r\nSubject: " + link + "\r\n\r\nx\r\n");
    tokens.AddReplaceToken(kTokenSender, "o'brien&co@example.org");
    tokens.AddReplaceToken(kTokenFileName, "<script>alert(1)</script>.exe");
    uiNotifyArea& r = record(1);
    r.subject = "Held: %SUBJECT%";
    r.body = "<p><b>Subject:</b> %SUBJECT%</p>\n<p>From %SENDER%, file %FILENAME% &amp; more</p>";
    r.sendSnmp = true;
    r.snmpText = "held %SUBJECT%";
    // The trap is captured, not sent. The address only needs to be non-empty so the trap is not
    // skipped for a missing server.
    ActNotify::_snmpServer = "127.0.0.1:9";
    std::vector<SnmpTrapRecord> traps;
    {
        SnmpTrapCapture capture(&traps);
        ASSERT_TRUE(run({1}));
    }
    ASSERT_EQ(adapter.sent.size(), 1u);
    const std::string& b = adapter.sent[0].bytes;
    // The five characters are replaced: < and > become &lt; and &gt;, double quote becomes &quot;,
    // the apostrophe becomes &#39;, and & becomes &amp;. The template's own tags and its literal
    // "&amp;" are kept as written, not escaped a second time.
    EXPECT_EQ(base64Body(b),
              "<p><b>Subject:</b> &lt;a href=&quot;http://evil.example/login&quot;&gt;Click to release&lt;/a&gt;</p>\n"
              "<p>From o&#39;brien&amp;co@example.org, file &lt;script&gt;alert(1)&lt;/script&gt;.exe &amp; more</p>");
    mimetest::MessagePtr sent = mimetest::parse(b);
    // The sent message is parsed again so the Subject header is compared as a value, not as folded
    // bytes.
    EXPECT_EQ(mimetest::headerValue(sent->rootEntity(), "Subject"), "Held: " + link);
    ASSERT_EQ(traps.size(), 1u);
    EXPECT_EQ(traps[0].text, "held " + link);
}

// Real mail is full of angle brackets (every "Name <address>" in %HEADERS%), which a reader
// of the HTML body would take for tags and hide: over the corpus, the values come out with
// nothing but character references where markup could start.
TEST_F(Notify, CorpusHeadersShowAsTextInTheBody) {
    std::vector<std::string> files = mimetest::listDir(mimetest::corpusDir());
    FA_NEED_CORPUS(!files.empty());
    size_t withBrackets = 0;
    for (const std::string& file : files) {
        // Only ".txt" files are treated as messages. The length check keeps substr from reading
        // before the start of short names.
        if (file.size() < 4 || file.substr(file.size() - 4) != ".txt") continue;
        SCOPED_TRACE(file);
        named = NamedObjMgrForScanner();
        adapter.sent.clear();
        msg = mimetest::parse(mimetest::readFile(file));
        ASSERT_TRUE(msg);
        // With the token removed, the action takes %HEADERS% from the parsed message instead of a
        // fixed value.
        tokens.RemoveToken(28);  // %HEADERS%, read from each message
        record(1).body = "<pre>%HEADERS%</pre>";
        ASSERT_TRUE(run({1}));
        ASSERT_EQ(adapter.sent.size(), 1u);
        const std::string body = base64Body(adapter.sent[0].bytes);
        // Eleven is "<pre>" (5) plus "</pre>" (6). Anything shorter could not hold the wrapper,
        // and the substr calls below would go wrong.
        ASSERT_GE(body.size(), 11u);
        EXPECT_EQ(body.substr(0, 5), "<pre>");
        EXPECT_EQ(body.substr(body.size() - 6), "</pre>");
        const std::string values = body.substr(5, body.size() - 11);
        EXPECT_TRUE(markupFree(values)) << values.substr(0, 200);
        // The bool adds 0 or 1 per file. The final check makes sure at least one file actually had
        // brackets escaped, so the markup check was not passing on empty values.
        withBrackets += values.find("&lt;") != std::string::npos;
    }
    EXPECT_GT(withBrackets, 0u);
}

TEST_F(Notify, CharsetsDecideTransferEncodingAndLabels) {
    struct Case {
        const char* charset;
        const char* body;
        const char* contentType;
        const char* encoding;
        bool convertFails;
    };
    const Case cases[] = {
        {"utf-8", "plain text", "Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: base64", false},
        {"iso-2022-jp", "\xE6\x97\xA5\xE6\x9C\xAC", "Content-Type: text/html; charset=iso-2022-jp",
         "Content-Transfer-Encoding: 7bit", false},
        {"iso-8859-1", "caf\xC3\xA9", "Content-Type: text/html; charset=iso-8859-1",
         "Content-Transfer-Encoding: base64", false},
        // A body the charset cannot hold goes out as UTF-8 and says so: a label naming the
        // destination charset would make readers show other characters than were written.
        {"iso-8859-1", "\xE6\x97\xA5\xE6\x9C\xAC", "Content-Type: text/html; charset=utf-8",
         "Content-Transfer-Encoding: base64", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + (c.convertFails ? " (unconvertible)" : ""));
        named = NamedObjMgrForScanner();
        adapter.sent.clear();
        // Each case re-initialises with its own charset, so no case inherits the previous charset.
        useCharset(c.charset);
        record(1).body = c.body;
        ASSERT_TRUE(run({1}));
        ASSERT_EQ(adapter.sent.size(), 1u);
        const std::string& b = adapter.sent[0].bytes;
        EXPECT_TRUE(hasLine(b, c.contentType)) << b;
        EXPECT_TRUE(hasLine(b, c.encoding)) << b;
        // The conversion failure is logged only for the body the destination charset cannot hold.
        // "café" converts to iso-8859-1 without a line.
        EXPECT_EQ(log.containsText("Cannot convert from charset 'utf-8' to 'iso-8859-1'"), c.convertFails);
        // The level-2 line about 7bit appears for iso-2022-jp and only for it.
        EXPECT_EQ(log.contains(2, "charset iso-2022-jp set Content-Transfer-Encoding as 7bit"),
                  std::string(c.charset) == "iso-2022-jp");
    }
}

TEST_F(Notify, TheConversionFailureLineCutsOnACharacterBoundary) {
    // The line shows 32 bytes of the body; a character across that mark is left out whole.
    struct Case {
        const char* name;
        std::string body;
        std::string shown;
    } cases[] = {
        {"cut inside a 3-byte character", std::string(31, 'x') + "\xE6\x97\xA5\xE6\x9C\xAC", std::string(31, 'x')},
        {"cut inside a 4-byte character", std::string(30, 'x') + "\xF0\x9F\x98\x80\xE6\x97\xA5", std::string(30, 'x')},
        {"cut after a whole character", std::string(29, 'x') + "\xE6\x97\xA5\xE6\x9C\xAC", std::string(29, 'x') + "\xE6\x97\xA5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        named = NamedObjMgrForScanner();
        adapter.sent.clear();
        log.lines.clear();
        useCharset("iso-8859-1");
        record(1).body = c.body;
        ASSERT_TRUE(run({1}));
        // The message shows the last log line when the expected text is missing, or nothing if the
        // log is empty.
        EXPECT_TRUE(log.containsText("with string: " + c.shown + ".")) << (log.lines.empty() ? "" : log.lines.back().second);
    }
}

TEST_F(Notify, EmptyBodyIsOneBlank) {
    uiNotifyArea& r = record(1);
    r.body = "";
    ASSERT_TRUE(run({1}));
    ASSERT_EQ(adapter.sent.size(), 1u);
    const std::string& b = adapter.sent[0].bytes;
    // The blank line, then the encoded body and its CRLF, show the body is exactly the encoded
    // single blank and nothing more.
    EXPECT_NE(b.find("\r\n\r\nIA==\r\n"), std::string::npos) << b;  // one blank
}

TEST_F(Notify, EnclosedMessageIsTheOriginalOrTheCurrentOne) {
    // The scanned message was changed by an earlier action; the original was not.
    ASSERT_TRUE(msgu::setHeader(msg->rootEntity(), "X-Changed", "yes", nullptr));
    for (bool current : {false, true}) {
        SCOPED_TRACE(current ? "current" : "original");
        named = NamedObjMgrForScanner();
        adapter.sent.clear();
        uiNotifyArea& r = record(1);
        r.attachMessage = true;
        r.attachCurrent = current;
        // Skipping the rescan makes the enclosed message go out through sendDirect, which the next
        // test contrasts with sendScanned.
        ActNotify::_skipScan = true;
        ASSERT_TRUE(run({1}));
        ASSERT_EQ(adapter.sent.size(), 1u);
        const std::string& b = adapter.sent[0].bytes;
        EXPECT_EQ(adapter.sent[0].op, "sendDirect");
        EXPECT_EQ(adapter.sent[0].markType, "");  // no rescan, no mark
        size_t at = b.find("Content-Type: message/rfc822\r\n\r\n");
        ASSERT_NE(at, std::string::npos) << b;
        // 32 is the length of "Content-Type: message/rfc822\r\n\r\n", so enclosed starts at the
        // first byte of the attached message.
        std::string enclosed = b.substr(at + 32);
        if (current) {
            // rfind at position 0 is a starts-with check.
            EXPECT_EQ(enclosed.rfind("From: \"Alice A.\"", 0), 0u) << enclosed;
            EXPECT_NE(enclosed.find("X-Changed: yes"), std::string::npos);
        } else {
            // sizeof includes the terminating NUL, so subtracting one compares exactly the text of
            // kScanned.
            EXPECT_EQ(enclosed.substr(0, sizeof kScanned - 1), kScanned);
        }
    }
}

TEST_F(Notify, RescanCarriesTheMarkAndTheRulesFieldComesBack) {
    uiNotifyArea& r = record(1);
    r.attachMessage = true;
    // With attachMessage set and rescanning left on by default, the notification goes through
    // sendScanned.
    ASSERT_TRUE(run({1}));
    ASSERT_EQ(adapter.sent.size(), 1u);
    EXPECT_EQ(adapter.sent[0].op, "sendScanned");
    // The rules mark is the rule-id token value set in SetUp.
    EXPECT_EQ(adapter.sent[0].markRules, "12");
    EXPECT_EQ(adapter.sent[0].markType, "notification");
    // The scanned message itself carries no mark.
    std::string buffer;
    // The mark exists only on the notification while the host holds it, never on the message being
    // scanned.
    EXPECT_EQ(msgu::getHeader(msg->rootEntity(), "X-kolm-reprocess-type", buffer), nullptr);
}

TEST_F(Notify, SelfNotificationGuard) {
    struct Case {
        const char* rescanned;  // token 58, null: absent
        const char* markType;
        bool skipped;
    };
    // The case of both values is ignored. A skip needs the rescanned token to read yes and the
    // mark to be notification; any other pairing sends.
    const Case cases[] = {{"yes", "notification", true},
                          {"YES", "Notification", true},
                          {"yes", "readdress", false},
                          {nullptr, "notification", false},
                          {"no", "notification", false}};
    // One record serves every case because named is never rebuilt. Only the token and the header
    // change between runs.
    record(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rescanned ? c.rescanned : "(absent)") + "/" + c.markType);
        adapter.sent.clear();
        log.lines.clear();
        if (c.rescanned) tokens.AddReplaceToken(kTokenRescanned, c.rescanned);
        else tokens.RemoveToken(kTokenRescanned);
        // setHeader overwrites the previous case's mark, so each run sees only its own value.
        ASSERT_TRUE(msgu::setHeader(msg->rootEntity(), "X-kolm-reprocess-type", c.markType, nullptr));
        EXPECT_TRUE(run({1}));
        EXPECT_EQ(adapter.sent.empty(), c.skipped);
        EXPECT_EQ(log.contains(2, "Skip SMTP notification due to it's a notification mail already."), c.skipped);
    }
}

TEST_F(Notify, RecordsRunInOrderAndTheFirstFailureStops) {
    record(1);
    auto stamp = std::make_unique<uiStampArea>();
    named.add(2, std::move(stamp));
    record(3);
    // An empty id list fails without sending or logging.
    EXPECT_FALSE(run({}));  // no ids
    EXPECT_TRUE(adapter.sent.empty());
    EXPECT_TRUE(log.lines.empty());

    // Id 2 is a stamp record, not a notification record. Record 1 is sent, the wrong type is
    // logged at level 1 and the walk stops, so record 3 never runs.
    EXPECT_FALSE(run({1, 2, 3}));
    ASSERT_EQ(adapter.sent.size(), 1u);  // the first was sent, the third not run
    EXPECT_TRUE(log.contains(1, "Incorrect name object type reference. type=2"));

    adapter.sent.clear();
    // An id that was never registered fails with its own level-1 line.
    EXPECT_FALSE(run({9}));
    EXPECT_TRUE(log.contains(1, "Invalid name object type reference. id=9"));

    // The host refuses the mail: the record is named, no trap follows.
    named = NamedObjMgrForScanner();
    uiNotifyArea& r = record(4);
    r.sendSnmp = true;
    r.snmpText = "trap";
    ActNotify::_snmpServer = "127.0.0.1:9";
    // The adapter keeps the notification but reports failure with this code. Both the code and the
    // record's name and id reach the log, and no trap is sent afterwards.
    adapter.failWith = 1004;
    std::vector<SnmpTrapRecord> traps;
    // Not scoped, so the capture lasts to the end of the test and covers the run below.
    SnmpTrapCapture capture(&traps);
    EXPECT_FALSE(run({4}));
    EXPECT_TRUE(log.contains(1, "Failed to send notification through SMTP Adapter, error 1004."));
    EXPECT_TRUE(log.contains(1, "Failed to send out notification, named 'n4' (id=4)."));
    EXPECT_TRUE(traps.empty());
}

TEST_F(Notify, WhenATrapIsSent) {
    std::string error;
    ASSERT_TRUE(OVNotify_Init(OVNotifyConfig(), error)) << error;
    struct Case {
        const char* name;
        bool sendSnmp;
        const char* snmpText;
        const char* server;
        bool ignoreErrors;
        bool recipients;  // the notification has somebody to go to
        bool result;
        size_t traps;
        const char* line;  // expected log line, or null
    };
    // Port 0 makes the trap send fail with error 1. With errors ignored, the same failure is
    // logged and the result stays true.
    const Case cases[] = {
        {"sent", true, "virus %SUBJECT%", "127.0.0.1:9", false, true, true, 1, nullptr},
        {"no text", true, "", "127.0.0.1:9", false, true, true, 0, nullptr},
        {"not wanted", false, "text", "127.0.0.1:9", false, true, true, 0, nullptr},
        {"no server", true, "text", "", false, true, true, 0, "Ignore SNMP Trap due to missing server address."},
        {"no recipient, the trap still goes", true, "text", "127.0.0.1:9", false, false, true, 1,
         "Skip SMTP notification due to zero recipient."},
        {"failure", true, "text", "127.0.0.1:0", false, true, false, 1, "Failed to send SNMP Trap, error: 1."},
        {"failure ignored", true, "text", "127.0.0.1:0", true, true, true, 1, "Ignore SNMP Trap sending error. (1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        named = NamedObjMgrForScanner();
        adapter.sent.clear();
        log.lines.clear();
        uiNotifyArea& r = record(1);
        r.sendSnmp = c.sendSnmp;
        r.snmpText = c.snmpText;
        r.trapCode = 42;
        // The record's recipients are cleared and no scanned addresses are added, so nobody is
        // left to receive the mail.
        if (!c.recipients) r.recipients = "";
        ActNotify::_snmpServer = c.server;
        ActNotify::_ignoreSnmpError = c.ignoreErrors;
        std::vector<SnmpTrapRecord> traps;
        {
            SnmpTrapCapture capture(&traps);
            EXPECT_EQ(run({1}), c.result);
        }
        // A mail goes out only when there is a recipient. The trap is decided on its own.
        EXPECT_EQ(adapter.sent.size(), c.recipients ? 1u : 0u);
        ASSERT_EQ(traps.size(), c.traps);
        // Trap contents are checked only for a trap that succeeded, and only when errors were not
        // being ignored.
        if (c.traps > 0 && c.result && !c.ignoreErrors) {
            EXPECT_EQ(traps[0].trapCode, 42u);
            // Only the first case's text starts with 'v', and its %SUBJECT% becomes the scanned
            // subject. The other texts have no placeholders and arrive unchanged.
            EXPECT_EQ(traps[0].text, c.snmpText[0] == 'v' ? "virus quarterly figures" : c.snmpText);
            // The community was reset to empty, so the trap uses the default community.
            EXPECT_TRUE(traps[0].defaultCommunity);
        }
        if (c.line) {
            EXPECT_TRUE(log.containsText(c.line)) << c.line;
        } else if (c.traps == 0) {
            // When no trap goes out and no line is expected, no SNMP line may be logged at all.
            EXPECT_FALSE(log.containsText("SNMP"));
        }
    }
}

}  // namespace
