// Guards the one reading of header addresses: the same mailboxes as Python's
// email.utils.getaddresses, except where a mail administrator expects otherwise (said per row).
#include "AddressList.h"

#include <gtest/gtest.h>

#include <utility>

#include "MimeTestUtil.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;  // (display name, address)

Pairs pairsOf(const mailaddr::AddressList& list) {
    Pairs out;
    for (const auto& m : list.mailboxes) out.emplace_back(m.name, m.address);
    return out;
}

TEST(AddressList, ReadsHeaderFormsAsPythonsGetaddressesDoes) {
    struct Case {
        std::vector<std::string> values;
        // /usr/bin/python3 (3.11.2, Debian 12): getaddresses(values), whose default is
        // strict=True. Python answers a value that names nobody with ('', ''): those entries
        // are left out here, as they name no mailbox.
        Pairs python;
        bool readable = true;     // false: some text is named as not an address
        const char* why = nullptr;  // set: we read it otherwise, for this reason
        Pairs ours = {};
    };
    const Case cases[] = {
        {{"\"a b\"@example.net, c@example.org (Comment)"},
         {{"", "\"a b\"@example.net"}, {"Comment", "c@example.org"}}},
        {{"a@example.org (Alice)"}, {{"Alice", "a@example.org"}}},
        {{"<a@example.org> (c)"}, {{"", "a@example.org"}}},
        {{"\"Doe, John\" <jd@example.org>"}, {{"Doe, John", "jd@example.org"}}},
        {{"\"a\\\"q\"@example.org"}, {{"", "\"a\\\"q\"@example.org"}}},
        {{"\"a@b\"@example.org"}, {{"", "\"a@b\"@example.org"}}},
        {{"Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>"},
         {{"Mary Smith", "mary@x.test"}, {"", "jdoe@example.org"}, {"Who?", "one@y.test"}}},
        {{"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;"},
         {{"Ed Jones", "c@a.test"}, {"", "joe@where.test"}, {"John", "jdoe@one.test"}}},
        {{"Friends: a@example.org, \"B\" <b@example.org>;, c@example.org"},
         {{"", "a@example.org"}, {"B", "b@example.org"}, {"", "c@example.org"}}},
        {{"undisclosed-recipients:;"}, {}},
        {{"undisclosed-recipients:;", "b@example.org"}, {{"", "b@example.org"}}},
        {{"Alice <@route.example:a@b.example>"}, {{"Alice", "a@b.example"}}},
        {{"a@example.org", "b@example.org"}, {{"", "a@example.org"}, {"", "b@example.org"}}},
        {{"a@example.org,\r\n b@example.org"}, {{"", "a@example.org"}, {"", "b@example.org"}}},
        {{"postmaster"}, {{"", "postmaster"}}},

        // Names: a reader of a report wants the name as a person wrote it, not its transport form.
        {{"=?utf-8?q?J=C3=B6rg?= <j@example.de>"}, {{"=?utf-8?q?J=C3=B6rg?=", "j@example.de"}}, true,
         "encoded display names are decoded to UTF-8", {{"J\xC3\xB6rg", "j@example.de"}}},
        {{"=?iso-8859-1?Q?Heinz_M=FCller?= <mueller@example.com>"},
         {{"=?iso-8859-1?Q?Heinz_M=FCller?=", "mueller@example.com"}}, true,
         "encoded display names are decoded to UTF-8", {{"Heinz M\xC3\xBCller", "mueller@example.com"}}},
        {{"=?utf-8?q?a=2C_b?= <ab@example.org>"}, {{"=?utf-8?q?a=2C_b?=", "ab@example.org"}}, true,
         "an encoded comma is part of the name, not a separator", {{"a, b", "ab@example.org"}}},
        {{"Alice (the boss) <a@example.org>"}, {{"Alice (the boss)", "a@example.org"}}, true,
         "a comment beside a phrase is not part of the name", {{"Alice", "a@example.org"}}},
        {{"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>"},
         {{"Pete (A nice ) chap his account his host)", "pete@silly.test"}}, true,
         "comments inside the address do not end up in the name", {{"Pete", "pete@silly.test"}}},

        // Addresses Python's strict mode refuses as a whole, though every piece names a mailbox.
        {{"<@route1.example,@route2.example:a@b.example>"}, {}, true,
         "an obsolete source route is dropped and the mailbox kept, as RFC 5322 asks",
         {{"", "a@b.example"}}},
        {{"a@example.org,", "b@example.org, ,"}, {}, true,
         "empty list elements are allowed (RFC 5322 obs-addr-list); the mailboxes stay",
         {{"", "a@example.org"}, {"", "b@example.org"}}},
        {{"a@[192.0.2.1]"}, {}, true, "an address literal is a domain", {{"", "a@[192.0.2.1]"}}},
        // The domain goes out in its ASCII form, which names the same domain and which every
        // relay accepts without SMTPUTF8.
        {{"Jos\xC3\xA9 <jose@ex\xC3\xA4mple.org>"}, {{"Jos\xC3\xA9", "jose@ex\xC3\xA4mple.org"}}, true,
         "an international domain is given in its ASCII form", {{"Jos\xC3\xA9", "jose@xn--exmple-cua.org"}}},

        // Text that is not an address: what was read is kept and the rest is named, so a caller
        // that must not lose a recipient can refuse the list.
        // A semicolon with no group open: GMime skips from it to the next comma. Some mail
        // programs write it as a separator; a guess at what it meant could send to the wrong
        // people, so the list is named incomplete instead.
        {{"A <a@example.org>; B <b@example.org>"}, {}, false, "what follows a stray semicolon is not read",
         {{"A", "a@example.org"}}},
        {{"a@example.org;"}, {}, false, "a stray semicolon is text that is not an address",
         {{"", "a@example.org"}}},
        {{"a@example.org, a.@example.org, b@example.org"},
         {{"", "a@example.org"}, {"", "a.@example.org"}, {"", "b@example.org"}}, false,
         "a local part ending in a dot is not an address", {{"", "a@example.org"}, {"", "b@example.org"}}},
        {{"\"a b\" c@example.org"}, {{"", "\"a b\" c@example.org"}}, false,
         "a phrase without angle brackets is no address at all", {}},
        {{"<>"}, {}, false},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& v : c.values) label += "[" + v + "] ";
        SCOPED_TRACE(label);
        mailaddr::AddressList got = mailaddr::parseAddressFields(c.values);
        if (c.why == nullptr) {
            EXPECT_EQ(pairsOf(got), c.python);
        } else {
            SCOPED_TRACE(c.why);
            EXPECT_EQ(pairsOf(got), c.ours);
            EXPECT_NE(c.ours, c.python) << "a row that says we differ must differ";
        }
        EXPECT_EQ(got.complete(), c.readable) << got.unreadable;
    }
}

