// Reading an archive level by level with one libarchive reader per level, each over memory: the
// part's bytes for the first, a member held in memory for an archive inside it. Every block a
// member expands to is counted before the next is asked for, and no read asks for more than the
// size limit leaves, so the bytes expanded never pass the limit by more than one. A nested
// archive is held whole while it is read (libarchive reads zip and 7z by seeking); its bytes
// are counted as expanded, so what is held at once stays within the size limit too.
#include "ArchiveInspector.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <exception>
#include <new>

namespace gw {
namespace {

// Frees a reader, closing it first; readers are created and freed on the same thread.
struct ReaderFree {
    void operator()(struct archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<struct archive, ReaderFree>;

// The most one read asks libarchive to expand.
constexpr std::size_t kBlock = 64 * 1024;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A gzip, bzip2 or xz stream: it holds a tar, or one file that libarchive reads as "raw".
bool isCompressedStream(std::string_view head) {
    if (startsWith(head, std::string_view("\x1F\x8B", 2))) return true;
    if (startsWith(head, std::string_view("\xFD" "7zXZ\x00", 6))) return true;
    return startsWith(head, "BZh") && head.size() > 3 && head[3] >= '1' && head[3] <= '9';
}

std::string lastElement(std::string path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The name of the one file of a compressed stream: its own name less the compression's
// extension, as gunzip would name it.
std::string rawMemberName(const std::string& streamPath) {
    std::string name = lastElement(streamPath);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* ext : {".gz", ".gzip", ".bz2", ".xz", ".z"}) {
        std::string_view e(ext);
        if (lower.size() > e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) {
            return name.substr(0, name.size() - e.size());
        }
    }
    if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".tgz") == 0) return name.substr(0, name.size() - 4) + ".tar";
    return name.empty() ? std::string("data") : name;
}

// libarchive tells an encrypted member list, or a member it cannot decrypt, by a failure whose
// text names it; not every format also sets archive_read_has_encrypted_entries, which may only
// be asked once a format was found (`opened`): before that it crashes.
bool failedForEncryption(struct archive* reader, bool opened) {
    if (opened && archive_read_has_encrypted_entries(reader) > 0) return true;
    const char* text = archive_error_string(reader);
    std::string_view t = text ? text : "";
    return t.find("ncrypt") != std::string_view::npos || t.find("assphrase") != std::string_view::npos;
}

class Walk {
public:
    Walk(const ArchiveLimits& limits, std::uint64_t compressed, ArchiveListing& out, const MemberVisitor* visit = nullptr)
        : _limits(limits),
          _compressed(std::max<std::uint64_t>(compressed, 1)),
          _out(out),
          _block(kBlock, '\0'),
          _visit(visit) {}

    // Lists the archive `bytes` at `depth` (1: the part), its members' paths under `path`.
    // False once reading must stop; the listing says why.
    bool readLevel(std::string_view bytes, const std::string& path, unsigned depth, bool rawOnly = false);

private:
    bool readMember(struct archive* reader, const std::string& path, ArchiveMember& member, std::string& content);
    bool breaks(std::uint64_t expanded);
    bool failed(struct archive* reader, const std::string& path, bool opened = true);

    const ArchiveLimits& _limits;
    const std::uint64_t _compressed;  // the part's size, for the ratio
    ArchiveListing& _out;
    std::size_t _entries = 0;
    std::string _block;  // one read's bytes, reused by every level
    // Given: each file read whole is handed to it, and reading stops at the first it wants.
    const MemberVisitor* _visit;

public:
    std::string wanted;  // the path of the member the visitor wanted
};

// True when `expanded` bytes in all would break the size or the ratio limit; names it.
bool Walk::breaks(std::uint64_t expanded) {
    if (expanded > _limits.bytes) {
        _out.breach = {"archive_size_limit", "more than " + std::to_string(_limits.bytes) + " bytes expanded"};
        return true;
    }
    // expanded > ratio * compressed, without the product (which may not fit).
    if (expanded > _limits.ratioFloor && expanded > 0 && (expanded - 1) / _compressed >= _limits.ratio) {
        _out.breach = {"archive_ratio_limit", "expanded more than " + std::to_string(_limits.ratio) + " times its " +
                                                  std::to_string(_compressed) + " bytes"};
        return true;
    }
    return false;
}

bool Walk::failed(struct archive* reader, const std::string& path, bool opened) {
    const char* text = archive_error_string(reader);
    std::string reason = text && *text ? text : "unknown error";
    if (failedForEncryption(reader, opened)) {
        _out.encrypted = true;
        _out.status = Status::permanentFailure("encrypted archive '" + path + "': " + reason);
    } else {
        _out.status = Status::permanentFailure("unreadable archive '" + path + "': " + reason);
    }
    return false;
}

// Expands one member of the archive at `path` a block at a time into `member` (size, head);
// keeps its whole content in
// `content` only when its first bytes make it an archive to open next. False once reading
// must stop (a limit, damage).
bool Walk::readMember(struct archive* reader, const std::string& path, ArchiveMember& member, std::string& content) {
    bool decided = false;
    auto decide = [&]() {
        decided = true;
        member.archive = looksLikeArchive(member.head);
        if (!member.archive && _visit == nullptr) {
            std::string().swap(content);
            return true;
        }
        if (member.depth + 1 > _limits.depth) {
            _out.breach = {"archive_depth_limit", "archives nested more than " + std::to_string(_limits.depth) + " deep"};
            return false;
        }
        return true;
    };
    for (;;) {
        std::uint64_t room = _limits.bytes - _out.expandedBytes;  // never below 0: see breaks()
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, room + 1));
        la_ssize_t n = archive_read_data(reader, &_block[0], want);
        if (n < 0) {
            if (failedForEncryption(reader, true)) {
                member.encrypted = true;
                _out.encrypted = true;
                return true;
            }
            return failed(reader, path);
        }
        if (n == 0) break;
        std::size_t got = static_cast<std::size_t>(n);
        _out.expandedBytes += got;
        member.size += got;
        if (member.head.size() < _limits.headBytes) {
            member.head.append(_block, 0, std::min(got, _limits.headBytes - member.head.size()));
        }
        if (!decided || member.archive || _visit != nullptr) content.append(_block, 0, got);
        if (!decided && member.head.size() >= _limits.headBytes && !decide()) return false;
        if (breaks(_out.expandedBytes)) return false;
    }
    member.readWhole = true;
    return decided || decide();
}

