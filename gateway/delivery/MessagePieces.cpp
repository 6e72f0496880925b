/*
 * Builds the range list. put copies new bytes into chunks, putLasting references the caller's
 * bytes in place, and add joins a range that starts where the last one ends.
 */
#include "MessagePieces.h"

#include <algorithm>

namespace gw {

namespace {
constexpr size_t kChunk = 16 * 1024;
}

void MessagePieces::add(const char* data, size_t size) {
    if (!_ranges.empty() && _ranges.back().data + _ranges.back().size == data) {
        _ranges.back().size += size;
    } else {
        _ranges.push_back({data, size});
    }
}

int MessagePieces::put(const char* data, size_t size) {
    if (size == 0) return 0;
    // A new chunk is reserved at 16 KiB or at size when larger, so append never reallocates and at
    // stays valid; e.g. puts of 10 and 20 bytes into a fresh chunk become one 30-byte range.
    if (_chunks.empty() || _chunks.back().capacity() - _chunks.back().size() < size) {
        _chunks.emplace_back();
        _chunks.back().reserve(std::max(kChunk, size));
    }
    std::string& chunk = _chunks.back();
    const char* at = chunk.data() + chunk.size();
    chunk.append(data, size);
    _copied += size;
    add(at, size);
    return 0;
}

int MessagePieces::putLasting(const char* data, size_t size) {
    if (size > 0) add(data, size);
    return 0;
}

}  // namespace gw
