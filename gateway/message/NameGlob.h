#pragma once
// A shell-style pattern over file names and media types, as rules write them: `*` any run of
// characters (a `/` included, so `application/*` names every application type), `?` one
// character, `[...]` one character of a set (`a-z` ranges, `!` or `^` first to negate, `]` first to
// name itself), `\` before a character to take it literally. Characters are Unicode code points
// read from UTF-8, compared case-insensitively (simple case folding), so `*.EXE` matches `a.exe`
// and `[а-я]*` matches a Cyrillic name in either case. A name that is not valid UTF-8 still
// matches: each bad byte counts as one character that only `?`, `*` and a negated set match.
//
// A compiled pattern is immutable: one may be shared by any number of threads.
#include <string>
#include <vector>

#include "Status.h"

namespace gw {

class NameGlob {
public:
    // The pattern that matches nothing but the empty name.
    NameGlob() = default;

    // Compiles `pattern` into `out`. A permanent failure, naming the pattern and the fault, for an
    // unclosed set, a `\` at the end, an inverted range or bytes that are not UTF-8; `out` is then
    // unchanged.
    static Status compile(const std::string& pattern, NameGlob& out);

    // Whether the whole of `utf8` matches.
    bool matches(const std::string& utf8) const;

    const std::string& pattern() const { return _pattern; }

private:
    struct Range {
        int first, last;  // code points, folded, first <= last
    };
    struct Token {
        enum class Kind : unsigned char { Literal, AnyOne, AnyRun, Set } kind = Kind::Literal;
        bool negated = false;       // Set
        int codePoint = 0;          // Literal, folded
        std::vector<Range> ranges;  // Set
        bool matches(int folded) const;
    };

    std::string _pattern;
    std::vector<Token> _tokens;
};

}  // namespace gw
