#include "Blob.h"

#include <climits>
#include <cstdint>

namespace {

const char kMarker[] = "blob1";
const char kHex[] = "0123456789ABCDEF";

// Bytes written as themselves; everything else is escaped.
bool isPlain(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != '%' && c != ';' && c != '='; }

void appendEscaped(std::string& out, const std::string& text) {
    for (unsigned char c : text) {
        if (isPlain(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what the writer produces
}

// Decodes up to (not including) the first unescaped `stopA`, `stopB` or NUL; `p` is left on
// that character. False on anything the writer would not have produced.
bool readEscaped(const char*& p, char stopA, char stopB, std::string& out) {
    out.clear();
    while (*p != '\0' && *p != stopA && *p != stopB) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '%') {
            // p[1] is read only when it is not the terminator, p[2] only when p[1] is a digit.
            int high = hexValue(p[1]);
            if (high < 0) return false;
            int low = hexValue(p[2]);
            if (low < 0) return false;
            unsigned char byte = static_cast<unsigned char>(high * 16 + low);
            if (isPlain(byte)) return false;  // not the canonical form
            out.push_back(static_cast<char>(byte));
            p += 3;
        } else if (isPlain(c)) {
            out.push_back(static_cast<char>(c));
            ++p;
        } else {
            return false;
        }
    }
    return true;
}

bool parseInt(const std::string& text, int& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= text.size()) return false;
    if (text[i] == '0' && (negative || text.size() != 1)) return false;  // "0" only, no "-0", no "007"
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > static_cast<std::int64_t>(INT_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

}  // namespace

bool Blob::readBlob(const char*& cursor, Fields& fields) {
    if (cursor == nullptr) return false;
    const char* p = cursor;
    for (const char* m = kMarker; *m != '\0'; ++m, ++p) {
        if (*p != *m) return false;  // stops at the text's terminator at the latest
    }
    Fields parsed;
    std::string key;
    std::string value;
    while (*p != '\0') {
        if (*p != ';') return false;
        ++p;
        if (!readEscaped(p, '=', ';', key) || *p != '=') return false;
        ++p;
        if (!readEscaped(p, ';', ';', value)) return false;
        if (!parsed.empty() && !(parsed.rbegin()->first < key)) return false;
        parsed.emplace_hint(parsed.end(), key, value);
    }
    fields.swap(parsed);
    cursor = p;
    return true;
}

bool Blob::bindBlobField(Fields& fields, const char* key, std::string& value, bool toBlob) {
    if (key == nullptr) return false;
    if (toBlob) {
        fields[key] = value;
        return true;
    }
    auto it = fields.find(key);
    if (it == fields.end()) return false;
    value = it->second;
    return true;
}

bool Blob::bindBlobField(Fields& fields, const char* key, int& value, bool toBlob) {
    if (key == nullptr) return false;
    if (toBlob) {
        fields[key] = std::to_string(value);
        return true;
    }
    auto it = fields.find(key);
    if (it == fields.end()) return false;
    return parseInt(it->second, value);
}

void Blob::writeBlob(std::string& out, const Fields& fields) {
    out.assign(kMarker);
    for (const auto& entry : fields) {
        out.push_back(';');
        appendEscaped(out, entry.first);
        out.push_back('=');
        appendEscaped(out, entry.second);
    }
}
