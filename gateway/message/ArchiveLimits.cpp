// Reading the archive limits: the same whole numbers from 1 up as the message limits, so one
// mistake in the file reads the same whichever limit it is in.
#include "ArchiveLimits.h"

#include "MessageLimits.h"

namespace gw {

bool readArchiveLimits(GatewaySettings& settings, ArchiveLimits& out, std::string& error) {
    ArchiveLimits limits = out;
    size_t bytes = static_cast<size_t>(limits.bytes);
    size_t ratio = static_cast<size_t>(limits.ratio);
    if (!readLimitSetting(settings, "archive_depth_limit", limits.depth, error) ||
        !readLimitSetting(settings, "archive_member_limit", limits.members, error) ||
        !readLimitSetting(settings, "archive_size_limit", bytes, error) ||
        !readLimitSetting(settings, "archive_ratio_limit", ratio, error)) {
        return false;
    }
    limits.bytes = bytes;
    limits.ratio = ratio;
    out = limits;
    return true;
}

}  // namespace gw
