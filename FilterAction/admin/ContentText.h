#pragma once
// The positional format in which the store keeps a named-object record: a row of items, each
// closed by ":". A number item is the decimal number ("%u"); a text item is the text's length
// in bytes, ":", the bytes themselves (anything but NUL, ":" included, nothing escaped) and ":".
//
//     7:7:Default:        a number (7) and a text of 7 bytes (Default)
//
// The reader never looks at a character at or past the length it is given.
#include <cstddef>
#include <string>

namespace contenttext {

class Reader {
public:
    Reader(const char* text, unsigned length) : _text(text), _length(text != nullptr ? length : 0) {}

    // Reads a number item. Digits are not required (no digits read as 0). False when the item
    // would start at or beyond the end. The character where the digits ended is taken as the
    // separator and not examined.
    bool number(unsigned& value);
    // Whether the last number's digits ended on a real character (not at the end, not on NUL).
    bool lastNumberEndedInside() const;
    // Reads a text item. False when no item starts here, or when its declared length, the
    // bytes and the closing ":" do not all lie within the text.
    bool text(std::string& value);

private:
    const char* _text;
    size_t _length;
    size_t _pos = 0;        // may lie behind the end once the last item is read
    size_t _lastStop = 0;   // where the last number's digits ended
};

void appendNumber(std::string& out, unsigned value);
void appendText(std::string& out, const std::string& value);

}  // namespace contenttext
