// Directory descriptors and the no-follow walk. Nothing here changes the disk: it opens, lists,
// stats and reads. Every descriptor is opened close-on-exec, and a file is opened non-blocking so
// that a FIFO someone left in a queue cannot stall a command (it is then refused as not regular).
#include "DirHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "UniqueFd.h"

namespace gw {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

DirHandle::~DirHandle() {
    if (_fd >= 0) ::close(_fd);
}

DirHandle::DirHandle(DirHandle&& other) noexcept : _fd(other._fd) { other._fd = -1; }

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
    if (this != &other) {
        if (_fd >= 0) ::close(_fd);
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

int DirHandle::openRoot(const std::string& path, DirHandle& out) {
    int fd = ::open(path.c_str(), kDirFlags);
    if (fd < 0) return errno;
    out = DirHandle(fd);
    return 0;
}

int DirHandle::openChild(const std::string& name, DirHandle& out) const {
    // A name with a slash would walk more than one step at once, and ".." out of the queue.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return EINVAL;
    int fd = ::openat(_fd, name.c_str(), kDirFlags | O_NOFOLLOW);
    if (fd < 0) {
        // Linux answers ENOTDIR for a link to a directory under O_DIRECTORY | O_NOFOLLOW on some
        // filesystems: tell a link apart so that it is reported as one.
        int error = errno;
        struct stat st;
        if (error == ENOTDIR && ::fstatat(_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            error = ELOOP;
        }
        return error;
    }
    out = DirHandle(fd);
    return 0;
}

int DirHandle::openBelow(const std::string& root, const std::vector<std::string>& below, DirHandle& out,
                         std::string* failedAt) {
    DirHandle here;
    std::string path = root;
    if (int rc = openRoot(root, here)) {
        if (failedAt != nullptr) *failedAt = path;
        return rc;
    }
    for (const auto& name : below) {
        path += "/" + name;
        DirHandle next;
        if (int rc = here.openChild(name, next)) {
            if (failedAt != nullptr) *failedAt = path;
            return rc;
        }
        here = std::move(next);
    }
    out = std::move(here);
    return 0;
}

int DirHandle::list(std::vector<std::string>& names) const {
    // fdopendir takes the descriptor it is given: hand it a duplicate and keep ours.
    int copy = ::fcntl(_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    std::unique_ptr<DIR, DirCloser> d(::fdopendir(copy));
    if (!d) {
        int error = errno;
        ::close(copy);
        return error;
    }
    ::rewinddir(d.get());
    names.clear();
    errno = 0;
    while (struct dirent* e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    if (errno != 0) return errno;
    std::sort(names.begin(), names.end());
    return 0;
}

int DirHandle::statAt(const std::string& name, struct stat& st) const {
    return ::fstatat(_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int DirHandle::readFile(const std::string& name, std::string& out, size_t limit) const {
    if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
    UniqueFd file(::openat(_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return errno;
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    out.clear();
    char buffer[65536];
    while (out.size() < limit) {
        size_t want = std::min(sizeof buffer, limit - out.size());
        ssize_t n = ::read(file.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

std::string walkFailureText(int error) {
    switch (error) {
        case ELOOP: return "a symbolic link, not followed inside a queue";
        case ENOTDIR: return "not a directory";
        case EINVAL: return "not a regular file";
        default: return std::strerror(error);
    }
}

}  // namespace gw
