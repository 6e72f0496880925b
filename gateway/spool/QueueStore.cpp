// Reading the queues back. Nothing here removes or rewrites a file: a file that is not a readable
// queued message is reported with the reason and left where it is, for an administrator to look
// at. The only change is a claim (a rename next to the message), which recoverSpool undoes after
// a crash; see QueueStore.h. Every folder and file below a queue's root is reached through
// DirHandle's no-follow walk, so a link planted inside a queue is reported, never followed.
#include "QueueStore.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "AreaFolder.h"
#include "DirHandle.h"
#include "Rfc2047.h"
#include "SafeText.h"
#include "SpoolFiles.h"
#include "WriterLease.h"

namespace gw {
namespace {

constexpr unsigned kMaxCopy = 9999;
// A sidecar without its message is reported only once it is this old: younger, a scan may be
// renaming the message beside it.
constexpr time_t kLoneSidecarGrace = 60;
// How much of a message is read for its Subject.
constexpr size_t kHeaderReadLimit = 256 * 1024;

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const char* messageExtension(Queue queue) { return queue == Queue::Quarantine ? ".DF" : ".eml"; }

// How deep below the queue root its messages lie: quarantine <c0>/<c1>/, archive <area>/.
int messageDepth(Queue queue) {
    switch (queue) {
        case Queue::Quarantine: return 3;
        case Queue::Archive: return 2;
        default: return 1;
    }
}

bool isDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// The part of an id before a hold copy's "-N".
std::string baseId(const std::string& id) { return id.substr(0, 36); }

// The unfolded Subject of the header block, decoded to UTF-8; empty when there is none.
std::string readSubject(const DirHandle& dir, const std::string& name) {
    std::string head;
    if (dir.readFile(name, head, kHeaderReadLimit) != 0) return std::string();
    std::istringstream in(head);
    std::string line;
    bool inSubject = false;
    std::string raw;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (inSubject) raw += line;
            continue;
        }
        if (inSubject) break;  // the first Subject is the one shown
        if (line.size() >= 8 && strncasecmp(line.c_str(), "subject:", 8) == 0) {
            inSubject = true;
            raw = line.substr(8);
        }
    }
    size_t start = raw.find_first_not_of(" \t");
    if (start == std::string::npos) return std::string();
    return ovmsg::decodeToUtf8(raw.substr(start), nullptr);
}

bool stringKey(const nlohmann::json& j, const char* key, std::string& out, std::string& why) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) {
        why = std::string("the sidecar has no text \"") + key + "\"";
        return false;
    }
    out = it->get<std::string>();
    return true;
}

bool timeKey(const nlohmann::json& j, const char* key, time_t& out, std::string& why) {
    std::string text;
    if (!stringKey(j, key, text, why)) return false;
    if (!parseIsoUtc(text, out)) {
        why = std::string("the sidecar's ") + key + " '" + visible(text) + "' is not an ISO 8601 UTC time";
        return false;
    }
    return true;
}

bool readRetryKeys(const nlohmann::json& j, QueueEntry& e, std::string& why) {
    if (!stringKey(j, "reason", e.reason, why) || !timeKey(j, "first_failure", e.firstFailure, why) ||
        !timeKey(j, "next_attempt", e.nextAttempt, why)) {
        return false;
    }
    auto attempts = j.find("attempts");
    if (attempts == j.end() || !attempts->is_number_unsigned() || attempts->get<unsigned long long>() > 1000000) {
        why = "the sidecar has no count of \"attempts\"";
        return false;
    }
    e.attempts = attempts->get<unsigned>();
    auto last = j.find("last_reason");
    e.lastReason = last != j.end() && last->is_string() ? last->get<std::string>() : e.reason;
    e.temporary = true;
    return true;
}

