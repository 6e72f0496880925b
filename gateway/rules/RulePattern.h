#pragma once
// The patterns of rule values: every regex a rule holds runs on RE2, whose matching time grows
// with the text alone, so a pattern written in a settings file can never make one message cost
// minutes. A value is a case-insensitive glob unless it is written "re:PATTERN"; a glob becomes
// an anchored RE2 regex too, so both kinds cost the same and are refused at start-up the same way.
// Compiled patterns are immutable and shared by every message thread.
#include <memory>
#include <string>

namespace re2 {
class RE2;
}

namespace gw {

class RulePattern {
public:
    // A regex searched anywhere in the text, case-insensitively. False with RE2's reason when it
    // refuses the pattern (a back-reference, a look-ahead, an unclosed bracket, ...).
    static bool regex(const std::string& pattern, RulePattern& out, std::string& why);
    // A glob over the whole text: "*" any run, "?" one character, "[...]" a set ("[!...]" or
    // "[^...]" its complement), "\" takes the next character as it is. Case-insensitive.
    static bool glob(const std::string& pattern, RulePattern& out, std::string& why);
    // "re:PATTERN" as regex, anything else as glob.
    static bool value(const std::string& text, RulePattern& out, std::string& why);

    bool matches(const std::string& text) const;
    bool empty() const { return !_re; }
    const std::string& text() const { return _text; }  // as written, for messages

private:
    std::shared_ptr<const re2::RE2> _re;
    std::string _text;
};

}  // namespace gw
