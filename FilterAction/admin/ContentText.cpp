/*
 * Reads and writes the store's positional item row. Reader walks it with one cursor: each number
 * or text call consumes one item and moves past that item's closing character. Items must
 * therefore be read in the same order in which appendNumber and appendText wrote them.
 */
#include "ContentText.h"

#include <cstdint>

#include "BoundedNumber.h"

namespace contenttext {

bool Reader::number(unsigned& value) {
    if (_text == nullptr || _pos >= _length) return false;
    kolm::DecimalRead r = kolm::readDecimal(_text + _pos, _text + _length);
    value = r.value;
    _lastStop = static_cast<size_t>(r.stop - _text);
    // The stop character is skipped without being examined. For "7:7:Default:" the digits stop at
    // 1, so the next item starts at 2.
    _pos = _lastStop + 1;
    return true;
}

bool Reader::lastNumberEndedInside() const {
    return _text != nullptr && _lastStop < _length && _text[_lastStop] != '\0';
}

bool Reader::text(std::string& value) {
    if (_text == nullptr || _pos >= _length || _text[_pos] == '\0') return false;
    kolm::DecimalRead r = kolm::readDecimal(_text + _pos, _text + _length);
    const std::uint64_t separator = static_cast<std::uint64_t>(r.stop - _text);
    // For "7:Default:" read from 0, the separator is at 1 and closing is 1 + 1 + 7 = 9, which must
    // hold ':' and lie before the length.
    const std::uint64_t closing = separator + 1 + r.value;
    if (closing >= _length || _text[closing] != ':') return false;
    value.assign(_text + separator + 1, r.value);
    _pos = static_cast<size_t>(closing) + 1;
    return true;
}

void appendNumber(std::string& out, unsigned value) {
    out += std::to_string(value);
    out.push_back(':');
}

void appendText(std::string& out, const std::string& value) {
    out += std::to_string(value.size());
    out.push_back(':');
    out += value;
    out.push_back(':');
}

}  // namespace contenttext
