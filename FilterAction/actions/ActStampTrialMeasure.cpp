// Three ways to the same trial length:
//  - additive charsets (stateless, no many-to-many mappings): the bytes of a text are the sum of
//    the bytes of its characters, so the widths of the line's characters give every trial's
//    length, and a piece is a slice of the converted line;
//  - charsets whose converters work as a stream: one converter is fed the piece so far; while the
//    bytes it has written stay far enough below the bounds the trial certainly fits, and only
//    near them is its state cloned and flushed with CR LF to measure exactly;
//  - converters that look ahead while encoding or cannot be cloned: every trial by itself.
#include "ActStampTrialMeasure.h"

#include <unicode/uset.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace stampline {

int64_t TrialMeasure::appendPiece(size_t from, size_t to, std::string& out) {
    int32_t n = _work.encode(_dst, *_b.line, from, to, *_b.crlf);
    if (n < 0) return -1;
    n = upToZero(_work.data(), n);
    out.append(_work.data(), static_cast<size_t>(n));
    return n;
}

int64_t TrialMeasure::firstTooLong(size_t from, size_t at) {
    const std::u16string& line = *_b.line;
    for (size_t i = at; i < line.size();) {
        const size_t next = unitEnd(line, i);
        const Fit fit = fits(from, next);
        if (fit == Fit::Failed) return -1;
        if (fit == Fit::TooLong) return static_cast<int64_t>(i);
        i = next;
    }
    return static_cast<int64_t>(line.size());
}

namespace {

struct SetCloser {
    void operator()(USet* s) const { uset_close(s); }
};

Fit judge(int64_t length, const TrialBounds& b, int64_t capacity) {
    if (length < 0 || length > capacity) return Fit::Failed;  // the working buffer would overflow
    return length > b.limit ? Fit::TooLong : Fit::Fits;
}

// Appends bytes up to the first zero byte; the count appended.
int64_t appendUpToZero(const char* data, size_t length, std::string& out) {
    size_t n = static_cast<size_t>(std::find(data, data + length, '\0') - data);
    out.append(data, n);
    return static_cast<int64_t>(n);
}

class RestartMeasure : public TrialMeasure {
public:
    RestartMeasure(UConverter* c, WorkBuffer& work) : TrialMeasure(c, work) {}
    bool begin(const TrialBounds& bounds) override {
        _b = bounds;
        return true;
    }
    Fit fits(size_t from, size_t to) override {
        return judge(_work.encode(_dst, *_b.line, from, to, *_b.crlf), _b, _work.capacity());
    }
};

// Per-unit byte widths (a pair's bytes count on its lead unit) with a running sum over the
// window [from, to), and the byte offset of `from` in the converted line.
class AdditiveMeasure : public TrialMeasure {
public:
    enum class Widths { Utf8, OneByte, Icu };
    AdditiveMeasure(UConverter* c, WorkBuffer& work, Widths widths) : TrialMeasure(c, work), _widths(widths) {}

    bool begin(const TrialBounds& bounds) override {
        _b = bounds;
        _from = _to = 0;
        _sum = _fromByte = 0;
        if (_widths != Widths::Icu) {
            if (_b.lineBytes == nullptr) return false;
            _bytes = _b.lineBytes;
            return true;
        }
        return icuWidths();
    }

    Fit fits(size_t from, size_t to) override {
        for (; _to < to; ++_to) _sum += width(_to);
        for (; _from < from; ++_from) {
            int w = width(_from);
            _sum -= w;
            _fromByte += w;
        }
        return judge(_sum + static_cast<int64_t>(_b.lineBreak->size()), _b, _work.capacity());
    }

    int64_t firstTooLong(size_t from, size_t at) override {
        const std::u16string& line = *_b.line;
        fits(from, at);  // moves the window to [from, at)
        const int64_t lineBreak = static_cast<int64_t>(_b.lineBreak->size());
        const int64_t capacity = _work.capacity();
        while (_to < line.size()) {
            const size_t unit = _to;
            const size_t next = unitEnd(line, unit);
            for (; _to < next; ++_to) _sum += width(_to);
            const int64_t length = _sum + lineBreak;
            if (length > capacity) return -1;
            if (length > _b.limit) return static_cast<int64_t>(unit);
        }
        return static_cast<int64_t>(line.size());
    }

    int64_t appendPiece(size_t from, size_t to, std::string& out) override {
        if (from != _from || to > _to) return TrialMeasure::appendPiece(from, to, out);
        int64_t length = _sum;
        for (size_t i = to; i < _to; ++i) length -= width(i);
        int64_t n = appendUpToZero(_bytes + _fromByte, static_cast<size_t>(length), out);
        if (n < length) return n;
        return n + appendUpToZero(_b.lineBreak->data(), _b.lineBreak->size(), out);
    }

private:
    int width(size_t i) const {
        const std::u16string& line = *_b.line;
        switch (_widths) {
            case Widths::OneByte:
                return U16_IS_TRAIL(line[i]) && i > 0 && U16_IS_LEAD(line[i - 1]) ? 0 : 1;
            case Widths::Utf8: {
                char16_t u = line[i];
                if (u < 0x80) return 1;
                if (u < 0x800) return 2;
                if (U16_IS_LEAD(u) && i + 1 < line.size() && U16_IS_TRAIL(line[i + 1])) return 4;
                if (U16_IS_TRAIL(u) && i > 0 && U16_IS_LEAD(line[i - 1])) return 0;
                return 3;  // other BMP characters, and a lone surrogate's U+FFFD
            }
            case Widths::Icu:
                break;
        }
        return _width[i];
    }

