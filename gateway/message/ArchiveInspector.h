#pragma once
// The members of an archive attached to a message, through libarchive: zip, 7z, rar, tar, and
// gzip, bzip2 or xz streams (a compressed tar is one archive, a compressed file one member),
// with the archives inside it opened in turn. Each member gives its path, name, size, first
// bytes (for the caller's type detection) and whether it is encrypted, which is what rules on
// attachment names, types and sizes need to see through an archive.
//
// Everything is read from memory and counted as it is read, against ArchiveLimits: a member is
// expanded a block at a time and never as a whole to learn its size, so a bomb costs at most
// the limits. The first limit reached stops the reading; a damaged archive stops it with
// libarchive's reason. Either way the part is unscannable, and the members read until then are
// still listed. An encrypted member is listed, unread; an archive whose member list is itself
// encrypted is encrypted and unscannable. Nothing here throws, logs or keeps state: one call may
// run on any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ArchiveLimits.h"
#include "MessageLimits.h"
#include "Status.h"

namespace gw {

struct ArchiveMember {
    // The part's name, then each archive's own path down to this member:
    // "outer.zip/inner.zip/src/a.js". A gzip, bzip2 or xz stream of one file gives its member
    // the stream's name without that extension ("report.csv.gz/report.csv").
    std::string path;
    std::string name;  // the last element of the member's own path ("a.js")
    // Bytes the member expands to when read whole; otherwise the size its header declares,
    // or the bytes read before reading stopped.
    std::uint64_t size = 0;
    bool readWhole = false;
    std::string head;  // the first ArchiveLimits::headBytes bytes, fewer when it is shorter or unread
    bool encrypted = false;
    bool archive = false;  // an archive itself: its members follow it in the list
    unsigned depth = 1;    // 1 for a member of the part itself
};

struct ArchiveListing {
    std::vector<ArchiveMember> members;  // in reading order, an archive before its members
    // The archive, or any archive or member inside it, is encrypted.
    bool encrypted = false;
    // The limit that stopped the reading ("archive_size_limit"), when one did.
    LimitBreach breach;
    // Why reading failed when the archive is damaged or cannot be read ("damaged archive
    // 'x.zip': Truncated ZIP file data"); permanent, as the same bytes fail the same way.
    Status status;
    // Bytes expanded in all, every depth counted (see ArchiveLimits::bytes).
    std::uint64_t expandedBytes = 0;

    // Not every member could be read: a limit, damage, or an encrypted member list.
    bool unscannable() const { return bool(breach) || !status.ok(); }
    // "over archive_size_limit: more than 104857600 bytes expanded", or the failure's text.
    std::string reason() const { return breach ? breach.reason() : status.text(); }
};

// Whether `head`, the first bytes of some content, starts one of the archives read here. Plain
// tar is told by its "ustar" mark at offset 257, so give at least 262 bytes where there are.
bool looksLikeArchive(std::string_view head);

// Lists the archive `bytes`, which the part `name` holds (decoded). Bytes that are no archive
// of a kind read here give a permanent failure.
ArchiveListing inspectArchive(std::string_view bytes, const std::string& name, const ArchiveLimits& limits);

// Reads the archive as inspectArchive does, within the same limits, handing each file read whole
// (not an archive, not encrypted) to `wanted`, one at a time; the path of the first it wants
// ("x.zip/inner.zip/eicar.com"), or empty when it wants none or reading stopped first. For
// naming the member of an archive whose whole a scanner objected to.
using MemberVisitor = std::function<bool(std::string_view content)>;
std::string findArchiveMember(std::string_view bytes, const std::string& name, const ArchiveLimits& limits,
                              const MemberVisitor& wanted);

}  // namespace gw