// The sidecar's own checks; the entry's fields filled from it.
bool readSidecar(const std::string& text, QueueEntry& e, std::string& why) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        why = "the sidecar is not a JSON object";
        return false;
    }
    auto format = j.find("format");
    if (format == j.end()) {
        why = "the sidecar carries no format version";
        return false;
    }
    if (!format->is_number_integer() || format->get<long long>() != kSidecarFormat) {
        why = "the sidecar's format " + format->dump() + " is not " + std::to_string(kSidecarFormat) +
              ", the one this host reads";
        return false;
    }
    std::string queueId, time;
    if (!stringKey(j, "queue_id", queueId, why) || !stringKey(j, "sender", e.envelope.sender, why) ||
        !stringKey(j, "time", time, why)) {
        return false;
    }
    if (queueId != baseId(e.id)) {
        why = "the sidecar names queue id '" + visible(queueId) + "', not " + baseId(e.id);
        return false;
    }
    if (!parseIsoUtc(time, e.stored)) {
        why = "the sidecar's time '" + visible(time) + "' is not an ISO 8601 UTC time";
        return false;
    }
    auto rcpts = j.find("recipients");
    if (rcpts == j.end() || !rcpts->is_array()) {
        why = "the sidecar has no recipient list";
        return false;
    }
    for (const auto& r : *rcpts) {
        if (!r.is_string()) {
            why = "the sidecar's recipients are not all addresses";
            return false;
        }
        e.envelope.recipients.push_back(r.get<std::string>());
    }
    switch (e.queue) {
        case Queue::Quarantine:
        case Queue::Archive: {
            std::string aging;
            if (!stringKey(j, "area", e.area, why) || !stringKey(j, "aging_days", aging, why)) return false;
            // No aging set (empty) keeps the message; anything else must be a number of days.
            if (!aging.empty() && (aging.size() > 6 || aging.find_first_not_of("0123456789") != std::string::npos)) {
                why = "the sidecar's aging_days '" + visible(aging) + "' is not a number of days";
                return false;
            }
            e.agingDays = aging.empty() ? 0 : std::stol(aging);
            break;
        }
        case Queue::Deferred: {
            std::string release;
            if (!stringKey(j, "release_time", release, why)) return false;
            if (!parseIsoUtc(release, e.releaseTime)) {
                why = "the sidecar's release_time '" + visible(release) + "' is not an ISO 8601 UTC time";
                return false;
            }
            e.releaseWindow = j.value("release_window", std::string());
            break;
        }
        case Queue::Hold:
            if (!stringKey(j, "reason", e.reason, why)) return false;
            e.temporary = j.value("temporary", false);
            break;
        case Queue::Retry:
            if (!readRetryKeys(j, e, why)) return false;
            break;
    }
    e.sidecar = std::move(j);
    return true;
}

struct Found {
    std::string message, sidecar, claimed;
    std::string folder;  // the path below the root, "" or "a/b" or "area"
};

