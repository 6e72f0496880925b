// Writer leases (see WriterLease.h). A lease is a file locked with flock: the lock is tied to the
// open file description, so it lasts exactly as long as the process (and any child that inherited
// the descriptor) and vanishes with it, kill -9 included. A lock on a file that was removed meanwhile
// proves nothing, so both sides compare the locked descriptor with what the name points at.
#include "WriterLease.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "SpoolFiles.h"

namespace gw {
namespace {

constexpr size_t kWriterIdLength = 16;

std::string leaseDir(const std::string& spoolDir) { return spoolDir + "/writers"; }

// The leases this process holds, by path: one locked descriptor per spool however many
// WriterLease objects share it.
struct HeldLease {
    int fd = -1;
    unsigned users = 0;
};
std::mutex g_leaseMutex;
std::map<std::string, HeldLease> g_leases;  // guarded by g_leaseMutex
std::atomic<unsigned> g_leaseCount{0};
std::atomic<long> g_stagedFiles{0};

int flockRetrying(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// The locked descriptor still names the file at `path` (a recoverer may have removed the lease
// between our open and our lock).
bool stillNamed(int fd, const std::string& path) {
    struct stat byFd, byName;
    return ::fstat(fd, &byFd) == 0 && ::stat(path.c_str(), &byName) == 0 && byFd.st_dev == byName.st_dev &&
           byFd.st_ino == byName.st_ino;
}

}  // namespace

const std::string& processWriterId() {
    static const std::string id = [] {
        unsigned char bytes[kWriterIdLength / 2];
        if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
            // No entropy source: the pid and the clock still tell concurrent processes apart.
            std::seed_seq seed{static_cast<unsigned>(::getpid()), static_cast<unsigned>(::time(nullptr)),
                               static_cast<unsigned>(::clock())};
            std::mt19937 gen(seed);
            for (auto& b : bytes) b = static_cast<unsigned char>(gen());
        }
        static const char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned char b : bytes) {
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        }
        return out;
    }();
    return id;
}

bool isWriterId(const std::string& text) {
    return text.size() == kWriterIdLength && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string leasedWriterId() { return g_leaseCount.load() > 0 ? processWriterId() : std::string(); }

void noteStagedFiles(long delta) { g_stagedFiles.fetch_add(delta); }

Status WriterLease::take(const std::string& spoolDir, FileEnv& env) {
    if (held()) return Status();
    std::string dir = leaseDir(spoolDir);
    if (Status s = makeDirectories(dir, env); !s.ok()) {
        return s.withText("cannot create '" + dir + "': " + std::strerror(s.error()));
    }
    std::string path = dir + "/" + processWriterId();
    std::lock_guard<std::mutex> lock(g_leaseMutex);
    HeldLease& lease = g_leases[path];
    if (lease.fd < 0) {
        for (;;) {
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
            if (fd < 0) {
                const int e = errno;
                g_leases.erase(path);
                return Status::temporaryFailure("cannot open writer lease '" + path + "': " + std::strerror(e), e,
                                                "open");
            }
            // Blocks only while a recoverer looks at a lease of this name that a writer with our
            // id left (ids are random, so in practice never); it then removes it and we retry.
            if (int rc = flockRetrying(fd, LOCK_EX)) {
                ::close(fd);
                g_leases.erase(path);
                return Status::temporaryFailure("cannot lock writer lease '" + path + "': " + std::strerror(rc), rc,
                                                "flock");
            }
            if (stillNamed(fd, path)) {
                lease.fd = fd;
                break;
            }
            ::close(fd);
        }
        // Not synced: after a machine crash no writer is left, and the first start then has the
        // spool to itself and judges every staged file.
        g_leaseCount.fetch_add(1);
    }
    ++lease.users;
    _path = path;
    return Status();
}

void WriterLease::release() {
    if (!held()) return;
    std::lock_guard<std::mutex> lock(g_leaseMutex);
    auto it = g_leases.find(_path);
    if (it != g_leases.end() && --it->second.users == 0) {
        // With a staged file left (a committed rename that failed), the lease stays for the
        // recoverer that will place it.
        if (g_stagedFiles.load() == 0) ::unlink(_path.c_str());
        ::close(it->second.fd);
        g_leases.erase(it);
        g_leaseCount.fetch_sub(1);
    }
    _path.clear();
}

DeadWriters::DeadWriters(const std::string& spoolDir) : _dir(leaseDir(spoolDir)) {
    DIR* d = ::opendir(_dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (isWriterId(name) && name != processWriterId()) names.push_back(name);
    }
    ::closedir(d);
    for (const auto& id : names) {
        std::string path = _dir + "/" + id;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !stillNamed(fd, path)) {
            ::close(fd);  // a live writer, or a lease another recoverer just finished
            continue;
        }
        _locked[id] = fd;
    }
}

DeadWriters::~DeadWriters() {
    for (const auto& l : _locked) ::close(l.second);
}

std::vector<std::string> DeadWriters::ids() const {
    std::vector<std::string> out;
    for (const auto& l : _locked) out.push_back(l.first);
    return out;
}

void DeadWriters::retire(const std::string& id) {
    auto it = _locked.find(id);
    if (it == _locked.end()) return;
    // Removed while still locked: a recoverer that opened it meanwhile finds the name gone.
    ::unlink((_dir + "/" + id).c_str());
    ::close(it->second);
    _locked.erase(it);
}

}  // namespace gw
