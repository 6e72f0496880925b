// The archive reader on whatever an attachment holds: a zip, 7z, rar, tar or compressed stream,
// well formed or not. Beside not crashing, what it lists must keep within the limits it was
// given, and a listing that says it read everything must not have passed one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ArchiveInspector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    gw::ArchiveLimits limits;
    limits.depth = 3;
    limits.members = 50;
    limits.bytes = 1 << 20;
    limits.ratio = 100;
    limits.ratioFloor = 64 * 1024;
    gw::looksLikeArchive(bytes);
    gw::ArchiveListing listing = gw::inspectArchive(bytes, "fuzz.zip", limits);
    if (listing.members.size() > limits.members) std::abort();
    if (!listing.unscannable() && listing.expandedBytes > limits.bytes) std::abort();
    for (const gw::ArchiveMember& m : listing.members) {
        if (m.depth < 1 || m.depth > limits.depth) std::abort();
        if (m.head.size() > limits.headBytes) std::abort();
        if (m.path.compare(0, 9, "fuzz.zip/") != 0) std::abort();
    }
    if (listing.unscannable() && listing.reason().empty()) std::abort();
    return 0;
}