TEST(AddressList, UnreadableTextIsNamedAndJoiningGivesAddressesOnly) {
    mailaddr::AddressList got = mailaddr::parseAddressList("Ann <a@example.org>, a.@example.org, b@example.org");
    EXPECT_EQ(got.unreadable, "a.@example.org, b@example.org");
    EXPECT_EQ(got.joined(';'), "a@example.org;b@example.org");
    // Text skipped from a stray semicolon is named before a later fault: a mailbox was lost there.
    got = mailaddr::parseAddressList("a@example.org; b@example.org, a.@example.org");
    EXPECT_EQ(got.joined(','), "a@example.org");
    EXPECT_EQ(got.unreadable, "; b@example.org, a.@example.org");
    EXPECT_TRUE(mailaddr::parseAddressList("").complete());
    EXPECT_TRUE(mailaddr::parseAddressList(" \t").mailboxes.empty());
}

// A header is read from its raw text: a display name decoded before reading would have its
// encoded comma split the list, and two To fields are one list.
TEST(AddressList, FieldsAreReadFromTheirRawText) {
    mimetest::MessagePtr msg = mimetest::parse(
        "From: =?utf-8?q?Doe=2C_J?= <jd@example.org>\r\n"
        "To: \"a b\"@example.net,\r\n c@example.org (Comment)\r\n"
        "To: undisclosed:;\r\n"
        "Subject: s\r\n\r\nbody\r\n");
    ASSERT_TRUE(msg);
    OvMsgEntity* root = msg->rootEntity();
    bool found = false;
    mailaddr::AddressList from = mailaddr::fieldAddresses(root, "From", &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(pairsOf(from), (Pairs{{"Doe, J", "jd@example.org"}}));
    mailaddr::AddressList to = mailaddr::fieldAddresses(root, "To", &found);
    EXPECT_EQ(pairsOf(to), (Pairs{{"", "\"a b\"@example.net"}, {"Comment", "c@example.org"}}));
    EXPECT_TRUE(to.complete());
    mailaddr::AddressList cc = mailaddr::fieldAddresses(root, "Cc", &found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(cc.mailboxes.empty());
    EXPECT_TRUE(cc.complete());
}

}  // namespace
