#pragma once
// Writer leases: how one process tells whether the staged files of another are still its
// business. Several runs share a spool (a milter for days, scans beside it), so "the spool's
// lock is free" can no longer be the sign that a run is gone.
//
// Each process that stages spool files holds <spool>/writers/<writer id> locked (flock, LOCK_EX)
// for as long as it runs, and puts its writer id into every staged name (stagedName). The kernel
// drops the lock when the process ends, however it ends, so a lease that another process can
// lock belongs to a writer that is gone: its committed staged files may be placed and the rest
// removed (recoverDeadWriters) while every other run goes on.
//
// After a crash: the lease file stays, unlocked, until a recoverer has finished the writer's
// files; a clean exit with nothing staged removes it. A writer that died while creating its lease
// leaves an empty lease with no files, which the next recoverer removes.
#include <map>
#include <string>
#include <vector>

#include "FileEnv.h"
#include "Status.h"

namespace gw {

// This process's writer id: 16 lower-case hex digits, random, made once per process (a forked
// child shares its parent's id and, through the inherited descriptor, its lease).
const std::string& processWriterId();
bool isWriterId(const std::string& text);

// The id to put into staged names: this process's while it holds a lease, empty otherwise (then
// staged names carry no id and only a start with the spool to itself judges them).
std::string leasedWriterId();

// Counts the staged files under this process's writer id that are on disk, so a clean exit can tell whether its lease
// must stay for a recoverer (a committed file whose rename failed).
void noteStagedFiles(long delta);

// One process's hold on its lease in one spool. Leases of one process are shared: a second
// WriterLease for the same spool uses the same locked descriptor. Not thread-safe itself; the
// process-wide table behind it has its own mutex.
class WriterLease {
public:
    WriterLease() = default;
    ~WriterLease() { release(); }
    WriterLease(const WriterLease&) = delete;
    WriterLease& operator=(const WriterLease&) = delete;

    // Creates and locks <spool>/writers/<id>, the folder made through `env`.
    Status take(const std::string& spoolDir, FileEnv& env = FileEnv::system());
    // Unlocks; the lease file is removed when no staged file of this process is left.
    void release();
    bool held() const { return !_path.empty(); }

private:
    std::string _path;
};

// The leases of writers that are gone, each kept locked by this object until it is destroyed, so
// no other recoverer works on the same writer's files at the same time. This process's own lease
// is never among them.
class DeadWriters {
public:
    explicit DeadWriters(const std::string& spoolDir);
    ~DeadWriters();
    DeadWriters(const DeadWriters&) = delete;
    DeadWriters& operator=(const DeadWriters&) = delete;

    bool empty() const { return _locked.empty(); }
    bool contains(const std::string& id) const { return _locked.count(id) != 0; }
    std::vector<std::string> ids() const;
    // Every file of this writer is finished: its lease goes.
    void retire(const std::string& id);

private:
    std::string _dir;
    std::map<std::string, int> _locked;  // writer id -> locked descriptor, closed by the destructor
};

}  // namespace gw
