#pragma once
// The queues an administrator works with: quarantine, archive, deferred, retry and hold. This
// file names their files, reads their sidecars and lists them; it changes nothing on disk except
// through a claim (below). QueueRelease.h, QueueRetry.h and QueueRun.h do the changes.
//
// Retry holds what delivery refused for now (a relay down, a 4xx reply): `queue run` tries it
// again with back-off (RetryPolicy.h). Hold keeps what will not pass without a person: refused
// for good, a failed action, or a retry whose lifetime ran out.
//
// Links. Every folder below a queue's root is opened without following a symbolic link
// (DirHandle.h), and so is every queued file: an entry reached through a link is refused and
// reported, never read, delivered or removed. The roots themselves (the spool, quarantine and
// archive folders of the settings) may be links.
//
// Queue ids. A queued message is addressed by the id the host made for it, a 36-character UUID.
// The hold and retry queues may keep several copies of one message (a refused recipient's copy,
// then the whole message), and so may the quarantine and an archive area (two actions of one
// rule): the first is "<uuid>", the others "<uuid>-2", "<uuid>-3", ... and each copy is addressed
// by its own name. Nothing else is taken for an id, so no id from a user or a message
// can name a path outside its queue.
//
// Claims. An operation that takes a message out of its queue (release, delete, expiry) first
// renames the message file to its claimed name (claimedName). rename(2) is atomic, so of two
// commands that want the same message one gets it and the other finds it gone. The sidecar stays
// where it is. The operation finishes in one done-log line (SpoolTransaction::removeOnCommit)
// that names the claimed file and the sidecar as taken away; a failure renames the claim back.
// After a crash, the next run that finds the claimer gone (recoverDeadWriters), or the next start
// that has the spool to itself (recoverSpool), puts back every claim the done log does not name
// and removes the rest, so each message ends in exactly one place. Listings skip claimed
// messages: another command is working on them.
#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Envelope.h"
#include "FileEnv.h"
#include "QueueId.h"
#include "SpoolConfig.h"
#include "Status.h"