// One folder of a queue, reached without following links, and what lies in it.
void walk(const DirHandle& here, const std::string& dir, const std::string& below, int depth, Queue queue,
          std::map<std::string, Found>& found, std::vector<QueueProblem>& problems) {
    std::vector<std::string> names;
    if (int rc = here.list(names)) {
        problems.push_back({dir, std::string("cannot read the directory: ") + std::strerror(rc)});
        return;
    }
    for (const auto& name : names) {
        std::string path = dir + "/" + name;
        struct stat st;
        if (here.statAt(name, st) != 0) continue;
        std::string sub = below.empty() ? name : below + "/" + name;
        if (S_ISLNK(st.st_mode)) {
            problems.push_back({path, "a symbolic link, not followed inside a queue (refused)"});
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth > 1) {
                DirHandle child;
                if (int rc = here.openChild(name, child)) {
                    problems.push_back({path, "cannot open the directory: " + walkFailureText(rc)});
                } else {
                    walk(child, path, sub, depth - 1, queue, found, problems);
                }
            } else {
                problems.push_back({path, "a directory where queued messages are expected"});
            }
            continue;
        }
        // Staged files and interrupted atomic writes belong to a run at work (or to the next
        // start's sweep).
        size_t tmp = name.rfind(".tmp");
        if (tmp != std::string::npos && (tmp + 4 == name.size() || isDigits(name.substr(tmp + 4)))) continue;
        if (!S_ISREG(st.st_mode) || depth != 1) {
            problems.push_back({path, "not a queued message (a file out of place)"});
            continue;
        }
        std::string ext = messageExtension(queue);
        std::string stem, unclaimed, claimer;
        const bool isClaim = parseClaimedName(name, unclaimed, claimer);
        Found* slot = nullptr;
        auto take = [&](const std::string& tail) {
            const std::string& plain = isClaim ? unclaimed : name;
            if (!endsWith(plain, tail)) return false;
            stem = plain.substr(0, plain.size() - tail.size());
            if (!isEntryId(queue, stem)) return false;
            // A quarantined message lies under the first two characters of its id.
            if (queue == Queue::Quarantine && below != std::string(1, stem[0]) + "/" + stem[1]) return false;
            slot = &found[below + "/" + stem];
            slot->folder = below;
            return true;
        };
        if (isClaim) {
            if (take(ext)) {
                slot->claimed = path;
            } else {
                problems.push_back({path, "not a queued message of ours (unknown name)"});
            }
        } else if (take(ext)) {
            slot->message = path;
        } else if (take(".json")) {
            slot->sidecar = path;
        } else {
            problems.push_back({path, "not a queued message of ours (unknown name)"});
        }
    }
}

// The walk's start of a queue: its configured folder and, for the spool's queues, the one folder
// below it. Empty root when the queue is not configured.
void queueWalkStart(const SpoolConfig& config, Queue queue, std::string& root, std::vector<std::string>& below) {
    below.clear();
    switch (queue) {
        case Queue::Quarantine: root = config.quarantine; break;
        case Queue::Archive: root = config.archive; break;
        case Queue::Deferred:
        case Queue::Hold:
        case Queue::Retry:
            root = config.spool;
            if (!root.empty()) below.push_back(queueName(queue));
            break;
    }
}

// The folder an entry's files lie in, opened by the no-follow walk. 0 or an errno value, with
// `why` saying which folder was refused.
int openEntryDir(const EntryPaths& paths, DirHandle& out, std::string& why) {
    std::string failedAt;
    int rc = DirHandle::openBelow(paths.root, paths.below, out, &failedAt);
    if (rc != 0) why = "'" + failedAt + "' is " + walkFailureText(rc);
    return rc;
}

std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

time_t modified(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// A sidecar found alone may only have lost its message to a command at work beside this one,
// after the folder was read: the message claimed (renamed aside), or delivered (its sidecar goes
// next). Looked at again now, it is alone only while it is still there and neither its message
// nor a claim of it is. Only a report hangs on this, never a change to the queue.
bool stillAlone(const std::string& sidecar, Queue queue) {
    struct stat st;
    if (::lstat(sidecar.c_str(), &st) != 0) return false;
    const std::string message = sidecar.substr(0, sidecar.size() - std::strlen(".json")) + messageExtension(queue);
    if (::lstat(message.c_str(), &st) == 0) return false;
    DirHandle dir;
    std::vector<std::string> names;
    if (DirHandle::openBelow(parentOf(message), {}, dir, nullptr) != 0 || dir.list(names) != 0) return true;
    const std::string stem = nameOf(message);
    for (const auto& name : names) {
        if (name.compare(0, stem.size(), stem) == 0 && endsWith(name, kClaimedSuffix)) return false;
    }
    return true;
}

}  // namespace

const char* queueName(Queue queue) {
    switch (queue) {
        case Queue::Quarantine: return "quarantine";
        case Queue::Archive: return "archive";
        case Queue::Deferred: return "deferred";
        case Queue::Hold: return "hold";
        case Queue::Retry: return "retry";
    }
    return "?";
}

