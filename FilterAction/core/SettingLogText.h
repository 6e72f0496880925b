#pragma once
// The part of a rejected setting string that goes into the failure line: at most its first 32
// characters, and never a character past the length the caller gave (the text need not be
// terminated). A null text shows as empty.
#include <string>

inline std::string settingLogText(const char* text, unsigned length) {
    if (text == nullptr) return std::string();
    return std::string(text, length < 32u ? length : 32u);
}
