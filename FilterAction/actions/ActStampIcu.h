#pragma once
// ICU pieces shared by the stamp line limiter: owned converters, whole-text conversions and the
// working buffer whose capacity bounds every conversion into bytes.
#include <unicode/ucnv.h>

#include <cstdint>
#include <memory>
#include <string>

namespace stampline {

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// Null when ICU does not know the name; an ambiguous alias only warns and is accepted.
ConverterPtr openConverter(const char* name);

// A copy of the converter in its current state; null when it cannot be made.
ConverterPtr cloneConverter(const UConverter* c);

inline const UChar* uchars(const std::u16string& s, size_t at = 0) {
    return reinterpret_cast<const UChar*>(s.data()) + at;
}

// The whole byte text in UTF-16, from the converter's initial state to a flushed end.
bool decode(UConverter* c, const char* data, size_t length, std::u16string& out);

// Whether the byte text decodes to exactly `expected` (decoded in slices, without a copy).
bool decodesTo(UConverter* c, const char* data, size_t length, const std::u16string& expected);

// The byte text converted from `from` to UTF-8 (through ICU's pivot, without a full UTF-16 copy).
bool convertToUtf8(UConverter* from, UConverter* utf8, const char* data, size_t length, std::string& out);

// Receives conversions into bytes. A conversion longer than the capacity fails; memory is taken
// as the conversions need it, never zero-filled.
class WorkBuffer {
public:
    explicit WorkBuffer(int64_t capacity) : _capacity(capacity) {}

    // Makes room for `bytes` (at most the capacity) ahead of a large conversion.
    void reserve(int64_t bytes);
    // Converts `count` units by themselves; the bytes written (terminated), or -1.
    int32_t encode(UConverter* c, const UChar* src, size_t count);
    // Converts units [from, to) of `units` followed by `tail` by themselves.
    int32_t encode(UConverter* c, const std::u16string& units, size_t from, size_t to, const std::u16string& tail);

    const char* data() const { return _buf.get(); }
    int64_t capacity() const { return _capacity; }

private:
    int64_t _capacity;
    std::unique_ptr<char[]> _buf;
    int64_t _room = 0;  // bytes before the terminator
    std::u16string _joined;
};

// Length of the text up to its first zero byte.
int32_t upToZero(const char* data, int32_t length);

}  // namespace stampline
