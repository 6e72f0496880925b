#pragma once
// A bound on a size or a count as rules write it: ">N" or "<N", N in bytes or with a K or M
// suffix (1024 and 1024 * 1024, either case). Strict: ">10K" does not hold for 10240 bytes.
#include <cstdint>
#include <string>

namespace gw {

class SizeBound {
public:
    // `suffixes`: whether K and M are allowed (a count takes none). False with the reason.
    static bool parse(const std::string& text, bool suffixes, SizeBound& out, std::string& why);
    bool holdsFor(uint64_t value) const { return _above ? value > _limit : value < _limit; }
    const std::string& text() const { return _text; }  // as written, for messages

private:
    bool _above = true;
    uint64_t _limit = 0;
    std::string _text;
};

}  // namespace gw
