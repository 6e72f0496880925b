/*
 * Keeps one header field as its raw text, name and colon included, and rebuilds that text on every
 * change. Reads take the value back out of the raw text; setValue and setParameter check the
 * input, fold or encode it and hand the result to replaceValue, which also tells the owning
 * entity. A field without an owner uses CRLF line ends.
 */
#include "IcuConv.h"
#include "MimeModel.h"
#include "Rfc2047.h"

namespace ovmsg {

HeaderFieldImpl::HeaderFieldImpl(EntityImpl* owner, std::string name, std::string raw)
    : _owner(owner), _name(std::move(name)), _raw(std::move(raw)) {}

// An empty name gives null rather than an empty string.
const char* HeaderFieldImpl::headerName() const { return _name.empty() ? nullptr : _name.c_str(); }

std::string HeaderFieldImpl::plainValue() const {
    size_t colon = _raw.find(':');
    if (colon == std::string::npos) return std::string();
    // The value starts after the first colon, is unfolded, then stripped of blanks and tabs at
    // both ends.
    std::string v = unfold(_raw.substr(colon + 1));
    size_t b = 0, e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t')) ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t')) --e;
    return v.substr(b, e - b);
}

const char* HeaderFieldImpl::value(const char** charset) {
    // Decodes again on each call into member buffers, so the returned pointers stay valid only
    // until the next call or until the field is destroyed; *charset is null when no charset was
    // found.
    decodeValue(plainValue(), _decoded, _charset);
    if (charset) *charset = _charset.empty() ? nullptr : _charset.c_str();
    return _decoded.c_str();
}

const char* HeaderFieldImpl::rawText() { return _raw.c_str(); }

void HeaderFieldImpl::replaceValue(const std::string& valueText) {
    const std::string& nl = _owner ? _owner->nl() : std::string("\r\n");
    // An empty value leaves "Name:" with no trailing space.
    _raw = _name + ":";
    if (!valueText.empty()) {
        _raw += ' ';
        _raw += valueText;
    }
    _raw += nl;
    _modified = true;
    if (_owner) _owner->markHeadersChanged();
}

int HeaderFieldImpl::setValue(const char* text, const char* charset) {
    if (!text) return OVMSG_ERR_INVALID_ARGUMENT;
    std::string cleaned;
    if (!headerTextSafe(text, cleaned)) return OVMSG_ERR_HEADER_INJECTION;
    const std::string& nl = _owner ? _owner->nl() : std::string("\r\n");
    // Column where the value starts, after the name, colon and space: "Subject: " puts it at 9 for
    // folding.
    const size_t startColumn = _name.size() + 2;
    bool plain = !charset || !*charset;
    // Printable ASCII in an ASCII-compatible charset needs no encoded words; text holding "=?" is
    // still encoded so it is not read as an encoded word later.
    if (!plain && isPlainPrintable(cleaned.data(), cleaned.size()) && cleaned.find("=?") == std::string::npos &&
        asciiCompatible(charset))
        plain = true;  // nothing to encode
    if (plain) {
        replaceValue(foldPlain(cleaned, startColumn, nl));
        return OVMSG_OK;
    }
    std::string words;
    // The encoded path works on the unfolded text and folds it itself from startColumn.
    int rc = encodeWords(unfold(cleaned), charset, startColumn, nl, words);
    if (rc != OVMSG_OK) return rc;
    replaceValue(words);
    return OVMSG_OK;
}

int HeaderFieldImpl::setParameter(const char* name, const char* value, const char* charset) {
    if (!name || !*name || !value) return OVMSG_ERR_INVALID_ARGUMENT;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // Name bytes that would split or end a parameter are refused: blanks, controls, non-ASCII,
        // "=", ";", the quote and the colon.
        if (c <= 0x20 || c >= 0x7F || c == '=' || c == ';' || c == '"' || c == ':') return OVMSG_ERR_INVALID_ARGUMENT;
    }
    std::string cleaned;
    // Unlike setValue, any line break in a parameter value is refused outright.
    if (!headerTextSafe(value, cleaned) || cleaned.find_first_of("\r\n") != std::string::npos)
        return OVMSG_ERR_HEADER_INJECTION;
    if (charset && *charset && !charsetKnown(charset)) return OVMSG_ERR_UNKNOWN_CHARSET;
    // The current value is parsed, the parameter is set in it, and the whole field is formatted
    // and folded again.
    StructuredValue sv = parseStructured(plainValue());
    setParam(sv, name, cleaned, charset);
    const std::string& nl = _owner ? _owner->nl() : std::string("\r\n");
    replaceValue(foldPlain(formatStructured(sv), _name.size() + 2, nl));
    return OVMSG_OK;
}

}  // namespace ovmsg