    // One conversion of the line in slices that never split a pair; its offsets give the widths
    // and its bytes are the converted line.
    bool icuWidths() {
        const std::u16string& line = *_b.line;
        _width.assign(line.size(), 0);
        _own.clear();
        const size_t slice = 4096;
        std::vector<char> bytes(static_cast<size_t>(UCNV_GET_MAX_BYTES_FOR_STRING(slice + 1, _b.maxChar)));
        std::vector<int32_t> offsets(bytes.size());
        for (size_t from = 0; from < line.size();) {
            size_t to = std::min(line.size(), from + slice);
            if (to < line.size() && U16_IS_LEAD(line[to - 1])) ++to;
            ucnv_resetFromUnicode(_dst);
            const UChar* src = uchars(line, from);
            char* target = bytes.data();
            UErrorCode err = U_ZERO_ERROR;
            ucnv_fromUnicode(_dst, &target, bytes.data() + bytes.size(), &src, uchars(line, to), offsets.data(), true,
                             &err);
            if (U_FAILURE(err)) return false;
            const size_t written = static_cast<size_t>(target - bytes.data());
            for (size_t k = 0; k < written; ++k) {
                int32_t at = offsets[k];
                if (at < 0 || static_cast<size_t>(at) >= to - from) return false;
                uint8_t& w = _width[from + static_cast<size_t>(at)];
                if (w == UINT8_MAX) return false;
                ++w;
            }
            _own.append(bytes.data(), written);
            from = to;
        }
        _bytes = _own.data();
        return true;
    }

    Widths _widths;
    std::vector<uint8_t> _width;  // Icu only
    std::string _own;             // Icu only: the converted line
    const char* _bytes = nullptr;
    size_t _from = 0;
    size_t _to = 0;
    int64_t _sum = 0;
    int64_t _fromByte = 0;
};

class StreamMeasure : public TrialMeasure {
public:
    // pendingMax: how many code units the converter may hold back unwritten.
    StreamMeasure(UConverter* c, WorkBuffer& work, size_t pendingMax)
        : TrialMeasure(c, work), _stream(cloneConverter(c)), _pendingMax(pendingMax) {}

    bool begin(const TrialBounds& bounds) override {
        if (!_stream) return false;
        _b = bounds;
        _bound = std::min(_b.limit, _work.capacity());
        // The most that the held-back input, the line break and the final flush can write.
        _tailMax = UCNV_GET_MAX_BYTES_FOR_STRING(static_cast<int64_t>(_b.crlf->size() + _pendingMax), _b.maxChar);
        _from = SIZE_MAX;
        return true;
    }

    Fit fits(size_t from, size_t to) override {
        if (from != _from && !restart(from, from)) return Fit::Failed;
        if (to <= _certain) return certainFit();
        if (!_exact) {
            if (!feedWhileCertain(to)) return Fit::Failed;
            if (to <= _certain) return certainFit();
            _exact = true;
        }
        if (!feed(to)) return Fit::Failed;
        ConverterPtr probe = cloneConverter(_stream.get());
        _tail.clear();
        if (!probe || !convert(probe.get(), uchars(*_b.crlf), _b.crlf->size(), true, _tail)) return Fit::Failed;
        const Fit fit = judge(static_cast<int64_t>(_bytes.size() + _tail.size()), _b, _work.capacity());
        if (fit == Fit::Fits) {
            _fitTo = to;
            _fitBytes = _bytes.size();
            _fitTail.swap(_tail);
        }
        return fit;
    }

    // A piece ends where the last trial that fit ended; when that trial was measured, its
    // stream bytes and its flushed line break are the piece.
    int64_t appendPiece(size_t from, size_t to, std::string& out) override {
        if (from != _from || to != _fitTo) return TrialMeasure::appendPiece(from, to, out);
        int64_t n = appendUpToZero(_bytes.data(), _fitBytes, out);
        if (static_cast<size_t>(n) < _fitBytes) return n;
        return n + appendUpToZero(_fitTail.data(), _fitTail.size(), out);
    }

private:
    // A trial that fits without being measured: no piece can be taken from the stream there.
    Fit certainFit() {
        _fitTo = SIZE_MAX;
        return Fit::Fits;
    }

    bool restart(size_t from, size_t upTo) {
        ucnv_resetFromUnicode(_stream.get());
        _from = from;
        _fed = from;
        _bytes.clear();
        _certain = from;
        _exact = false;
        _fitTo = SIZE_MAX;
        return feed(upTo);
    }

