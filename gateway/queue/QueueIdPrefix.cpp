// Finds the queued messages a short id names, from the queues' listing: every readable entry by
// its id, every broken one by the name of its file.
#include "QueueIdPrefix.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace gw {
namespace {

std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && lowered(text.substr(0, prefix.size())) == prefix;
}

// The id a queue file is named for: its name up to the first dot, when that is an id.
std::string idOfFile(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string stem = name.substr(0, name.find('.'));
    return isEntryIdOfAnyQueue(stem) ? stem : std::string();
}

}  // namespace

bool isQueueIdPrefixForm(const std::string& text) {
    if (text.empty() || text.size() >= 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::vector<std::string> idsWithPrefix(const SpoolConfig& config, const std::string& prefix,
                                       const std::vector<Queue>& only, time_t now) {
    const std::string wanted = lowered(prefix);
    QueueListing listing = listQueues(config, only.empty() ? allQueues() : only, now);
    std::set<std::string> ids;
    for (const auto& e : listing.entries) {
        if (startsWith(e.id, wanted)) ids.insert(e.id);
    }
    for (const auto& p : listing.problems) {
        std::string id = idOfFile(p.path);
        if (!id.empty() && startsWith(id, wanted)) ids.insert(id);
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}

}  // namespace gw
