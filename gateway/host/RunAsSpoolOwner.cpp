// Dropping root for the spool's owner (see RunAsSpoolOwner.h). The order is the one that works:
// groups first, while the process may still set them, then the uid, after which there is no way
// back; a failure at any step stops the command rather than letting it go on half switched.
#include "RunAsSpoolOwner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace gw {
namespace {

// The spool, or the nearest folder above it that exists; false when none can be looked at.
bool ownerOfSpool(const std::string& spoolDir, struct stat& st) {
    std::string path = spoolDir;
    for (;;) {
        if (::stat(path.c_str(), &st) == 0) return true;
        if (errno != ENOENT) return false;
        size_t slash = path.find_last_of('/');
        while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') --slash;
        if (slash == std::string::npos) {
            path = ".";
        } else if (slash == 0) {
            path = "/";
        } else {
            path = path.substr(0, slash);
        }
    }
}

std::string failure(const std::string& step, uid_t uid, gid_t gid) {
    return "running as root: cannot become the spool's owner (uid " + std::to_string(uid) + ", gid " +
           std::to_string(gid) + "): " + step + ": " + std::strerror(errno);
}

}  // namespace

bool runAsSpoolOwner(const std::string& spoolDir, std::string& error) {
    if (spoolDir.empty() || ::geteuid() != 0) return true;
    struct stat st;
    if (!ownerOfSpool(spoolDir, st)) {
        error = "cannot look at spool '" + spoolDir + "': " + std::strerror(errno);
        return false;
    }
    if (st.st_uid == 0) return true;
    const uid_t uid = st.st_uid;
    const gid_t gid = st.st_gid;
    std::vector<char> buffer(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
    if (found != nullptr) {
        if (::initgroups(found->pw_name, gid) != 0) {
            error = failure("initgroups", uid, gid);
            return false;
        }
    } else if (::setgroups(1, &gid) != 0) {
        error = failure("setgroups", uid, gid);
        return false;
    }
    if (::setresgid(gid, gid, gid) != 0) {
        error = failure("setgid", uid, gid);
        return false;
    }
    if (::setresuid(uid, uid, uid) != 0) {
        error = failure("setuid", uid, gid);
        return false;
    }
    // A switch that left a way back to root is not one.
    if (::setuid(0) == 0 || ::geteuid() != uid) {
        errno = EPERM;
        error = failure("root could be regained", uid, gid);
        return false;
    }
    return true;
}

}  // namespace gw
