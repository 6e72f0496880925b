// The folders the start-up sweep and the recovery of gone writers walk: every queue that a
// message file can be staged into.
#include "SpoolConfig.h"

namespace gw {

std::vector<std::string> SpoolConfig::queueDirs() const {
    std::vector<std::string> dirs;
    if (!spool.empty()) {
        for (const char* q : {"/outbox", "/hold", "/deferred", "/retry"}) dirs.push_back(spool + q);
    }
    if (!quarantine.empty()) dirs.push_back(quarantine);
    if (!archive.empty()) dirs.push_back(archive);
    return dirs;
}

}  // namespace gw
