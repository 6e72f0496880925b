#pragma once
// An open directory, and the walk that reaches a queue folder one component at a time without
// following a symbolic link (openat with O_NOFOLLOW | O_DIRECTORY). A queue command that names
// files by path would follow a link that someone put in place of "quarantine/e/e" and read,
// deliver or remove what lies outside the queue; a walk that refuses the link cannot.
//
// Ownership: a DirHandle owns its descriptor and closes it when destroyed; it moves, never
// copies. One thread uses a handle at a time (list() reads through a duplicate that shares the
// directory's read position). The root a walk starts from is opened following links: an
// administrator may well put a queue on another disk through one.
//
// What it does not close: a folder swapped for a link between the walk and a later call that
// names the file by path (a claim's rename, a commit's unlink). That needs write access to the
// queue itself; the walk stops the link that is already there.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gw {

class DirHandle {
public:
    DirHandle() = default;
    ~DirHandle();
    DirHandle(DirHandle&& other) noexcept;
    DirHandle& operator=(DirHandle&& other) noexcept;
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;

    // The walk's starting folder. 0 or an errno value.
    static int openRoot(const std::string& path, DirHandle& out);
    // `root`, then each of `below` in turn, none of them followed when it is a link. 0, or an
    // errno value: ELOOP for a link, ENOTDIR for something that is not a directory. `failedAt`
    // (when given) receives the path of the component that was refused.
    static int openBelow(const std::string& root, const std::vector<std::string>& below, DirHandle& out,
                         std::string* failedAt = nullptr);
    // One directory inside this one, not followed when it is a link. 0 or an errno value.
    int openChild(const std::string& name, DirHandle& out) const;

    bool valid() const { return _fd >= 0; }
    int fd() const { return _fd; }

    // The names inside (not "." and ".."), sorted. 0 or an errno value.
    int list(std::vector<std::string>& names) const;
    // lstat of one name inside. 0 or an errno value.
    int statAt(const std::string& name, struct stat& st) const;
    // The first `limit` bytes of a regular file inside, not followed when it is a link (ELOOP), and
    // refused (EINVAL) when it is not a regular file. 0 or an errno value.
    int readFile(const std::string& name, std::string& out, size_t limit = SIZE_MAX) const;

private:
    explicit DirHandle(int fd) : _fd(fd) {}
    int _fd = -1;
};

// What a walk's errno means to a person: a link and a file out of place are named as such.
std::string walkFailureText(int error);

}  // namespace gw
