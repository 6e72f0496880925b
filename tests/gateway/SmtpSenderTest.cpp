// Guards what sendSmtp reports against a real SMTP peer: a refused recipient is named with its
// reply and never counted as delivered, temporary and permanent refusals stay apart, a failed
// transaction says why, and the accepted recipients get exactly one copy, each mailbox once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "SmtpSender.h"
#include "support/SmtpSink.h"

namespace {

using smtptest::SinkFaults;

// Recipient addresses that a case's replies map can single out for a refusal. Any address missing
// from the map gets the sink's default acceptance, which the cases record as code 250 and reply
// "OK".
const std::string kFrom = "sender@example.org";
const std::string kGood = "good@example.net";
const std::string kOther = "other@example.net";
const std::string kLater = "later@example.net";
const std::string kBusy = "busy@example.net";
const std::string kBad = "bad@example.net";
const std::string kGone = "gone@example.net";
// Full reply lines as the sink sends them. The cases expect the code split off into its own field.
// For example, kTry451 is recorded as code 451 with reply "4.2.0 try later".
const std::string kTry451 = "451 4.2.0 try later";
const std::string kFull452 = "452 4.2.2 mailbox full";
const std::string kNoUser550 = "550 5.1.1 no such user";

// LF line ends and a line that starts with a dot: what reaches the peer must be the same text.
const std::string kData = "From: sender@example.org\nSubject: outcome\n\n.a line with a leading dot\nbody\n";
// Every LF becomes CRLF. The line that starts with a dot reaches the sink's recorded data
// unchanged, so only the line ends differ from kData.
const std::string kOnWire =
    "From: sender@example.org\r\nSubject: outcome\r\n\r\n.a line with a leading dot\r\nbody\r\n";

// The expected outcome for one recipient, compared by position with r.recipients. Code 0 means no
// RCPT reply was read for that address, for instance when MAIL FROM already failed, the connection
// dropped, or the address was refused before sending.
struct Want {
    std::string address;
    bool accepted;
    bool temporary;
    int code;
    std::string reply;  // exact; empty: not checked
};

// One table row. The delivered flag is always checked, but temporary, code and reasonHas are only
// checked when delivered is false. The want list holds the recipients left after duplicates are
// dropped, in the order first given.
struct Case {
    const char* name;
    std::map<std::string, std::string> replies;
    SinkFaults faults;
    std::string from;
    std::vector<std::string> to;
    bool delivered;
    bool temporary;         // of the whole transaction, when not delivered
    int code;               // of the whole transaction, when not delivered
    std::string reasonHas;  // when not delivered
    std::vector<Want> want;
    std::vector<std::string> copyTo;  // the one copy's recipients; empty: the sink keeps nothing
};

// Each helper returns default SinkFaults with a single field set, so a case changes just one step
// of the sink's dialogue.
SinkFaults mailRefused(const std::string& reply) {
    SinkFaults f;
    f.mailReply = reply;
    return f;
}
SinkFaults dataRefused(const std::string& reply) {
    SinkFaults f;
    f.dataReply = reply;
    return f;
}
SinkFaults messageRefused(const std::string& reply) {
    SinkFaults f;
    f.messageReply = reply;
    return f;
}
// The sink drops the connection when it reaches this address. The recipients after it then have no
// reply at all, and the transaction counts as temporary.
SinkFaults hangUpAt(const std::string& address) {
    SinkFaults f;
    f.hangUpAt.insert(address);
    return f;
}

// kInjecting smuggles a second RCPT command after a CRLF. kWithNul is built with an explicit
// length, 15 + 1 + 18 = 34, so the string keeps the NUL and the text after it; the const char*
// constructor alone would stop at the NUL.
const std::string kInjecting = "evil@example.net\r\nRCPT TO:<injected@example.net>";
const std::string kWithNul = std::string("nul@example.net\0@elsewhere.example", 34);

// Transaction fields are ignored whenever one recipient is accepted, as in "a 451, a 550 and one
// accepted". When every recipient is refused, the whole is temporary only if each refusal was: 451
// with 452 is temporary, 451 with 550 is permanent. A recipient that got 250 still has accepted
// false when DATA or the message itself is refused afterwards. Duplicates compare the domain
// without case but the local part with it, so five addresses give three RCPTs.
std::vector<Case> cases() {
    return {
        {"every recipient accepted", {}, {}, kFrom, {kGood, kOther},
         true, false, 0, "",
         {{kGood, true, false, 250, "OK"}, {kOther, true, false, 250, "OK"}},
         {kGood, kOther}},
        {"the null sender", {}, {}, "", {kGood},
         true, false, 0, "",
         {{kGood, true, false, 250, "OK"}},
         {kGood}},
        {"a 451, a 550 and one accepted", {{kLater, kTry451}, {kBad, kNoUser550}}, {}, kFrom,
         {kLater, kBad, kGood},
         true, false, 0, "",
         {{kLater, false, true, 451, "4.2.0 try later"}, {kBad, false, false, 550, "5.1.1 no such user"},
          {kGood, true, false, 250, "OK"}},
         {kGood}},
        {"a multi-line refusal keeps the replies in step",
         {{kBad, "550-5.1.1 no such user\n550 5.1.1 check the address"}, {kLater, kTry451}}, {}, kFrom,
         {kBad, kGood, kLater},
         true, false, 0, "",
         {{kBad, false, false, 550, "5.1.1 no such user"}, {kGood, true, false, 250, "OK"},
          {kLater, false, true, 451, "4.2.0 try later"}},
         {kGood}},
        {"every recipient refused, each temporarily", {{kLater, kTry451}, {kBusy, kFull452}}, {}, kFrom,
         {kLater, kBusy},
         false, true, 451, "every recipient refused",
         {{kLater, false, true, 451, "4.2.0 try later"}, {kBusy, false, true, 452, "4.2.2 mailbox full"}},
         {}},
        {"every recipient refused, the last one permanently and over two lines",
         {{kLater, kTry451}, {kBad, "550-5.1.1 no such user\n550 5.1.1 check the address"}}, {}, kFrom,
         {kLater, kBad},
         false, false, 550, "every recipient refused",
         {{kLater, false, true, 451, "4.2.0 try later"}, {kBad, false, false, 550, "5.1.1 no such user"}},
         {}},
        {"MAIL FROM refused permanently", {}, mailRefused("550 5.7.1 sender refused"), kFrom, {kGood},
         false, false, 550, "550 5.7.1 sender refused",
         {{kGood, false, false, 0, ""}},
         {}},
        {"MAIL FROM refused temporarily", {}, mailRefused("451 4.3.0 sender check unavailable"), kFrom,
         {kGood, kOther},
         false, true, 451, "451 4.3.0 sender check unavailable",
         {{kGood, false, true, 0, ""}, {kOther, false, true, 0, ""}},
         {}},
        {"DATA refused", {{kBad, kNoUser550}}, dataRefused("554 5.5.1 no valid recipients"), kFrom,
         {kGood, kBad},
         false, false, 554, "554 5.5.1 no valid recipients",
         {{kGood, false, false, 250, "OK"}, {kBad, false, false, 550, "5.1.1 no such user"}},
         {}},
        {"the message refused after its data", {}, messageRefused("552 5.3.4 message too big"), kFrom, {kGood},
         false, false, 552, "552 5.3.4 message too big",
         {{kGood, false, false, 250, "OK"}},
         {}},
        {"the message refused after its data, temporarily", {}, messageRefused("451 4.3.0 queue full"), kFrom,
         {kGood},
         false, true, 451, "451 4.3.0 queue full",
         {{kGood, false, true, 250, "OK"}},
         {}},
        {"the connection drops at a recipient", {}, hangUpAt(kGone), kFrom, {kGood, kGone, kOther},
         false, true, 0, "RCPT TO",
         {{kGood, false, true, 250, "OK"}, {kGone, false, true, 0, ""}, {kOther, false, true, 0, ""}},
         {}},
        {"CR, LF or NUL in a recipient", {}, {}, kFrom, {kInjecting, kGood, kWithNul},
         true, false, 0, "",
         {{kInjecting, false, false, 0, ""}, {kGood, true, false, 250, "OK"}, {kWithNul, false, false, 0, ""}},
         {kGood}},
        {"CR, LF or NUL in every recipient", {}, {}, kFrom, {kInjecting, kWithNul},
         false, false, 0, "every recipient refused",
         {{kInjecting, false, false, 0, ""}, {kWithNul, false, false, 0, ""}},
         {}},
        {"a line break in the sender", {}, {}, "s@example.org\r\nRCPT TO:<injected@example.net>", {kGood},
         false, false, 0, "sender",
         {{kGood, false, false, 0, ""}},
         {}},
        // One RCPT per mailbox: the domain's case does not make another one, the local part's does.
        {"a recipient given twice", {}, {}, kFrom, {kGood, kOther, kGood, "good@EXAMPLE.net", "Good@example.net"},
         true, false, 0, "",
         {{kGood, true, false, 250, "OK"}, {kOther, true, false, 250, "OK"},
          {"Good@example.net", true, false, 250, "OK"}},
         {kGood, kOther, "Good@example.net"}},
        {"a refused recipient given twice", {{kBad, kNoUser550}}, {}, kFrom, {kBad, kGood, kBad},
         true, false, 0, "",
         {{kBad, false, false, 550, "5.1.1 no such user"}, {kGood, true, false, 250, "OK"}},
         {kGood}},
        {"no recipients", {}, {}, kFrom, {},
         false, false, 0, "no recipients",
         {},
         {}},
    };
}

// Reasons and replies must fit on one log line. A multi-line reply therefore keeps only its first
// line's text, for example "5.1.1 no such user".
void checkOneLine(const std::string& text) {
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

TEST(SmtpSender, OutcomePerRecipientAndTransaction) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so messages() holds only this case's copies.
        smtptest::SmtpSink sink(c.replies, c.faults);
        ASSERT_TRUE(sink.ok()) << sink.error();

        gw::SmtpResult r = gw::sendSmtp("127.0.0.1", sink.port(), c.from, c.to, kData);

        EXPECT_EQ(r.delivered(), c.delivered) << r.reason();
        checkOneLine(r.reason());
        if (!c.delivered) {
            // Both flags are checked because a failed transaction must be exactly one of temporary
            // or permanent.
            EXPECT_EQ(r.status.temporary(), c.temporary) << r.reason();
            EXPECT_EQ(r.status.permanent(), !c.temporary) << r.reason();
            EXPECT_EQ(r.code, c.code) << r.reason();
            EXPECT_NE(r.reason().find(c.reasonHas), std::string::npos) << r.reason();
        }
        // ASSERT rather than EXPECT so the indexed loop below cannot read past r.recipients.
        ASSERT_EQ(r.recipients.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            const Want& w = c.want[i];
            const gw::RecipientOutcome& got = r.recipients[i];
            SCOPED_TRACE("recipient " + std::to_string(i));
            EXPECT_EQ(got.address, w.address);
            EXPECT_EQ(got.accepted, w.accepted);
            EXPECT_EQ(got.temporary, w.temporary);
            EXPECT_EQ(got.code, w.code);
            // An empty expected reply skips only the exact comparison; checkOneLine still runs on
            // it.
            if (!w.reply.empty()) {
                EXPECT_EQ(got.reply, w.reply);
            }
            checkOneLine(got.reply);
        }

        std::vector<smtptest::SinkMessage> got = sink.messages();
        // No expected copy means the sink must have stored nothing, and the copy checks below are
        // skipped.
        if (c.copyTo.empty()) {
            EXPECT_TRUE(got.empty()) << got.size() << " copies reached the peer";
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << "one transaction, one copy";
        EXPECT_EQ(got[0].from, c.from);
        EXPECT_EQ(got[0].recipients, c.copyTo);
        EXPECT_EQ(got[0].data, kOnWire);
    }
}

// Whatever line ends the message uses, the peer gets CRLF ones and the same text, however the
// transfer cuts it into chunks (the large cases cross many of curl's reads).
TEST(SmtpSender, LineEndsBecomeCrlfOnTheWay) {
    // Lines cycle through CRLF, plain LF and an empty LF line. Existing CRLFs must go out
    // untouched, not become CR CR LF.
    std::string mixed, mixedOnWire;
    for (int i = 0; i < 40000; ++i) {
        mixed += i % 3 == 0 ? "line\r\n" : (i % 3 == 1 ? "a longer line of text\n" : "\n");
        mixedOnWire += i % 3 == 0 ? "line\r\n" : (i % 3 == 1 ? "a longer line of text\r\n" : "\r\n");
    }
    const std::string head = "From: sender@example.org\nSubject: ends\n\n";
    const std::string headOnWire = "From: sender@example.org\r\nSubject: ends\r\n\r\n";
    // 200000 bare LFs, each turned into CRLF, so 400000 bytes are expected on the wire.
    const std::string lfOnly(200000, '\n');
    std::string lfOnlyOnWire;
    for (size_t i = 0; i < lfOnly.size(); ++i) lfOnlyOnWire += "\r\n";
    const struct {
        const char* name;
        std::string data, onWire;
    } cases[] = {
        {"LF", head + "one\ntwo\n", headOnWire + "one\r\ntwo\r\n"},
        {"CRLF", headOnWire + "one\r\n", headOnWire + "one\r\n"},
        {"mixed, large", head + mixed, headOnWire + mixedOnWire},
        {"empty lines only, large", head + lfOnly, headOnWire + lfOnlyOnWire},
    };
    smtptest::SmtpSink sink;
    ASSERT_TRUE(sink.ok()) << sink.error();
    // The fixed seed makes the cut positions the same on every run.
    std::mt19937 random(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::SmtpResult r = gw::sendSmtp("127.0.0.1", sink.port(), kFrom, {kGood}, c.data);
        ASSERT_TRUE(r.delivered()) << r.reason();
        // The same message in pieces, as a written message lies: cut between a CR and its LF,
        // with empty pieces between.
        std::vector<gw::ByteRange> pieces;
        // When a CR lies ahead, half the time the piece ends just after it, so its LF opens the
        // next piece. With at 0 and a CR at 40, len is 41. Otherwise a piece is 1 to 5000 bytes,
        // clamped at the end. Data without a CR (the "LF" case) only gets random lengths. A
        // zero-length piece follows with a chance of one in four.
        for (size_t at = 0; at < c.data.size();) {
            size_t cut = c.data.find('\r', at);
            size_t len = cut != std::string::npos && random() % 2 ? cut + 1 - at : 1 + random() % 5000;
            len = std::min(len, c.data.size() - at);
            pieces.push_back({c.data.data() + at, len});
            if (random() % 4 == 0) pieces.push_back({c.data.data() + at + len, 0});
            at += len;
        }
        // The ByteRange overload. The pieces point into c.data, which outlives the call.
        r = gw::sendSmtp("127.0.0.1", sink.port(), kFrom, {kGood}, pieces);
        ASSERT_TRUE(r.delivered()) << r.reason();
    }
    // Copies arrive in send order, the whole message and then the pieces for each case. So i / 2
    // picks the case, and i % 2 tells the two sends apart.
    std::vector<smtptest::SinkMessage> got = sink.messages();
    ASSERT_EQ(got.size(), 2 * std::size(cases));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i / 2].name) + (i % 2 ? ", in pieces" : ", whole"));
        const std::string& want = cases[i / 2].onWire;
        // EXPECT_TRUE on == instead of EXPECT_EQ, so a failure prints only the sizes and not
        // strings hundreds of kilobytes long.
        EXPECT_TRUE(got[i].data == want) << got[i].data.size() << " bytes, want " << want.size();
    }
}

// Nothing listens: the port is held by a socket that is bound but never listens, so no other
// process can take it while the test runs and every connection attempt is refused.
TEST(SmtpSender, NoPeerIsATemporaryFailure) {
    // Binding port 0 on loopback lets the kernel choose a free port, which getsockname then reads
    // back.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    unsigned port = ntohs(addr.sin_port);

    // The socket stays open through the send and is closed only after it, so the port stays held
    // for the whole attempt.
    gw::SmtpResult r = gw::sendSmtp("127.0.0.1", port, kFrom, {kGood, kOther}, kData);
    ::close(s);

    EXPECT_FALSE(r.delivered());
    // No reply was ever read, so the code is 0, and every recipient is temporary with code 0 as
    // well.
    EXPECT_TRUE(r.status.temporary());
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(r.reason().empty());
    checkOneLine(r.reason());
    ASSERT_EQ(r.recipients.size(), 2u);
    for (const auto& rcpt : r.recipients) {
        EXPECT_FALSE(rcpt.accepted);
        EXPECT_TRUE(rcpt.temporary);
        EXPECT_EQ(rcpt.code, 0);
    }
}

}  // namespace