bool parseQueue(const std::string& name, Queue& out) {
    for (Queue q : allQueues()) {
        if (name == queueName(q)) {
            out = q;
            return true;
        }
    }
    return false;
}

const std::vector<Queue>& allQueues() {
    static const std::vector<Queue> queues = {Queue::Quarantine, Queue::Archive, Queue::Deferred, Queue::Retry,
                                              Queue::Hold};
    return queues;
}

bool isEntryId(Queue queue, const std::string& id) {
    if (id.size() == 36) return isQueueId(id);
    if (queue == Queue::Deferred || id.size() < 38 || id[36] != '-' ||
        !isQueueId(baseId(id))) {
        return false;
    }
    std::string copy = id.substr(37);
    if (copy.size() > 4 || copy[0] == '0' || !isDigits(copy)) return false;
    unsigned n = static_cast<unsigned>(std::stoul(copy));
    return n >= 2 && n <= kMaxCopy;
}

bool isEntryIdOfAnyQueue(const std::string& id) { return isEntryId(Queue::Hold, id); }

std::string queueRoot(const SpoolConfig& config, Queue queue) {
    std::string root;
    std::vector<std::string> below;
    queueWalkStart(config, queue, root, below);
    for (const auto& b : below) root += "/" + b;
    return root;
}

Status entryPaths(const SpoolConfig& config, Queue queue, const std::string& id, const std::string& areaFolder,
                  EntryPaths& out) {
    if (!isEntryId(queue, id)) {
        return Status::permanentFailure("'" + visible(id) + "' is not a " + queueName(queue) + " queue id");
    }
    EntryPaths paths;
    queueWalkStart(config, queue, paths.root, paths.below);
    if (paths.root.empty()) {
        return Status::permanentFailure(std::string("no ") + queueName(queue) + " directory is configured");
    }
    switch (queue) {
        case Queue::Quarantine: paths.below = {std::string(1, id[0]), std::string(1, id[1])}; break;
        case Queue::Archive:
            if (!isArchiveAreaFolder(areaFolder)) {
                return Status::permanentFailure("'" + visible(areaFolder) + "' is not an archive area folder");
            }
            paths.below = {areaFolder};
            break;
        case Queue::Deferred:
        case Queue::Hold:
        case Queue::Retry: break;
    }
    std::string base = paths.root;
    for (const auto& b : paths.below) base += "/" + b;
    base += "/" + id;
    paths.message = base + messageExtension(queue);
    paths.sidecar = base + ".json";
    out = std::move(paths);
    return Status();
}

Status readEntry(const SpoolConfig& config, Queue queue, const std::string& id, const std::string& areaFolder,
                 QueueEntry& out) {
    out = QueueEntry();
    out.queue = queue;
    out.id = id;
    out.areaFolder = queue == Queue::Archive ? areaFolder : std::string();
    if (Status s = entryPaths(config, queue, id, areaFolder, out.paths); !s.ok()) return s;
    DirHandle dir;
    std::string why;
    if (int rc = openEntryDir(out.paths, dir, why)) {
        if (rc == ENOENT) why = std::string("cannot read the message: ") + std::strerror(rc);
        return Status::temporaryFailure(why, rc, "open");
    }
    // Only the files the host wrote: a link would let a queue name a file outside it.
    const std::string messageName = nameOf(out.paths.message), sidecarName = nameOf(out.paths.sidecar);
    struct stat st;
    if (int rc = dir.statAt(messageName, st)) {
        return Status::temporaryFailure(std::string("cannot read the message: ") + std::strerror(rc), rc, "stat");
    }
    struct stat meta;
    if (!S_ISREG(st.st_mode) || (dir.statAt(sidecarName, meta) == 0 && !S_ISREG(meta.st_mode))) {
        return Status::permanentFailure("the message or its sidecar is not a regular file");
    }
    out.size = st.st_size;
    std::string text;
    if (int rc = dir.readFile(sidecarName, text)) {
        return Status::temporaryFailure(std::string("cannot read the sidecar: ") + std::strerror(rc), rc, "read");
    }
    if (!readSidecar(text, out, why)) return Status::permanentFailure(why);
    out.subject = readSubject(dir, messageName);
    return Status();
}

