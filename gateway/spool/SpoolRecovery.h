#pragma once
#include <string>
#include <vector>

#include "FileEnv.h"
#include "GatewayLog.h"
#include "WriterLease.h"

namespace gw {

struct SpoolConfig;

// Holds <spool>/.lock for the life of a run: shared while messages are processed, so several
// runs may share a spool; exclusive only for the start-up sweep, which must not touch another
// live run's staged files. It also holds the run's writer lease (WriterLease.h), which lets other
// runs finish this one's staged files once it is gone. Released (and the descriptors closed) by
// the destructor.
class SpoolLock {
public:
    SpoolLock() = default;
    ~SpoolLock();
    SpoolLock(const SpoolLock&) = delete;
    SpoolLock& operator=(const SpoolLock&) = delete;

    // Takes the lock; `sole` tells whether no other run holds it (then the caller may sweep,
    // and must call `share()` afterwards). A failure says why the lock file cannot be made.
    Status acquire(const std::string& spoolDir, bool& sole, FileEnv& env = FileEnv::system());
    void share();

private:
    int _fd = -1;
    WriterLease _lease;
};

struct RecoveryReport {
    unsigned renamed = 0;          // staged files the done log had committed, made visible
    unsigned removedStaged = 0;    // staged files of messages that never committed
    unsigned removedTemporary = 0; // temporary files of interrupted atomic writes
    unsigned removedOrphans = 0;   // sidecars without their message
    unsigned restoredClaims = 0;   // queued messages a stopped queue command had claimed, put back
    unsigned removedClaimed = 0;   // files a committed queue operation had taken away
    unsigned writersGone = 0;      // leases of writers that were gone, whose files were finished
    std::vector<std::string> errors;

    RecoveryReport& operator+=(const RecoveryReport& other);
    bool changedAnything() const;
};

// Finishes or undoes what a crashed run left in the queue directories (searched three levels
// deep): committed staged files are renamed, uncommitted ones and interrupted temporary files are
// removed, and a sidecar (.json) whose message (.eml or .DF) is gone is removed. A queued message
// that a queue command claimed ("<message>.claimed") goes back under its own name, unless the done
// log says the operation committed: then it and every other file that line took away are removed.
// Run only while holding the spool lock alone. The renames and syncs go through `env`.
RecoveryReport recoverSpool(const std::vector<std::string>& queueDirs, const std::string& doneLogPath,
                            FileEnv& env = FileEnv::system());

// Finishes the staged files of writers that are gone (their lease can be locked), while other
// runs go on: committed ones are renamed, the rest removed, then the lease is removed. Their
// claims (QueueStore.h) are put back, or removed with their sidecar when the done log says the
// operation committed. A writer
// whose files cannot all be finished keeps its lease for the next pass. Costs one directory
// read when no writer is gone. Safe beside live writers and other recoverers.
RecoveryReport recoverDeadWriters(const std::string& spoolDir, const std::vector<std::string>& queueDirs,
                                  const std::string& doneLogPath, FileEnv& env = FileEnv::system());

// At a run's start: locks the spool and takes the writer lease, finishes what gone writers left
// and, when no other run holds the spool, sweeps it whole (recoverSpool). Logs what was done.
// A failure says why the spool cannot be locked. Every file step goes through `env`.
Status lockAndRecoverSpool(const SpoolConfig& spool, SpoolLock& lock, GatewayLog& log,
                           FileEnv& env = FileEnv::system());

// A message the done log has committed that still lies under its staged name: its writer is at
// work, or gone and waiting for recoverDeadWriters or the next start.
struct StagedMessage {
    std::string queue;       // outbox, hold, deferred, quarantine or archive
    std::string id;          // the message file's name without its extension
    std::string path;        // where it will be
    std::string stagedPath;  // where it is
    std::string writer;      // the writer id in its name; empty for a name without one
    long long stored = 0;    // modification time, seconds since the epoch
    long long size = 0;
};
// Every such message of the spool's queues (sidecars are not listed). A failure says why when
// the done log cannot be read.
Status listStagedMessages(const SpoolConfig& spool, std::vector<StagedMessage>& out);

// One log line for a report that changed anything, plus one line per error.
void logRecovery(GatewayLog& log, const RecoveryReport& report);

}  // namespace gw