namespace gw {

// The format version every sidecar carries; a reader refuses any other. Retry sidecars are
// format 1 with keys of their own (attempts, first_failure, next_attempt, last_reason); the
// sidecars of the other queues are unchanged, so a hold entry written before the retry queue
// existed reads as it did.
constexpr int kSidecarFormat = 1;
// The name suffix of a claimed message file.
constexpr const char* kClaimedSuffix = ".claimed";

enum class Queue { Quarantine, Archive, Deferred, Hold, Retry };
const char* queueName(Queue queue);
bool parseQueue(const std::string& name, Queue& out);
const std::vector<Queue>& allQueues();

// An id the host makes for a message in this queue: a UUID, or in every queue but deferred also
// "<uuid>-N" (N 2 to 9999, no leading zero).
bool isEntryId(Queue queue, const std::string& id);
bool isEntryIdOfAnyQueue(const std::string& id);

struct EntryPaths {
    std::string message;  // .DF in quarantine, .eml elsewhere
    std::string sidecar;  // .json beside it
    // The same folder as a walk: where it starts (followed if a link) and the folders below it
    // (never followed), e.g. the spool and {"hold"}, or the quarantine and {"e", "1"}.
    std::string root;
    std::vector<std::string> below;
};

// The one function that names a queued message's files. `areaFolder` is the archive's area
// folder (one isArchiveAreaFolder accepts; ignored for the other queues). A permanent
// failure for an id that is not ours, an area folder that is not one safe name, or a queue whose
// directory is not configured.
Status entryPaths(const SpoolConfig& config, Queue queue, const std::string& id, const std::string& areaFolder,
                  EntryPaths& out);
// The directory a queue keeps its messages under (empty when not configured).
std::string queueRoot(const SpoolConfig& config, Queue queue);

// One queued message as its sidecar and its file describe it.
struct QueueEntry {
    Queue queue = Queue::Hold;
    std::string id;
    std::string areaFolder;  // archive only
    EntryPaths paths;
    nlohmann::json sidecar;
    Envelope envelope;
    time_t stored = 0;        // sidecar "time"
    off_t size = 0;           // the message file's size in bytes
    std::string subject;      // decoded to UTF-8 (not yet made printable)
    std::string area;         // quarantine and archive
    long agingDays = 0;       // quarantine and archive; 0: the area keeps its messages
    std::string reason;       // hold and retry (retry: the first failure's reason)
    bool temporary = false;   // hold (true in retry)
    time_t releaseTime = 0;   // deferred
    std::string releaseWindow;
    unsigned attempts = 0;    // retry: delivery attempts that failed for now
    time_t firstFailure = 0;  // retry: when the first of them failed
    time_t nextAttempt = 0;   // retry: when `queue run` tries again
    std::string lastReason;   // retry: why the last attempt failed
};

// Fills an entry from its files. A failure says why (the file is then left alone) when the
// message or sidecar cannot be read, the sidecar is not JSON, carries no format version or
// another one, names another queue id, or lacks a key the queue needs.
Status readEntry(const SpoolConfig& config, Queue queue, const std::string& id, const std::string& areaFolder,
                 QueueEntry& out);

// A file in a queue directory that is not a readable queued message; reported, never removed.
struct QueueProblem {
    std::string path;
    std::string reason;
};

struct QueueListing {
    std::vector<QueueEntry> entries;    // by queue, then by time stored
    std::vector<QueueProblem> problems;
};

// Every readable message of these queues, and every file there that is not one. Staged
// (".tmp") and claimed files belong to a command at work and are passed over, and so is a
// sidecar without its message for its first minute (a scan may be about to rename the message
// beside it).
QueueListing listQueues(const SpoolConfig& config, const std::vector<Queue>& queues, time_t now);

// The queued messages with this id (in `only` when given): none, one, or one per queue that
// holds the id (a message archived and then quarantined). Broken ones are returned as problems.
void findEntries(const SpoolConfig& config, const std::string& id, const std::vector<Queue>& only,
                 std::vector<QueueEntry>& found, std::vector<QueueProblem>& problems);

// Before a message is written into a queue: success when every folder down to the entry's is a
// real one or not made yet (it is then made as one), else a permanent failure whose error() is
// ELOOP or ENOTDIR and whose text names the folder, so that nothing is written through a link
// planted inside a queue.
Status checkEntryFolder(const EntryPaths& paths);

// The whole of a queued file; false when it cannot be read.
bool readQueuedFile(const std::string& path, std::string& out);
// The entry's message file (or its claimed name), read through the no-follow walk. A failure's
// text is walkFailureText of its errno, and it is permanent for a link on the way (ELOOP) or
// something other than a folder or a file where one belongs.
Status readEntryMessage(const QueueEntry& entry, bool claimed, std::string& out);

// "<message>.<writer id>.claimed" while this process holds a writer lease (WriterLease.h),
// "<message>.claimed" otherwise (and from earlier versions).
std::string claimedName(const std::string& messagePath);
// The message path and claimer's writer id (empty for the old form) of a claimed name.
bool parseClaimedName(const std::string& claimedPath, std::string& messagePath, std::string& writer);
// Renames the message to its claimed name. A failure's error() is ENOENT when another command
// has it or it is gone, ELOOP when a folder on the way is (now) a link, or another errno value.
Status claimEntry(const QueueEntry& entry, FileEnv& env = FileEnv::system());
// Renames a claim back and syncs the directory.
Status unclaimEntry(const QueueEntry& entry, FileEnv& env = FileEnv::system());

// ISO 8601 UTC ("2026-12-13T03:50:54Z") both ways; parse gives false for anything else.
std::string isoUtc(time_t when);
bool parseIsoUtc(const std::string& text, time_t& out);

}  // namespace gw