QueueListing listQueues(const SpoolConfig& config, const std::vector<Queue>& queues, time_t now) {
    QueueListing listing;
    for (Queue queue : queues) {
        std::string root;
        std::vector<std::string> below;
        queueWalkStart(config, queue, root, below);
        if (root.empty()) continue;
        DirHandle top;
        std::string failedAt;
        if (int rc = DirHandle::openBelow(root, below, top, &failedAt)) {
            if (rc != ENOENT) listing.problems.push_back({failedAt, "cannot read the directory: " + walkFailureText(rc)});
            continue;
        }
        std::map<std::string, Found> found;
        walk(top, queueRoot(config, queue), "", messageDepth(queue), queue, found, listing.problems);
        std::vector<QueueEntry> entries;
        for (const auto& [key, f] : found) {
            std::string id = key.substr(key.rfind('/') + 1);
            if (!f.claimed.empty()) continue;  // another command is working on it
            if (f.message.empty()) {
                if (now - modified(f.sidecar) >= kLoneSidecarGrace && stillAlone(f.sidecar, queue)) {
                    listing.problems.push_back({f.sidecar, "a sidecar without its message"});
                }
                continue;
            }
            if (f.sidecar.empty()) {
                listing.problems.push_back({f.message, "a message without its sidecar"});
                continue;
            }
            QueueEntry e;
            Status read = readEntry(config, queue, id, f.folder, e);
            if (read.ok()) {
                entries.push_back(std::move(e));
            } else if (::access(f.message.c_str(), F_OK) == 0 && ::access(f.sidecar.c_str(), F_OK) == 0) {
                listing.problems.push_back({f.message, read.text()});
            }  // else another command took it since the directory was read
        }
        std::stable_sort(entries.begin(), entries.end(),
                         [](const QueueEntry& a, const QueueEntry& b) { return a.stored < b.stored; });
        for (auto& e : entries) listing.entries.push_back(std::move(e));
    }
    return listing;
}

void findEntries(const SpoolConfig& config, const std::string& id, const std::vector<Queue>& only,
                 std::vector<QueueEntry>& found, std::vector<QueueProblem>& problems) {
    for (Queue queue : only.empty() ? allQueues() : only) {
        if (!isEntryId(queue, id) || queueRoot(config, queue).empty()) continue;
        std::vector<std::string> folders = {""};
        if (queue == Queue::Archive) {
            // Area folders that are links are not looked into (the listing reports them).
            folders.clear();
            DirHandle archive;
            std::vector<std::string> names;
            if (DirHandle::openRoot(config.archive, archive) == 0 && archive.list(names) == 0) {
                for (const auto& name : names) {
                    struct stat st;
                    if (isArchiveAreaFolder(name) && archive.statAt(name, st) == 0 && S_ISDIR(st.st_mode)) {
                        folders.push_back(name);
                    }
                }
            }
        }
        for (const auto& folder : folders) {
            EntryPaths paths;
            std::string why;
            if (!entryPaths(config, queue, id, folder, paths).ok()) continue;
            DirHandle dir;
            struct stat st;
            int rc = openEntryDir(paths, dir, why);
            if (rc == ENOENT || (rc == 0 && dir.statAt(nameOf(paths.message), st) != 0)) continue;
            // A folder on the way that is a link: refused, and named only when the id is behind
            // it (a look by name, nothing opened), so that a linked hold folder does not turn up
            // in every lookup.
            if (rc != 0 && ::lstat(paths.message.c_str(), &st) != 0) continue;
            QueueEntry e;
            if (rc == 0) {
                Status read = readEntry(config, queue, id, folder, e);
                why = read.text();
                if (read.ok()) {
                    found.push_back(std::move(e));
                    continue;
                }
            }
            {
                problems.push_back({paths.message, why});
            }
        }
    }
}

