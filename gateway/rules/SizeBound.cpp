// Reading ">N" and "<N" bounds (SizeBound.h).
#include "SizeBound.h"

namespace gw {

bool SizeBound::parse(const std::string& text, bool suffixes, SizeBound& out, std::string& why) {
    // Set first so every early return carries the reason; cleared only on success.
    why = "'" + text + "' is not " + std::string(suffixes ? ">N or <N (bytes, or with K or M)" : ">N or <N");
    if (text.size() < 2 || (text[0] != '>' && text[0] != '<')) return false;
    // Blanks after the sign are skipped: "> 10K" leaves "10", unit 1024, limit 10240; a sign with
    // only blanks fails.
    size_t begin = text.find_first_not_of(" \t", 1);
    if (begin == std::string::npos) return false;
    std::string digits = text.substr(begin);
    uint64_t unit = 1;
    if (suffixes && !digits.empty()) {
        char last = digits.back();
        if (last == 'k' || last == 'K') unit = 1024;
        if (last == 'm' || last == 'M') unit = 1024 * 1024;
        // A lone "K" leaves no digits and fails below; without `suffixes`, "10K" fails as a
        // non-digit.
        if (unit != 1) digits.pop_back();
    }
    // Up to 12 digits: no product with the unit can overflow.
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out._above = text[0] == '>';
    // stoull cannot throw here: at most twelve plain digits, at most 999999999999 * 1048576, well
    // inside 64 bits.
    out._limit = std::stoull(digits) * unit;
    out._text = text;
    why.clear();
    return true;
}

}  // namespace gw
