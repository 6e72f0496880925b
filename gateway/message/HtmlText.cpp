// Stripping HTML to its text (HtmlText.h).
#include "HtmlText.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace gw {
namespace {

void appendUtf8(std::string& out, unsigned long cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A character reference at `html[at]` ('&'): appends what it stands for and returns the index
// after it; a '&' that starts none is kept as it is.
size_t reference(const std::string& html, size_t at, std::string& out) {
    // Only a short way on: a text of many '&' must not be searched to its end from each.
    size_t semi = at + 1;
    while (semi < html.size() && semi - at <= 10 && html[semi] != ';') ++semi;
    if (semi >= html.size() || html[semi] != ';') {
        out.push_back('&');
        return at + 1;
    }
    std::string name = html.substr(at + 1, semi - at - 1);
    static const struct {
        const char* name;
        unsigned long cp;
    } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
    if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string digits = name.substr(hex ? 2 : 1);
        if (!digits.empty() && digits.size() <= 7 &&
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos) {
            appendUtf8(out, std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10));
            return semi + 1;
        }
    }
    for (const auto& n : kNamed) {
        if (::strcasecmp(name.c_str(), n.name) == 0) {
            appendUtf8(out, n.cp);
            return semi + 1;
        }
    }
    out.push_back('&');
    return at + 1;
}

// The lower-case name of the tag opening at `html[at]` ('<'), without a leading '/'.
std::string tagName(const std::string& html, size_t at) {
    size_t i = at + 1;
    if (i < html.size() && html[i] == '/') ++i;
    std::string name;
    while (i < html.size() && std::isalnum(static_cast<unsigned char>(html[i])) && name.size() < 16) {
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(html[i++]))));
    }
    return name;
}

bool breaksLine(const std::string& tag) {
    static const char* const kBreaking[] = {"br", "p", "div", "li", "tr", "td", "th", "h1", "h2", "h3",
                                            "h4", "h5", "h6", "table", "ul", "ol", "blockquote", "hr"};
    for (const char* t : kBreaking) {
        if (tag == t) return true;
    }
    return false;
}

// The index after the element whose content is not text (script, style) opening at `at`, found
// by its closing tag; the end of the input when it has none.
size_t skipRawElement(const std::string& html, size_t at, const std::string& tag) {
    const std::string close = "</" + tag;
    for (size_t i = html.find('<', at + 1); i != std::string::npos; i = html.find('<', i + 1)) {
        if (html.size() - i >= close.size() && ::strncasecmp(html.c_str() + i, close.c_str(), close.size()) == 0) {
            size_t end = html.find('>', i);
            return end == std::string::npos ? html.size() : end + 1;
        }
    }
    return html.size();
}

}  // namespace

std::string htmlText(const std::string& html) {
    std::string out;
    out.reserve(html.size() / 2);
    size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '&') {
            i = reference(html, i, out);
            continue;
        }
        if (c != '<') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (html.compare(i, 4, "<!--") == 0) {
            size_t end = html.find("-->", i + 4);
            i = end == std::string::npos ? html.size() : end + 3;
            continue;
        }
        std::string tag = tagName(html, i);
        const bool closing = i + 1 < html.size() && html[i + 1] == '/';
        if (tag.empty() && !closing && (i + 1 >= html.size() || html[i + 1] != '!')) {
            // A '<' that opens no tag ("a < b") is text.
            out.push_back(c);
            ++i;
            continue;
        }
        if (!closing && (tag == "script" || tag == "style")) {
            i = skipRawElement(html, i, tag);
            continue;
        }
        size_t end = html.find('>', i);
        i = end == std::string::npos ? html.size() : end + 1;
        if (breaksLine(tag)) out.push_back('\n');
    }
    return out;
}

}  // namespace gw
