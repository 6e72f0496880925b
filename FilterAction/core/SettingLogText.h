#pragma once
// The part of a rejected setting string that goes into the failure line: at most its first 32
// bytes, never half a UTF-8 character, and never a byte past the length the caller gave (the
// text need not be terminated). A null text shows as empty.
#include <string>

#include "Utf8Cut.h"

inline std::string settingLogText(const char* text, unsigned length) { return utf8Prefix(text, length, 32u); }
