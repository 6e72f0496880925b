#pragma once
// Ours: a look at a message's bytes that tells whether its MIME structure stays within limits,
// before any tree is built. GMime spends about a kilobyte and a half on every part it parses, so
// a few megabytes of tiny parts would cost gigabytes; this scan reads each line once, keeps only
// the boundaries of the open multiparts (at most as many as the nesting limit allows) and stops
// at the first limit broken. It follows GMime's reading of boundaries (the innermost open
// multipart's first, then its parents', each optionally followed by blanks), so the part count
// it gives is the number of entities the parsed tree holds.
#include <cstddef>

struct OvMsgMimeLimits {
    size_t parts = 5000;           // entities of the whole tree: the message, every part, enclosed messages
    size_t nesting = 100;          // multiparts and enclosed messages inside one another
    size_t headerField = 102400;   // one header field with its folded lines, in any header block
    size_t headerBlock = 1u << 20; // one header block (the message's own, a part's, an enclosed message's)
};

enum class OvMsgLimit { None, Parts, Nesting, HeaderField, HeaderBlock };

// What the scan saw. When a limit broke, the counts stop where the scan stopped.
struct OvMsgMimeShape {
    OvMsgLimit broken = OvMsgLimit::None;
    size_t parts = 0;         // entities, the message's root included
    size_t nesting = 0;       // deepest nesting of containers seen
    size_t largestField = 0;  // bytes of the largest header field, line ends included
    size_t largestBlock = 0;  // bytes of the largest header block, its blank line excluded
};

// Never reads past `length`; never fails (bytes that are no MIME are one part).
OvMsgMimeShape OvMsg_CheckMimeLimits(const char* data, size_t length, const OvMsgMimeLimits& limits);
