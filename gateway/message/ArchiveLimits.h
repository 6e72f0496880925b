#pragma once
// How far the gateway looks into an archive attached to a message: [gateway]
// archive_depth_limit, archive_member_limit, archive_size_limit and archive_ratio_limit. They
// bound what one part can cost however it was built (an archive bomb of a few kilobytes that
// expands to terabytes, a zip of a million empty files, archives nested a hundred deep): the
// inspector counts as it reads and stops at the first limit, and the part is then
// "unscannable" with that limit in its reason, which rules can test like any other fact.
//
// The defaults sit above real mail (attachments of a few hundred files and a few tens of
// megabytes) and in the range the mail scanners administrators compare us with ship.
#include <cstddef>
#include <cstdint>
#include <string>

#include "GatewaySettings.h"

namespace gw {

struct ArchiveLimits {
    // Archives opened inside one another: the part itself is 1, a zip inside it 2.
    std::size_t depth = 8;
    // Entries read, at every depth, folders included.
    std::size_t members = 3000;
    // Bytes expanded, at every depth: an archive inside another counts once as a member of the
    // outer one and again through its own members. Also the most a nested archive held in
    // memory while it is read can cost.
    std::uint64_t bytes = 100ull * 1024 * 1024;
    // Bytes expanded per byte of the part, checked once more than ratioFloor bytes are expanded:
    // a small file of spaces in a small zip is harmless whatever its ratio.
    std::uint64_t ratio = 100;
    std::uint64_t ratioFloor = 1024 * 1024;  // not a setting
    // Bytes kept from the start of each member for the caller to detect its type.
    std::size_t headBytes = 8192;  // not a setting
};

// Reads the four [gateway] keys; an absent key keeps its built-in value. False with a
// one-line reason for a value that is not a whole number from 1 up.
bool readArchiveLimits(GatewaySettings& settings, ArchiveLimits& out, std::string& error);

}  // namespace gw
