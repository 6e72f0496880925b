// The blob coding of setting strings: any bytes round-trip, only what the writer would write is
// read back (a refused text leaves the fields as they were), and integer fields take exactly
// the decimal forms the writer uses.
#include <gtest/gtest.h>

#include <string>

#include "Blob.h"

namespace {

// The output replaces the old contents of out ("stale" is gone). It is "blob1" followed by
// ";key=value" for each field, with keys in sorted order. ip comes before port even though port is
// listed first.
TEST(Blob, WritesAReadableText) {
    Blob::Fields fields = {{"port", "25"}, {"ip", "mail.example.org"}};
    std::string out = "stale";
    Blob::writeBlob(out, fields);
    EXPECT_EQ("blob1;ip=mail.example.org;port=25", out);

    Blob::writeBlob(out, {});
    EXPECT_EQ("blob1", out);

    Blob::writeBlob(out, {{"rcpt", "a b;c=d&e%f\n"}});
    // Space, ';', '=', '%' and newline are written as upper-case %XX escapes, while '&' stays raw.
    EXPECT_EQ("blob1;rcpt=a%20b%3Bc%3Dd&e%25f%0A", out);
}

TEST(Blob, RoundTripsAnyBytes) {
    // The key and value of one case hold all 256 byte values, including NUL.
    std::string every;
    for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
    const Blob::Fields cases[] = {
        {},
        {{"", ""}},
        {{"ip", ""}, {"port", "0"}},
        {{"k;=%&\n", "v;=%&\n"}, {"\xE3\x83\xA1", "\xE3\x83\xA1\xFF"}, {std::string("n\0l", 3), every}},
        {{"rcpt", "a@example.org; b@example.org"}},
    };
    for (const auto& fields : cases) {
        std::string text;
        Blob::writeBlob(text, fields);
        // The text must have no NUL, because readBlob reads from a NUL-terminated cursor and would
        // stop early.
        EXPECT_EQ(std::string::npos, text.find('\0'));
        // A successful read replaces the whole map, so the "stale" entry disappears.
        Blob::Fields back = {{"stale", "x"}};
        const char* cursor = text.c_str();
        ASSERT_TRUE(Blob::readBlob(cursor, back)) << text;
        EXPECT_EQ(fields, back);
        // On success the cursor is moved past the last character read.
        EXPECT_EQ(text.c_str() + text.size(), cursor);
    }
}

// Only the exact form the writer produces is accepted: the exact "blob1" prefix, keys unique and
// in order, no trailing ';', and only the upper-case escapes the writer itself uses.
TEST(Blob, RejectsWhatItDidNotWrite) {
    const char* bad[] = {
        "",
        "blob",
        "blob2;a=1",
        "Blob1;a=1",
        "blob1x",
        "blob1;",           // an entry without "="
        "blob1;a",
        "blob1;a=1;",       // nothing may follow the last value
        "blob1;a=1;a=2",    // a key twice
        "blob1;b=1;a=2",    // keys out of order
        "blob1;a=%4",       // a cut escape
        "blob1;a=%",
        "blob1;a=%41",      // an escape the writer would not use
        "blob1;a=%3b",      // lower-case hex
        "blob1;a=%G0",
        "blob1;a=b c",      // a raw space
        "blob1;a=x=y",
        "blob1;a=\t",
        "blob1;a=\xC3\xA9", // raw non-ASCII
        "ip=1;port=2",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        Blob::Fields fields = {{"kept", "1"}};
        const char* cursor = text;
        // On refusal the cursor does not move and the map keeps its old entries.
        EXPECT_FALSE(Blob::readBlob(cursor, fields));
        EXPECT_EQ(text, cursor);
        EXPECT_EQ((Blob::Fields{{"kept", "1"}}), fields);
    }
    Blob::Fields fields;
    const char* none = nullptr;
    // A null cursor is refused.
    EXPECT_FALSE(Blob::readBlob(none, fields));
}

TEST(Blob, TextFields) {
    Blob::Fields fields;
    std::string value = "10.0.0.1";
    // true stores the variable into the map, and false reads the map into the variable.
    EXPECT_TRUE(Blob::bindBlobField(fields, "ip", value, true));
    EXPECT_EQ("10.0.0.1", fields["ip"]);

    std::string read = "untouched";
    // Reading a missing key returns false and leaves the variable as it was. A null name fails in
    // both directions.
    EXPECT_FALSE(Blob::bindBlobField(fields, "rcpt", read, false));
    EXPECT_EQ("untouched", read);
    EXPECT_TRUE(Blob::bindBlobField(fields, "ip", read, false));
    EXPECT_EQ("10.0.0.1", read);
    EXPECT_FALSE(Blob::bindBlobField(fields, nullptr, read, true));
    EXPECT_FALSE(Blob::bindBlobField(fields, nullptr, read, false));
}

TEST(Blob, IntegerFields) {
    Blob::Fields fields;
    // Each value, including INT_MIN and INT_MAX, is stored as plain decimal and read back exactly.
    for (int v : {0, 25, -1, 2147483647, -2147483647 - 1}) {
        int in = v;
        ASSERT_TRUE(Blob::bindBlobField(fields, "n", in, true));
        int out = 12345;
        ASSERT_TRUE(Blob::bindBlobField(fields, "n", out, false));
        EXPECT_EQ(v, out);
    }
    EXPECT_EQ("-2147483648", fields["n"]);

    // A read accepts only the canonical decimal form inside int range: no '+', no leading zeros,
    // no "-0", no spaces, no trailing characters. A refused read leaves out at 12345.
    struct {
        const char* stored;
        bool accepted;
        int value;
    } cases[] = {
        {"0", true, 0},         {"7", true, 7},       {"-15", true, -15},  {"2147483648", false, 0},
        {"-2147483649", false, 0}, {"-0", false, 0},  {"007", false, 0},   {"+5", false, 0},
        {"", false, 0},         {"-", false, 0},      {"1a", false, 0},    {" 1", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        fields["n"] = c.stored;
        int out = 12345;
        EXPECT_EQ(c.accepted, Blob::bindBlobField(fields, "n", out, false));
        EXPECT_EQ(c.accepted ? c.value : 12345, out);
    }
    int out = 1;
    EXPECT_FALSE(Blob::bindBlobField(fields, "missing", out, false));
}

}  // namespace