Status checkEntryFolder(const EntryPaths& paths) {
    DirHandle dir;
    std::string reason;
    int rc = openEntryDir(paths, dir, reason);
    if (rc == 0 || rc == ENOENT) return Status();
    // A link planted in a queue stays there until someone removes it.
    return Status::permanentFailure(reason, rc, "open");
}

bool readQueuedFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::string claimedName(const std::string& messagePath) {
    // The claimer's writer id lets another run put the claim back once the claimer is gone.
    std::string writer = leasedWriterId();
    return writer.empty() ? messagePath + kClaimedSuffix : messagePath + "." + writer + kClaimedSuffix;
}

bool parseClaimedName(const std::string& claimedPath, std::string& messagePath, std::string& writer) {
    const size_t tail = std::strlen(kClaimedSuffix);
    if (claimedPath.size() <= tail || claimedPath.compare(claimedPath.size() - tail, tail, kClaimedSuffix) != 0) {
        return false;
    }
    messagePath = claimedPath.substr(0, claimedPath.size() - tail);
    writer.clear();
    size_t dot = messagePath.rfind('.');
    size_t slash = messagePath.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        isWriterId(messagePath.substr(dot + 1))) {
        writer = messagePath.substr(dot + 1);
        messagePath.resize(dot);
    }
    return !messagePath.empty();
}

Status readEntryMessage(const QueueEntry& entry, bool claimed, std::string& out) {
    DirHandle dir;
    std::string why;
    int rc = openEntryDir(entry.paths, dir, why);
    if (rc == 0) rc = dir.readFile(nameOf(claimed ? claimedName(entry.paths.message) : entry.paths.message), out);
    if (rc == 0) return Status();
    // A link or a stray file planted in a queue stays there until someone removes it.
    const bool planted = rc == ELOOP || rc == ENOTDIR || rc == EINVAL;
    return planted ? Status::permanentFailure(walkFailureText(rc), rc, "read")
                   : Status::temporaryFailure(walkFailureText(rc), rc, "read");
}


namespace {

// The rename of a claim, done only when the walk to the entry's folder meets no link and the file
// is a regular one (a link in the folder's place would make the rename act outside the queue).
Status renameInEntryDir(const QueueEntry& entry, const std::string& from, const std::string& to, FileEnv& env) {
    DirHandle dir;
    std::string why;
    if (int rc = openEntryDir(entry.paths, dir, why)) return Status::temporaryFailure(why, rc, "open");
    struct stat st;
    if (int rc = dir.statAt(nameOf(from), st)) return Status::fromErrno("stat", from, rc);
    if (!S_ISREG(st.st_mode)) return Status::fromErrno("stat", from, S_ISLNK(st.st_mode) ? ELOOP : EINVAL);
    return renameFile(from, to, env);
}

}  // namespace

Status claimEntry(const QueueEntry& entry, FileEnv& env) {
    return renameInEntryDir(entry, entry.paths.message, claimedName(entry.paths.message), env);
}

Status unclaimEntry(const QueueEntry& entry, FileEnv& env) {
    if (Status s = renameInEntryDir(entry, claimedName(entry.paths.message), entry.paths.message, env); !s.ok()) {
        return s;
    }
    return syncDirectory(parentOf(entry.paths.message), env);
}

std::string isoUtc(time_t when) {
    struct tm utc;
    gmtime_r(&when, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

bool parseIsoUtc(const std::string& text, time_t& out) {
    struct tm t {};
    if (text.size() != 20) return false;
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
    if (end == nullptr || *end != '\0') return false;
    out = timegm(&t);
    return out != static_cast<time_t>(-1);
}

}  // namespace gw