bool Walk::readLevel(std::string_view bytes, const std::string& path, unsigned depth, bool rawOnly) {
    Reader owned(archive_read_new());
    if (!owned) throw std::bad_alloc();
    struct archive* reader = owned.get();
    archive_read_support_filter_gzip(reader);
    archive_read_support_filter_bzip2(reader);
    archive_read_support_filter_xz(reader);
    if (!rawOnly) {
        archive_read_support_format_zip(reader);
        archive_read_support_format_7zip(reader);
        archive_read_support_format_rar(reader);
        archive_read_support_format_rar5(reader);
        archive_read_support_format_tar(reader);
    }
    // "raw" takes anything no other format claims, so it is only offered for a compressed
    // stream, where one file is what the stream holds.
    const bool compressed = isCompressedStream(bytes.substr(0, 8));
    if (compressed) archive_read_support_format_raw(reader);
    if (archive_read_open_memory(reader, bytes.data(), bytes.size()) != ARCHIVE_OK) return failed(reader, path, false);

    std::size_t entriesHere = 0;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader, &entry);
        if (rc == ARCHIVE_EOF) {
            // A stream that starts with a zero block reads as an empty tar, whatever follows
            // (a bomb of zeros, a program behind padding): gunzip would still give a file, so
            // it is read as that file.
            if (compressed && !rawOnly && entriesHere == 0) return readLevel(bytes, path, depth, true);
            return true;
        }
        // A warning (a name in a charset that did not convert) reads on.
        if ((rc != ARCHIVE_OK && rc != ARCHIVE_WARN) || !entry) return failed(reader, path);
        ++entriesHere;
        if (++_entries > _limits.members) {
            _out.breach = {"archive_member_limit", "more than " + std::to_string(_limits.members) + " archive members"};
            return false;
        }
        if (archive_entry_filetype(entry) == AE_IFDIR) continue;

        ArchiveMember member;
        std::string inner;
        if (archive_format(reader) == ARCHIVE_FORMAT_RAW) {
            inner = rawMemberName(path);
        } else if (const char* utf8 = archive_entry_pathname_utf8(entry)) {
            inner = utf8;
        } else if (const char* raw = archive_entry_pathname(entry)) {
            inner = raw;
        }
        member.path = path.empty() ? inner : path + "/" + inner;
        member.name = lastElement(inner);
        member.depth = depth;
        member.encrypted = archive_entry_is_encrypted(entry) != 0;
        std::uint64_t declared =
            archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;

        if (member.encrypted) {
            // Its content cannot be read without the password: listed with the size it declares.
            _out.encrypted = true;
            member.size = declared;
            _out.members.push_back(std::move(member));
            continue;
        }
        // A size declared past the limits stops here, before any of it is expanded; a size
        // that lies smaller is caught block by block.
        if (declared > 0 && breaks(_out.expandedBytes + declared)) {
            member.size = declared;
            _out.members.push_back(std::move(member));
            return false;
        }
        std::string content;
        bool more = readMember(reader, path, member, content);
        bool open = more && member.archive && !member.encrypted;
        std::string memberPath = member.path;
        const bool file = more && !member.archive && !member.encrypted && member.readWhole;
        _out.members.push_back(std::move(member));
        if (!more) return false;
        if (file && _visit != nullptr && (*_visit)(content)) {
            wanted = memberPath;
            return false;
        }
        if (open && !readLevel(content, memberPath, depth + 1)) return false;
    }
}

}  // namespace

bool looksLikeArchive(std::string_view head) {
    static const std::string_view kMarks[] = {
        {"PK\x03\x04", 4}, {"PK\x05\x06", 4}, {"PK\x07\x08", 4},  // zip: a member, an empty zip, a split one
        {"7z\xBC\xAF\x27\x1C", 6},                                // 7z
        {"Rar!\x1A\x07", 6},                                      // rar 4 and 5
    };
    for (std::string_view mark : kMarks) {
        if (startsWith(head, mark)) return true;
    }
    if (isCompressedStream(head)) return true;
    return head.size() >= 262 && head.substr(257, 5) == "ustar";
}

ArchiveListing inspectArchive(std::string_view bytes, const std::string& name, const ArchiveLimits& limits) {
    ArchiveListing out;
    try {
        Walk walk(limits, bytes.size(), out);
        walk.readLevel(bytes, name, 1);
    } catch (const std::exception& e) {
        // Memory ran out: another try, with other messages done, may pass.
        out.status = Status::temporaryFailure("cannot inspect archive '" + name + "': " + e.what());
    }
    return out;
}

std::string findArchiveMember(std::string_view bytes, const std::string& name, const ArchiveLimits& limits,
                              const MemberVisitor& wanted) {
    ArchiveListing out;
    try {
        Walk walk(limits, bytes.size(), out, &wanted);
        walk.readLevel(bytes, name, 1);
        return walk.wanted;
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace gw
