#pragma once
#include <string>
#include <vector>

namespace gw {

// Holds <spool>/.lock for the life of a run: shared while messages are processed, so several
// runs may share a spool; exclusive only for the start-up sweep, which must not touch another
// live run's staged files. Released (and the descriptor closed) by the destructor.
class SpoolLock {
public:
    SpoolLock() = default;
    ~SpoolLock();
    SpoolLock(const SpoolLock&) = delete;
    SpoolLock& operator=(const SpoolLock&) = delete;

    // Takes the lock; `sole` tells whether no other run holds it (then the caller may sweep,
    // and must call `share()` afterwards). False with a reason when the lock file cannot be made.
    bool acquire(const std::string& spoolDir, bool& sole, std::string& error);
    void share();

private:
    int _fd = -1;
};

struct RecoveryReport {
    unsigned renamed = 0;          // staged files the done log had committed, made visible
    unsigned removedStaged = 0;    // staged files of messages that never committed
    unsigned removedTemporary = 0; // temporary files of interrupted atomic writes
    unsigned removedOrphans = 0;   // sidecars without their message
    unsigned restoredClaims = 0;   // queued messages a stopped queue command had claimed, put back
    unsigned removedClaimed = 0;   // files a committed queue operation had taken away
    std::vector<std::string> errors;
};

// Finishes or undoes what a crashed run left in the queue directories (searched three levels
// deep): committed staged files are renamed, uncommitted ones and interrupted temporary files are
// removed, and a sidecar (.json) whose message (.eml or .DF) is gone is removed. A queued message
// that a queue command claimed ("<message>.claimed") goes back under its own name, unless the done
// log says the operation committed: then it and every other file that line took away are removed.
// Run only while holding the spool lock alone.
RecoveryReport recoverSpool(const std::vector<std::string>& queueDirs, const std::string& doneLogPath);

}  // namespace gw
