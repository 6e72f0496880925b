#pragma once
// Queue ids given short: the first characters of a message's UUID, as `postsuper` takes the
// short form of a Postfix id. A prefix stands for a message only when it names exactly one; the
// command refuses one that names several, so a short id never acts on a message by chance.
//
// The prefix covers the UUID part only (fewer than its 36 characters): a copy ("<uuid>-2") is
// named in full, and a prefix of its UUID also matches the first copy, so it is refused as
// naming several.
#include <ctime>
#include <string>
#include <vector>

#include "QueueStore.h"

namespace gw {

// Six hexadecimal characters are 24 bits of a random UUID: in a queue of ten thousand messages
// a given prefix names another message about once in 1,700 tries, and six is still short enough
// to read off a listing and type.
constexpr size_t kMinQueueIdPrefix = 6;

// True when `text` could begin a queue id: 1 to 35 characters, hexadecimal digits with the
// UUID's dashes in their places. Says nothing of its length against kMinQueueIdPrefix.
bool isQueueIdPrefixForm(const std::string& text);

// The distinct ids in these queues (all when `only` is empty) that begin with `prefix` (case
// ignored), sorted. An entry whose files cannot be read counts by the name of its files, so
// that acting on it reports why, as its full id would.
std::vector<std::string> idsWithPrefix(const SpoolConfig& config, const std::string& prefix,
                                       const std::vector<Queue>& only, time_t now);

}  // namespace gw