    // Feeds slices while every trial they end is sure to fit: the bytes written only grow.
    bool feedWhileCertain(size_t to) {
        const size_t end = _b.line->size();
        while (to > _certain && _fed < end) {
            int64_t room = _bound - _tailMax - static_cast<int64_t>(_bytes.size());
            if (room < _b.maxChar) return true;
            size_t sliceStart = _fed;
            if (!feed(std::min(end, _fed + static_cast<size_t>(room / _b.maxChar)))) return false;
            if (static_cast<int64_t>(_bytes.size()) + _tailMax <= _bound) {
                _certain = _fed;
                continue;
            }
            // A unit wrote more than the charset's maximum: go back and measure one by one.
            if (!restart(_from, sliceStart)) return false;
            _certain = sliceStart;
            return true;
        }
        return true;
    }

    bool feed(size_t upTo) {
        if (upTo <= _fed) return true;
        if (!convert(_stream.get(), uchars(*_b.line, _fed), upTo - _fed, false, _bytes)) return false;
        _fed = upTo;
        return true;
    }

    // Streams units into c, appending what it writes.
    static bool convert(UConverter* c, const UChar* src, size_t count, bool flush, std::string& out) {
        const UChar* end = src + count;
        char chunk[1024];
        for (;;) {
            char* target = chunk;
            UErrorCode err = U_ZERO_ERROR;
            ucnv_fromUnicode(c, &target, chunk + sizeof chunk, &src, end, nullptr, flush, &err);
            out.append(chunk, static_cast<size_t>(target - chunk));
            if (err != U_BUFFER_OVERFLOW_ERROR) return !U_FAILURE(err);
        }
    }

    ConverterPtr _stream;  // the stream only: pieces are converted elsewhere and must not reset it
    size_t _pendingMax;
    int64_t _bound = 0;
    int64_t _tailMax = 0;
    size_t _from = SIZE_MAX;
    size_t _fed = 0;
    std::string _bytes;  // what the stream wrote for line[_from, _fed)
    size_t _certain = 0;
    bool _exact = false;
    std::string _tail;
    // The last trial that fit, when it was measured exactly: where it ended, the stream bytes
    // up to there and its flushed line break.
    size_t _fitTo = SIZE_MAX;
    size_t _fitBytes = 0;
    std::string _fitTail;
};

// Whether the converter's from-Unicode side maps multi-character strings (its set then holds
// strings, listed after the ranges): bytes then depend on neighbours, and input is held back.
bool mapsStrings(UConverter* c) {
    std::unique_ptr<USet, SetCloser> set(uset_openEmpty());
    UErrorCode err = U_ZERO_ERROR;
    ucnv_getUnicodeSet(c, set.get(), UCNV_ROUNDTRIP_AND_FALLBACK_SET, &err);
    if (U_FAILURE(err)) return true;
    const int32_t items = uset_getItemCount(set.get());
    if (items == 0) return false;
    UChar str[32];
    UChar32 start = 0, end = 0;
    UErrorCode itemErr = U_ZERO_ERROR;
    return uset_getItem(set.get(), items - 1, &start, &end, str, 32, &itemErr) != 0;
}

// ICU holds back a lead surrogate, or a partial match of a many-to-many mapping (at most 19
// units, UCNV_EXT_MAX_UCHARS, plus the code point that began it). Only the table-driven
// converters have such mappings; the others convert one code point at a time.
constexpr size_t kPendingOne = 1;
constexpr size_t kPendingMatch = 20;

}  // namespace

std::unique_ptr<TrialMeasure> measureFor(UConverter* dst, WorkBuffer& work) {
    using Widths = AdditiveMeasure::Widths;
    switch (ucnv_getType(dst)) {
        case UCNV_UTF8:
            return std::make_unique<AdditiveMeasure>(dst, work, Widths::Utf8);
        case UCNV_LATIN_1:
        case UCNV_US_ASCII:
            return std::make_unique<AdditiveMeasure>(dst, work, Widths::OneByte);
        case UCNV_SBCS:
        case UCNV_DBCS:
        case UCNV_MBCS:
        case UCNV_CESU8:
            if (!mapsStrings(dst)) return std::make_unique<AdditiveMeasure>(dst, work, Widths::Icu);
            return std::make_unique<StreamMeasure>(dst, work, kPendingMatch);
        case UCNV_EBCDIC_STATEFUL:
            return std::make_unique<StreamMeasure>(dst, work, mapsStrings(dst) ? kPendingMatch : kPendingOne);
        case UCNV_SCSU:           // looks ahead: a stream does not write what a whole conversion writes
        case UCNV_COMPOUND_TEXT:  // ICU cannot clone it (a clone shares, then frees, its state)
            return std::make_unique<RestartMeasure>(dst, work);
        default:
            return std::make_unique<StreamMeasure>(dst, work, kPendingOne);
    }
}

std::unique_ptr<TrialMeasure> fallbackMeasure(UConverter* dst, WorkBuffer& work, const TrialMeasure* failed) {
    if (dynamic_cast<const AdditiveMeasure*>(failed) != nullptr)
        return std::make_unique<StreamMeasure>(dst, work, kPendingMatch);
    return std::make_unique<RestartMeasure>(dst, work);
}

}  // namespace stampline
