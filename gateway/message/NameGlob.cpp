// Shell-style patterns over UTF-8 names (NameGlob.h). Matching walks the name once per `*` it
// has to retry from, never recursing, so a hostile name or pattern costs at most the product of
// their lengths and no stack.
#include "NameGlob.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace gw {
namespace {

// A byte that does not start a valid UTF-8 sequence counts as one character of its own, above
// every code point, so that no literal or range can name it.
constexpr int kBadByte = 0x110000;

int fold(int c) { return c >= kBadByte ? c : static_cast<int>(u_foldCase(c, U_FOLD_CASE_DEFAULT)); }

// The code points of `s` (a bad byte as kBadByte); false only when `s` is too long to read.
bool codePoints(const std::string& s, std::vector<int>& out) {
    out.clear();
    if (s.size() > static_cast<size_t>(INT32_MAX)) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const int32_t n = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        out.push_back(c < 0 ? kBadByte : c);
    }
    return true;
}

Status bad(const std::string& pattern, const char* fault) {
    return Status::permanentFailure("bad pattern '" + pattern + "': " + fault);
}

}  // namespace

bool NameGlob::Token::matches(int folded) const {
    switch (kind) {
        case Kind::Literal:
            return folded == codePoint;
        case Kind::AnyOne:
        case Kind::AnyRun:
            return true;
        case Kind::Set:
            break;
    }
    bool in = false;
    for (const Range& r : ranges) {
        if (folded >= r.first && folded <= r.last) {
            in = true;
            break;
        }
    }
    return in != negated;
}

Status NameGlob::compile(const std::string& pattern, NameGlob& out) {
    std::vector<int> cps;
    // The pattern is read unfolded: ranges are folded at their ends below, a literal as it is taken.
    if (pattern.size() > static_cast<size_t>(INT32_MAX)) return bad(pattern, "too long");
    {
        const auto* p = reinterpret_cast<const uint8_t*>(pattern.data());
        const int32_t n = static_cast<int32_t>(pattern.size());
        for (int32_t i = 0; i < n;) {
            UChar32 c;
            U8_NEXT(p, i, n, c);
            if (c < 0) return bad(pattern, "not UTF-8");
            cps.push_back(c);
        }
    }
    std::vector<Token> tokens;
    for (size_t i = 0; i < cps.size(); ++i) {
        Token t;
        const int c = cps[i];
        if (c == '*') {
            // A run of stars is one star: it matches the same and saves the retries.
            if (!tokens.empty() && tokens.back().kind == Token::Kind::AnyRun) continue;
            t.kind = Token::Kind::AnyRun;
        } else if (c == '?') {
            t.kind = Token::Kind::AnyOne;
        } else if (c == '\\') {
            if (++i >= cps.size()) return bad(pattern, "'\\' at the end");
            t.codePoint = fold(cps[i]);
        } else if (c == '[') {
            t.kind = Token::Kind::Set;
            size_t j = i + 1;
            if (j < cps.size() && (cps[j] == '!' || cps[j] == '^')) {
                t.negated = true;
                ++j;
            }
            bool closed = false;
            for (bool first = true; j < cps.size(); first = false) {
                int lo = cps[j];
                if (lo == ']' && !first) {
                    closed = true;
                    break;
                }
                if (lo == '\\') {
                    if (++j >= cps.size()) break;
                    lo = cps[j];
                }
                ++j;
                int hi = lo;
                if (j + 1 < cps.size() && cps[j] == '-' && cps[j + 1] != ']') {
                    hi = cps[j + 1];
                    if (hi == '\\') {
                        if (j + 2 >= cps.size()) break;
                        hi = cps[j + 2];
                        ++j;
                    }
                    j += 2;
                    if (hi < lo) return bad(pattern, "a range that runs backwards in '[...]'");
                }
                t.ranges.push_back({lo, hi});
                const int flo = fold(lo), fhi = fold(hi);
                if ((flo != lo || fhi != hi) && flo <= fhi) t.ranges.push_back({flo, fhi});
            }
            if (!closed) return bad(pattern, "'[' without its ']'");
            i = j;
        } else {
            t.codePoint = fold(c);
        }
        tokens.push_back(std::move(t));
    }
    out._pattern = pattern;
    out._tokens = std::move(tokens);
    return Status();
}

bool NameGlob::matches(const std::string& utf8) const {
    std::vector<int> text;
    if (!codePoints(utf8, text)) return false;
    for (int& c : text) c = fold(c);
    // The last `*` seen and where in the text it was tried up to: on a mismatch it takes one more
    // character and the rest of the pattern is tried again from there.
    const size_t n = text.size(), m = _tokens.size();
    size_t t = 0, p = 0, starP = m, starT = 0;
    while (t < n) {
        if (p < m && _tokens[p].kind == Token::Kind::AnyRun) {
            starP = p++;
            starT = t;
            continue;
        }
        if (p < m && _tokens[p].matches(text[t])) {
            ++p;
            ++t;
            continue;
        }
        if (starP == m) return false;
        p = starP + 1;
        t = ++starT;
    }
    while (p < m && _tokens[p].kind == Token::Kind::AnyRun) ++p;
    return p == m;
}

}  // namespace gw
