#pragma once
// Measures the trials of the stamp line limiter: the byte length of "line[from, to) + CR LF"
// converted by itself into the destination charset, judged against the limit and the capacity
// of the working buffer. Calls for one line come with `to` growing and `from` moving forward.
#include <cstdint>
#include <memory>
#include <string>

#include <unicode/utf16.h>

#include "ActStampIcu.h"

namespace stampline {

enum class Fit { Fits, TooLong, Failed };

// The end of the unit of division that begins at i: a surrogate pair or one code unit.
inline size_t unitEnd(const std::u16string& s, size_t i) {
    return (U16_IS_LEAD(s[i]) && i + 1 < s.size() && U16_IS_TRAIL(s[i + 1])) ? i + 2 : i + 1;
}

struct TrialBounds {
    const std::u16string* line = nullptr;
    const std::u16string* crlf = nullptr;
    const std::string* lineBreak = nullptr;  // CR LF in the destination charset
    // The line in the destination charset when it is known to be exactly the conversion of
    // `line` by itself; null otherwise.
    const char* lineBytes = nullptr;
    int64_t limit = 0;    // the line limit plus the encoded line break
    int64_t maxChar = 1;  // the charset's largest number of bytes per code unit
};

class TrialMeasure {
public:
    virtual ~TrialMeasure() = default;
    // Starts a new long line; false when this measure cannot serve the charset or the line.
    virtual bool begin(const TrialBounds& bounds) = 0;
    virtual Fit fits(size_t from, size_t to) = 0;
    // The first unit of division at or after `at` whose trial "line[from, end of that unit) +
    // CR LF" does not fit; the line's length when every trial fits, -1 on failure.
    virtual int64_t firstTooLong(size_t from, size_t at);
    // Appends line[from, to) + CR LF converted by itself, for the piece that ends before the
    // trial that did not fit; -1 on failure, else the bytes appended.
    virtual int64_t appendPiece(size_t from, size_t to, std::string& out);

protected:
    explicit TrialMeasure(UConverter* dst, WorkBuffer& work) : _dst(dst), _work(work) {}
    UConverter* _dst;
    WorkBuffer& _work;
    TrialBounds _b;
};

// The fastest measure that gives exactly the length of a conversion by itself, for the
// converter `dst` (borrowed; `work` holds every conversion into bytes).
std::unique_ptr<TrialMeasure> measureFor(UConverter* dst, WorkBuffer& work);
// A slower measure that serves every converter, for when begin() refuses.
std::unique_ptr<TrialMeasure> fallbackMeasure(UConverter* dst, WorkBuffer& work, const TrialMeasure* failed);

}  // namespace stampline
