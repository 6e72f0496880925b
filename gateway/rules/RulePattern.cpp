// Compiling rule values into RE2 programs (RulePattern.h).
#include "RulePattern.h"

#include <re2/re2.h>

namespace gw {
namespace {

// A pattern whose compiled program needs more memory than this is refused at start-up rather
// than held by every message thread; a settings file has no need of such patterns.
constexpr int64_t kMaxProgramMemory = 8 << 20;

bool compile(const std::string& regex, const std::string& written, std::string& why,
             std::shared_ptr<const re2::RE2>& re) {
    re2::RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    options.set_max_mem(kMaxProgramMemory);
    auto compiled = std::make_shared<const re2::RE2>(regex, options);
    if (!compiled->ok()) {
        why = "'" + written + "' is not a regex this host runs: " + compiled->error();
        return false;
    }
    re = std::move(compiled);
    return true;
}

// The regex of a glob; false for a set left open.
bool globRegex(const std::string& glob, std::string& out) {
    out = "(?s)^";
    for (size_t i = 0; i < glob.size(); ++i) {
        char c = glob[i];
        if (c == '*') {
            out += ".*";
        } else if (c == '?') {
            out += ".";
        } else if (c == '\\' && i + 1 < glob.size()) {
            out += re2::RE2::QuoteMeta(glob.substr(++i, 1));
        } else if (c == '[') {
            size_t j = i + 1;
            std::string set = "[";
            if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) {
                set += '^';
                ++j;
            }
            // A "]" first in the set is one of its characters.
            size_t first = j;
            for (; j < glob.size() && (glob[j] != ']' || j == first); ++j) {
                if (glob[j] == '\\' || glob[j] == '[') set += '\\';
                set += glob[j];
            }
            if (j >= glob.size()) return false;
            out += set + "]";
            i = j;
        } else {
            out += re2::RE2::QuoteMeta(std::string(1, c));
        }
    }
    out += "$";
    return true;
}

}  // namespace

bool RulePattern::regex(const std::string& pattern, RulePattern& out, std::string& why) {
    RulePattern made;
    made._text = pattern;
    if (!compile(pattern, pattern, why, made._re)) return false;
    out = std::move(made);
    return true;
}

bool RulePattern::glob(const std::string& pattern, RulePattern& out, std::string& why) {
    std::string regex;
    if (!globRegex(pattern, regex)) {
        why = "glob '" + pattern + "' leaves a [ set open";
        return false;
    }
    RulePattern made;
    made._text = pattern;
    if (!compile(regex, pattern, why, made._re)) return false;
    out = std::move(made);
    return true;
}

bool RulePattern::value(const std::string& text, RulePattern& out, std::string& why) {
    if (text.compare(0, 3, "re:") == 0) return regex(text.substr(3), out, why);
    return glob(text, out, why);
}

namespace {

// The length of the UTF-8 sequence at `s[i]`, or 0 when it is not one.
size_t sequenceAt(const std::string& s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0xC0 || b == 0xC1 || b > 0xF4) return 0;
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return n;
}

// RE2 reads text as UTF-8 and no pattern reaches past a byte that is not, so "*.exe" would not
// hold for a Latin-1 name ending in .exe. Each such byte is read as U+FFFD instead, which "?" and
// "*" take like any character.
bool readableAsUtf8(const std::string& text, std::string& out) {
    size_t i = 0;
    while (i < text.size()) {
        size_t n = sequenceAt(text, i);
        if (n == 0) break;
        i += n;
    }
    if (i == text.size()) return true;
    out.assign(text, 0, i);
    while (i < text.size()) {
        size_t n = sequenceAt(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return false;
}

}  // namespace

bool RulePattern::matches(const std::string& text) const {
    if (!_re) return false;
    std::string readable;
    if (readableAsUtf8(text, readable)) return re2::RE2::PartialMatch(text, *_re);
    return re2::RE2::PartialMatch(readable, *_re);
}

}  // namespace gw
