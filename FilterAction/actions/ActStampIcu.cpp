/*
 * Wraps the ICU conversions used by the stamp line limiter: owned converters, decoding bytes into
 * UTF-16, a slice-by-slice round-trip check, and conversion to UTF-8 through a pivot. Each
 * whole-text routine resets its converters first. It then loops over a fixed stack chunk while ICU
 * reports a full target, with the input flushed at its end. WorkBuffer turns UTF-16 into bytes
 * inside a fixed capacity and grows only to the length ICU reports it needs.
 */
#include "ActStampIcu.h"

#include <algorithm>
#include <climits>

namespace stampline {

ConverterPtr openConverter(const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr c(ucnv_open(name, &err));
    // U_FAILURE is false for warnings, so an alias warning still returns the converter.
    if (U_FAILURE(err)) return nullptr;
    return c;
}

ConverterPtr cloneConverter(const UConverter* c) {
    UErrorCode err = U_ZERO_ERROR;
    ConverterPtr copy(ucnv_clone(c, &err));
    if (U_FAILURE(err)) return nullptr;
    return copy;
}

bool decode(UConverter* c, const char* data, size_t length, std::u16string& out) {
    ucnv_resetToUnicode(c);
    out.clear();
    // Most charsets give at most one code unit per byte; room that is never written costs nothing.
    out.reserve(length + 1);
    UChar chunk[2048];
    const char* src = data;
    for (;;) {
        UChar* target = chunk;
        UErrorCode err = U_ZERO_ERROR;
        // On a full chunk ICU returns U_BUFFER_OVERFLOW_ERROR with src already advanced, so the
        // next pass carries on from there.
        ucnv_toUnicode(c, &target, chunk + 2048, &src, data + length, nullptr, true, &err);
        out.append(reinterpret_cast<const char16_t*>(chunk), static_cast<size_t>(target - chunk));
        // Any other status ends the loop; a warning counts as success.
        if (err != U_BUFFER_OVERFLOW_ERROR) return !U_FAILURE(err);
    }
}

bool decodesTo(UConverter* c, const char* data, size_t length, const std::u16string& expected) {
    ucnv_resetToUnicode(c);
    UChar chunk[2048];
    const char* src = data;
    const char* const end = data + length;
    size_t matched = 0;
    for (;;) {
        UChar* target = chunk;
        UErrorCode err = U_ZERO_ERROR;
        ucnv_toUnicode(c, &target, chunk + 2048, &src, end, nullptr, true, &err);
        const size_t n = static_cast<size_t>(target - chunk);
        if (U_FAILURE(err) && err != U_BUFFER_OVERFLOW_ERROR) return false;
        // Each slice is compared at the offset matched so far; a decode longer than expected fails
        // before reading past its end.
        if (matched + n > expected.size() ||
            !std::equal(chunk, chunk + n, reinterpret_cast<const UChar*>(expected.data()) + matched))
            return false;
        matched += n;
        // A decode that ends short of expected's length fails here.
        if (err != U_BUFFER_OVERFLOW_ERROR) return matched == expected.size();
    }
}

bool convertToUtf8(UConverter* from, UConverter* utf8, const char* data, size_t length, std::string& out) {
    ucnv_resetToUnicode(from);
    ucnv_resetFromUnicode(utf8);
    UChar pivot[2048];
    UChar* pivotSource = pivot;
    UChar* pivotTarget = pivot;
    const char* src = data;
    const char* const end = data + length;
    char chunk[8192];
    // Reset only on the first pass; later passes keep the pivot's buffered units and positions.
    for (bool reset = true;; reset = false) {
        char* target = chunk;
        UErrorCode err = U_ZERO_ERROR;
        ucnv_convertEx(utf8, from, &target, chunk + sizeof chunk, &src, end, pivot, &pivotSource, &pivotTarget,
                       pivot + 2048, reset, true, &err);
        out.append(chunk, static_cast<size_t>(target - chunk));
        if (err != U_BUFFER_OVERFLOW_ERROR) return !U_FAILURE(err);
    }
}

void WorkBuffer::reserve(int64_t bytes) {
    // Clamped to the capacity, so encode can never grow past it.
    bytes = std::min(bytes, _capacity);
    if (bytes <= _room) return;
    // The old contents are dropped, not copied; the extra byte holds the terminator.
    _buf.reset(new char[static_cast<size_t>(bytes) + 1]);
    _room = bytes;
}

int32_t WorkBuffer::encode(UConverter* c, const UChar* src, size_t count) {
    if (count > static_cast<size_t>(INT32_MAX)) return -1;
    if (!_buf) reserve(4096);
    for (;;) {
        UErrorCode err = U_ZERO_ERROR;
        int32_t n = ucnv_fromUChars(c, _buf.get(), static_cast<int32_t>(_room), src, static_cast<int32_t>(count), &err);
        // ICU reports the full length it needs, so one growth and retry suffices; for example,
        // with room 4096, n 5000 and capacity 8000 it grows to 5000, while an n above the capacity
        // falls through to failure.
        if (err == U_BUFFER_OVERFLOW_ERROR && n > _room && n <= _capacity) {
            reserve(n);  // ICU reported the length it needs
            continue;
        }
        if (U_FAILURE(err)) return -1;
        _buf[static_cast<size_t>(n)] = '\0';
        return n;
    }
}

int32_t WorkBuffer::encode(UConverter* c, const std::u16string& units, size_t from, size_t to,
                           const std::u16string& tail) {
    if (tail.empty()) return encode(c, uchars(units, from), to - from);
    // _joined is reused across calls, so its storage is kept.
    _joined.assign(units, from, to - from);
    _joined += tail;
    return encode(c, uchars(_joined), _joined.size());
}

int32_t upToZero(const char* data, int32_t length) {
    // Gives length when there is no zero byte.
    return static_cast<int32_t>(std::find(data, data + length, '\0') - data);
}

}  // namespace stampline
