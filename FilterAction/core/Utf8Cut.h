#pragma once
// Cutting a text to a number of bytes for a log line without leaving half a UTF-8 character at
// the end: a cut sequence makes the whole line invalid UTF-8 to whatever reads the log.
#include <cstddef>
#include <string>

// At most `limit` bytes of `text` (`length` bytes, need not be terminated). When the cut falls
// inside a UTF-8 sequence, the sequence is left out whole. Text that is not UTF-8 there is cut
// where asked.
inline std::string utf8Prefix(const char* text, size_t length, size_t limit) {
    if (text == nullptr) return std::string();
    if (length <= limit) return std::string(text, length);
    auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    size_t end = limit;
    if (continuation(text[end])) {
        size_t lead = end;
        while (lead > 0 && end - lead < 3 && continuation(text[lead])) --lead;
        if (static_cast<unsigned char>(text[lead]) >= 0xC0) end = lead;
    }
    return std::string(text, end);
}

inline std::string utf8Prefix(const std::string& text, size_t limit) {
    return utf8Prefix(text.data(), text.size(), limit);
}
