// Start-up sweep of the spool. It only removes files that no finished message refers to and only
// renames files that the done log says were committed, so running it twice, or on a clean spool,
// changes nothing.
#include "SpoolRecovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "DoneLog.h"
#include "SpoolFiles.h"
#include "QueueStore.h"

namespace gw {
namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "<name>.tmp<digits>": an atomic write that never reached its rename.
bool isAtomicTemporary(const std::string& name) {
    // "a.eml.tmp123" is one; "a.eml.tmp" is not, because nothing follows ".tmp".
    size_t pos = name.rfind(".tmp");
    if (pos == std::string::npos || pos + 4 == name.size()) return false;
    return name.find_first_not_of("0123456789", pos + 4) == std::string::npos;
}

// lstat counts a symlink, even a dangling one, which collect never lists.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// depth 3 lists regular files in dir and up to two subdirectory levels below it, matching the
// quarantine fan-out dir/A/B/AB123.DF; unreadable directories are skipped and symlinks are neither
// followed nor listed.
void collect(const std::string& dir, int depth, std::vector<std::string>& files) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth > 1) collect(path, depth - 1, files);
        } else if (S_ISREG(st.st_mode)) {
            files.push_back(path);
        }
    }
    ::closedir(d);
}

}  // namespace

// Closing the descriptor releases the flock.
SpoolLock::~SpoolLock() {
    if (_fd >= 0) ::close(_fd);
}

// Creates the spool, then tries a non-blocking exclusive lock; when another process holds it, sole
// is false and the call blocks for a shared lock, retrying on EINTR.
bool SpoolLock::acquire(const std::string& spoolDir, bool& sole, std::string& error) {
    if (int rc = makeDirectories(spoolDir)) {
        error = "cannot create spool directory '" + spoolDir + "': " + std::strerror(rc);
        return false;
    }
    std::string path = spoolDir + "/.lock";
    _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (_fd < 0) {
        error = "cannot open spool lock '" + path + "': " + std::strerror(errno);
        return false;
    }
    sole = ::flock(_fd, LOCK_EX | LOCK_NB) == 0;
    if (!sole) {
        while (::flock(_fd, LOCK_SH) != 0) {
            if (errno != EINTR) {
                error = "cannot lock '" + path + "': " + std::strerror(errno);
                return false;
            }
        }
    }
    return true;
}

// flock converts the held exclusive lock to shared in place, so other processes can then take
// their shared locks.
void SpoolLock::share() {
    if (_fd >= 0) ::flock(_fd, LOCK_SH);
}

RecoveryReport recoverSpool(const std::vector<std::string>& queueDirs, const std::string& doneLogPath) {
    RecoveryReport report;
    std::vector<std::string> files;
    for (const auto& dir : queueDirs) {
        if (!dir.empty()) collect(dir, 3, files);
    }
    std::set<std::string> present(files.begin(), files.end());

    // The done log is read only when a staged ".tmp" or claimed file exists, so a clean spool
    // needs no log.
    bool anyStaged = false;
    for (const auto& f : files) anyStaged = anyStaged || endsWith(f, ".tmp") || endsWith(f, kClaimedSuffix);
    DoneLog done;
    if (anyStaged && !doneLogPath.empty()) {
        std::string error;
        if (!DoneLog::load(doneLogPath, done, error)) {
            // Without the log nothing can be told committed: leave every staged file alone.
            report.errors.push_back(error);
            return report;
        }
    }
    std::set<std::string> dirs;
    for (const auto& f : files) {
        // A staged file is renamed to its final name only when the log reports that name
        // committed, and removed otherwise; a failed rename leaves it for the next start.
        if (endsWith(f, ".tmp")) {
            std::string final = f.substr(0, f.size() - 4);
            if (done.committed(final)) {
                if (int rc = renameFile(f, final)) {
                    report.errors.push_back("cannot rename '" + f + "': " + std::strerror(rc));
                    continue;
                }
                present.insert(final);
                ++report.renamed;
            } else {
                ::unlink(f.c_str());
                ++report.removedStaged;
            }
            present.erase(f);
            dirs.insert(parentOf(f));
        } else if (endsWith(f, kClaimedSuffix)) {
            // A claim the log reports removed is deleted; otherwise it is renamed back to its own
            // name so the file is queued again.
            std::string own = f.substr(0, f.size() - std::strlen(kClaimedSuffix));
            if (done.removed(f)) {
                ::unlink(f.c_str());
                ++report.removedClaimed;
            } else if (int rc = renameFile(f, own)) {
                report.errors.push_back("cannot put back '" + f + "': " + std::strerror(rc));
                continue;
            } else {
                present.insert(own);
                ++report.restoredClaims;
            }
            present.erase(f);
            dirs.insert(parentOf(f));
        } else if (isAtomicTemporary(f)) {
            ::unlink(f.c_str());
            present.erase(f);
            ++report.removedTemporary;
        }
    }
    // Runs after the renames, so a final name restored above is also checked against the log.
    for (const auto& f : files) {
        // The rest of what a committed queue operation took away (its sidecar).
        if (present.count(f) && done.removed(f)) {
            ::unlink(f.c_str());
            present.erase(f);
            ++report.removedClaimed;
            dirs.insert(parentOf(f));
        }
    }
    // A sidecar is removed only when neither a .eml nor a .DF of the same base exists, looked up
    // in the set and on disk.
    for (const auto& f : files) {
        if (!endsWith(f, ".json") || !present.count(f)) continue;
        std::string base = f.substr(0, f.size() - 5);
        if (present.count(base + ".eml") || present.count(base + ".DF") || exists(base + ".eml") ||
            exists(base + ".DF")) {
            continue;
        }
        ::unlink(f.c_str());
        ++report.removedOrphans;
        dirs.insert(parentOf(f));
    }
    // One sync per touched directory, after every pass, makes the renames and removals survive a
    // crash.
    for (const auto& d : dirs) syncDirectory(d);
    return report;
}

}  // namespace gw
