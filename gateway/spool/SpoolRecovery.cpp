// Start-up sweep of the spool, and the finishing of gone writers' files while the spool is shared.
// Both only remove files that no finished message refers to and only rename files that the done
// log says were committed, so running them twice, or on a clean spool, changes nothing; a crash
// part-way leaves files the next pass judges the same way.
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
#include "QueueStore.h"
#include "SpoolConfig.h"
#include "SpoolFiles.h"
#include "SpoolTransaction.h"

namespace gw {
namespace {

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "<name>.tmp<digits>": an atomic write that never reached its rename.
bool isAtomicTemporary(const std::string& name) {
    size_t pos = name.rfind(".tmp");
    if (pos == std::string::npos || pos + 4 == name.size()) return false;
    return name.find_first_not_of("0123456789", pos + 4) == std::string::npos;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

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

// A staged file's fate: placed under its final name when the done log committed it, else
// removed. False with the reason in the report when the rename fails.
bool finishStaged(const std::string& staged, const std::string& final, const DoneLog& done, RecoveryReport& report,
                  FileEnv& env) {
    if (done.committed(final)) {
        if (Status s = renameFile(staged, final, env); !s.ok()) {
            report.errors.push_back("cannot rename '" + staged + "': " + std::strerror(s.error()));
            return false;
        }
        ++report.renamed;
    } else {
        ::unlink(staged.c_str());
        ++report.removedStaged;
    }
    return true;
}

}  // namespace

RecoveryReport& RecoveryReport::operator+=(const RecoveryReport& other) {
    renamed += other.renamed;
    removedStaged += other.removedStaged;
    removedTemporary += other.removedTemporary;
    removedOrphans += other.removedOrphans;
    restoredClaims += other.restoredClaims;
    removedClaimed += other.removedClaimed;
    writersGone += other.writersGone;
    errors.insert(errors.end(), other.errors.begin(), other.errors.end());
    return *this;
}

bool RecoveryReport::changedAnything() const {
    return renamed + removedStaged + removedTemporary + removedOrphans + restoredClaims + removedClaimed +
               writersGone >
           0;
}

SpoolLock::~SpoolLock() {
    if (_fd >= 0) ::close(_fd);
}

Status SpoolLock::acquire(const std::string& spoolDir, bool& sole, FileEnv& env) {
    if (Status s = makeDirectories(spoolDir, env); !s.ok()) {
        return s.withText("cannot create spool directory '" + spoolDir + "': " + std::strerror(s.error()));
    }
    std::string path = spoolDir + "/.lock";
    _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (_fd < 0) {
        const int e = errno;
        return Status::temporaryFailure("cannot open spool lock '" + path + "': " + std::strerror(e), e, "open");
    }
    sole = ::flock(_fd, LOCK_EX | LOCK_NB) == 0;
    if (!sole) {
        while (::flock(_fd, LOCK_SH) != 0) {
            if (errno != EINTR) {
                const int e = errno;
                return Status::temporaryFailure("cannot lock '" + path + "': " + std::strerror(e), e, "flock");
            }
        }
    }
    return _lease.take(spoolDir, env);
}

void SpoolLock::share() {
    if (_fd >= 0) ::flock(_fd, LOCK_SH);
}

RecoveryReport recoverSpool(const std::vector<std::string>& queueDirs, const std::string& doneLogPath, FileEnv& env) {
    RecoveryReport report;
    std::vector<std::string> files;
    for (const auto& dir : queueDirs) {
        if (!dir.empty()) collect(dir, 3, files);
    }
    std::set<std::string> present(files.begin(), files.end());

    bool anyStaged = false;
    std::string final, writer;
    for (const auto& f : files) anyStaged = anyStaged || endsWith(f, ".tmp") || endsWith(f, kClaimedSuffix);
    DoneLog done;
    if (anyStaged && !doneLogPath.empty()) {
        if (Status s = DoneLog::load(doneLogPath, done); !s.ok()) {
            // Without the log nothing can be told committed: leave every staged file alone.
            report.errors.push_back(s.text());
            return report;
        }
    }
    std::set<std::string> dirs;
    for (const auto& f : files) {
        if (parseStagedName(f, final, writer)) {
            // Every writer is gone while this runs, so the id a staged name carries does not matter.
            if (!finishStaged(f, final, done, report, env)) continue;
            if (done.committed(final)) present.insert(final);
            present.erase(f);
            dirs.insert(parentOf(f));
        } else if (std::string own; parseClaimedName(f, own, writer)) {
            if (done.removed(f)) {
                ::unlink(f.c_str());
                ++report.removedClaimed;
            } else if (Status s = renameFile(f, own, env); !s.ok()) {
                report.errors.push_back("cannot put back '" + f + "': " + std::strerror(s.error()));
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
    for (const auto& f : files) {
        // The rest of what a committed queue operation took away (its sidecar).
        if (present.count(f) && done.removed(f)) {
            ::unlink(f.c_str());
            present.erase(f);
            ++report.removedClaimed;
            dirs.insert(parentOf(f));
        }
    }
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
    // A directory that cannot be synced now is synced by the next pass; nothing waits on it.
    for (const auto& d : dirs) (void)syncDirectory(d, env);
    return report;
}

RecoveryReport recoverDeadWriters(const std::string& spoolDir, const std::vector<std::string>& queueDirs,
                                  const std::string& doneLogPath, FileEnv& env) {
    RecoveryReport report;
    DeadWriters dead(spoolDir);  // their leases stay locked until this returns
    if (dead.empty()) return report;
    std::vector<std::string> files;
    for (const auto& dir : queueDirs) {
        if (!dir.empty()) collect(dir, 3, files);
    }
    struct Staged {
        std::string path, final, writer;
    };
    std::vector<Staged> theirs, claims;  // claims: `final` is the claimed message's own name
    for (const auto& f : files) {
        Staged s{f, {}, {}};
        if (parseStagedName(f, s.final, s.writer) && dead.contains(s.writer)) {
            theirs.push_back(std::move(s));
        } else if (parseClaimedName(f, s.final, s.writer) && dead.contains(s.writer)) {
            claims.push_back(std::move(s));
        }
    }
    DoneLog done;
    if ((!theirs.empty() || !claims.empty()) && !doneLogPath.empty()) {
        if (Status s = DoneLog::load(doneLogPath, done); !s.ok()) {
            // Nothing can be told committed: the leases stay for a later pass.
            report.errors.push_back(s.text());
            return report;
        }
    }
    std::set<std::string> failed, dirs;
    for (const auto& s : theirs) {
        if (!finishStaged(s.path, s.final, done, report, env)) failed.insert(s.writer);
        dirs.insert(parentOf(s.path));
    }
    for (const auto& c : claims) {
        dirs.insert(parentOf(c.path));
        if (!done.removed(c.path)) {
            // The operation never committed: the message goes back to its queue.
            if (Status s = renameFile(c.path, c.final, env); !s.ok()) {
                report.errors.push_back("cannot put back '" + c.path + "': " + std::strerror(s.error()));
                failed.insert(c.writer);
            } else {
                ++report.restoredClaims;
            }
            continue;
        }
        // Committed: the claimed file and whatever else the line took away beside it (the sidecar).
        ::unlink(c.path.c_str());
        ++report.removedClaimed;
        size_t dot = c.final.rfind('.');
        std::string sidecar = (dot == std::string::npos ? c.final : c.final.substr(0, dot)) + ".json";
        if (done.removed(sidecar) && ::unlink(sidecar.c_str()) == 0) ++report.removedClaimed;
    }
    if (Status s = syncDirectories(dirs, env); !s.ok()) {
        // The renames may not survive a crash yet: keep every lease, a later pass syncs again.
        report.errors.push_back(s.text());
        return report;
    }
    // A lease goes only once its files are placed for good.
    for (const auto& id : dead.ids()) {
        if (failed.count(id)) continue;
        dead.retire(id);
        ++report.writersGone;
    }
    return report;
}

Status lockAndRecoverSpool(const SpoolConfig& spool, SpoolLock& lock, GatewayLog& log, FileEnv& env) {
    bool sole = false;
    if (Status s = lock.acquire(spool.spool, sole, env); !s.ok()) return s;
    RecoveryReport r = recoverDeadWriters(spool.spool, spool.queueDirs(), spool.doneLog(), env);
    if (sole) {
        // No other run is live: whatever staged or claimed file is left, from any writer or an
        // older version, is judged now.
        r += recoverSpool(spool.queueDirs(), spool.doneLog(), env);
        lock.share();
    }
    logRecovery(log, r);
    return Status();
}

Status listStagedMessages(const SpoolConfig& spool, std::vector<StagedMessage>& out) {
    std::vector<std::pair<std::string, std::string>> roots;  // queue name, directory
    if (!spool.spool.empty()) {
        for (const char* q : {"outbox", "hold", "deferred"}) roots.emplace_back(q, spool.spool + "/" + q);
    }
    if (!spool.quarantine.empty()) roots.emplace_back("quarantine", spool.quarantine);
    if (!spool.archive.empty()) roots.emplace_back("archive", spool.archive);
    std::vector<StagedMessage> found;
    for (const auto& root : roots) {
        std::vector<std::string> files;
        collect(root.second, 3, files);
        for (const auto& f : files) {
            StagedMessage m;
            if (!parseStagedName(f, m.path, m.writer)) continue;
            std::string name = m.path.substr(m.path.rfind('/') + 1);
            size_t dot = name.rfind('.');
            if (dot == std::string::npos || (name.compare(dot, std::string::npos, ".eml") != 0 &&
                                             name.compare(dot, std::string::npos, ".DF") != 0)) {
                continue;
            }
            struct stat st;
            if (::lstat(f.c_str(), &st) != 0) continue;
            m.queue = root.first;
            m.id = name.substr(0, dot);
            m.stagedPath = f;
            m.stored = st.st_mtime;
            m.size = st.st_size;
            found.push_back(std::move(m));
        }
    }
    out.clear();
    if (found.empty()) return Status();
    DoneLog done;
    if (Status s = DoneLog::load(spool.doneLog(), done); !s.ok()) return s;
    for (auto& m : found) {
        if (done.committed(m.path)) out.push_back(std::move(m));
    }
    return Status();
}

void logRecovery(GatewayLog& log, const RecoveryReport& r) {
    if (r.changedAnything()) {
        log.log(2,
                "spool recovery: renamed=%u removed_staged=%u removed_temporary=%u removed_orphans=%u "
                "restored_claims=%u removed_claimed=%u writers_gone=%u",
                r.renamed, r.removedStaged, r.removedTemporary, r.removedOrphans, r.restoredClaims, r.removedClaimed,
                r.writersGone);
    }
    for (const auto& e : r.errors) log.log(1, "spool recovery: %s", e.c_str());
}

}  // namespace gw
