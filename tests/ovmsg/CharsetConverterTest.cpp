// OvMsg_CharsetConverterString over ICU.
#include "MimeTestUtil.h"

#include <gtest/gtest.h>

// Each case runs one conversion into a 64-byte buffer. The mode column decides what happens to a
// character the target cannot hold: with 1, the '?' passed as the last argument replaces it ("?
// x"); with 0, the whole call fails with OVMSG_ERR_CONVERSION.
TEST(OvMsgCharsetConverter, ConvertsSubstitutesAndReportsErrors) {
    struct Case {
        std::string src;
        const char* from;
        const char* to;
        // The room is handed in through cap and must leave one byte for the terminating NUL, so
        // six bytes take "abcde" but refuse "abcdef".
        unsigned long room;
        int mode;
        int rc;
        std::string out;
    };
    const Case cases[] = {
        {"caf\xc3\xa9", "utf-8", "iso-8859-1", 64, 0, OVMSG_OK, "caf\xe9"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "utf-8", "iso-2022-jp", 64, 0, OVMSG_OK, "\x1b$BF|K\\\x1b(B"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "UTF-8", "Shift_JIS", 64, 0, OVMSG_OK, "\x93\xfa\x96{"},
        {"\x93\xfa\x96{", "shift_jis", "utf-8", 64, 1, OVMSG_OK, "\xe6\x97\xa5\xe6\x9c\xac"},
        {"\xe6\x97\xa5 x", "utf-8", "iso-8859-1", 64, 1, OVMSG_OK, "? x"},
        {"\xe6\x97\xa5 x", "utf-8", "iso-8859-1", 64, 0, OVMSG_ERR_CONVERSION, ""},
        {"caf\xe9", "us-ascii", "utf-8", 64, 0, OVMSG_ERR_CONVERSION, ""},
        {"ab", "utf-8", "iso-10646-ucs-2", 64, 0, OVMSG_OK, std::string("\0a\0b", 4)},  // no byte-order mark
        // Vendor labels are read as the mailers that write them mean them.
        {"\x8c\x63", "cp949", "utf-8", 64, 0, OVMSG_OK, "\xeb\x98\xa0"},          // UHC, not IBM-949
        {"\x93\xc0\x94", "CP874", "utf-8", 64, 0, OVMSG_OK, "\xe2\x80\x9c\xe0\xb8\xa0\xe2\x80\x9d"},  // windows-874
        {"\xd6\xd0", "eucgb2312_cn", "utf-8", 64, 0, OVMSG_OK, "\xe4\xb8\xad"},
        {"\xd6\xd0", "gb_2312-80", "utf-8", 64, 0, OVMSG_OK, "\xe4\xb8\xad"},    // EUC-CN bytes
        {"\xe4\xb8\xad", "utf-8", "x-gbk", 64, 0, OVMSG_OK, "\xd6\xd0"},
        {"abc", "utf-8", "x-unknown-charset", 64, 1, OVMSG_ERR_UNKNOWN_CHARSET, ""},
        {"abc", "bogus", "utf-8", 64, 1, OVMSG_ERR_UNKNOWN_CHARSET, ""},
        {"abcdef", "utf-8", "utf-8", 6, 0, OVMSG_ERR_BUFFER_TOO_SMALL, ""},
        {"abcde", "utf-8", "utf-8", 6, 0, OVMSG_OK, "abcde"},
        {"", "utf-8", "iso-8859-1", 1, 0, OVMSG_OK, ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        // Filling with 'Z' rather than zeros means the NUL checks below pass only if the converter
        // writes the terminator itself.
        memset(buf, 'Z', sizeof buf);
        // cap goes in as the room and comes back as the number of bytes written, without the NUL.
        unsigned long cap = c.room;
        int rc = OvMsg_CharsetConverterString(c.src.c_str(), c.from, buf, c.to, &cap, c.mode, '?');
        EXPECT_EQ(rc, c.rc) << c.from << "->" << c.to << " " << c.src;
        if (rc == OVMSG_OK) {
            EXPECT_EQ(std::string(buf, cap), c.out) << c.from << "->" << c.to;
            EXPECT_EQ(buf[cap], '\0');
        } else {
            // A failed call reports zero length and still leaves an empty, terminated string in
            // the buffer.
            EXPECT_EQ(cap, 0u);
            EXPECT_EQ(buf[0], '\0');
        }
    }
    unsigned long cap = 10;
    EXPECT_EQ(OvMsg_CharsetConverterString(nullptr, "utf-8", nullptr, "utf-8", &cap, 0, '?'), OVMSG_ERR_INVALID_ARGUMENT);
}
