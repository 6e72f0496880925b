#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "OvMsg.h"

namespace gw {

// File operations of the spool, each returning 0 or an errno value. Every step that can fail
// goes through one seam (`FileStep`) so that tests can make any single step fail and check that
// no half-written file becomes visible and that the error names the step.

enum class FileStep { Mkdir, Open, Write, Sync, Rename, DirSync, Count };
const char* fileStepName(FileStep step);

// Tests only: the next `skip`+1-th time `step` runs (on this thread) it fails with `error`
// instead. `error` 0 clears the fault.
void injectFileFault(FileStep step, int error, unsigned skip = 0);
// The step that failed last on this thread (for error texts); Count when none did.
FileStep lastFailedStep();

// Faults for steps taken on threads a test does not run itself (a CommitGroup's flushing
// thread): an object the test makes and hands to the code that owns the thread, which installs
// it there with a FaultScope. Thread-safe; shared by whoever holds it (shared_ptr). A plan's
// fault fires once, like the thread-local ones, and both kinds may be set at the same time.
// One step's armed fault: it lets `skip` runs pass, then fails once with `error`.
struct FileFault {
    int error = 0;
    unsigned skip = 0;
    // 0 to go on, or the error of this run (the fault is then spent).
    int take() {
        if (error == 0) return 0;
        if (skip > 0) {
            --skip;
            return 0;
        }
        int e = error;
        error = 0;
        return e;
    }
};

class FaultPlan {
public:
    // The next `skip`+1-th time `step` runs on a thread where the plan is installed, it fails.
    void fail(FileStep step, int error, unsigned skip = 0);
    // The next append to a log writes only its first `bytes` bytes, then fails with `error` (a
    // disk that fills up part-way through the write).
    void shortWrite(size_t bytes, int error);
    // 0 to go on, or the error this step is to fail with.
    int take(FileStep step);
    // How many bytes the next append may write before it fails (`error` receives the failure);
    // SIZE_MAX when it may write all.
    size_t takeWriteLimit(int& error);

private:
    std::mutex _mutex;  // guards the fields below
    FileFault _faults[static_cast<int>(FileStep::Count)];
    size_t _shortBytes = 0;
    int _shortError = 0;
};

// Installs a plan on the current thread for the scope's life (null: none); scopes nest. The plan
// must outlive the scope.
class FaultScope {
public:
    explicit FaultScope(FaultPlan* plan);
    ~FaultScope();
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;

private:
    FaultPlan* _previous;
};

// A file's content produced as it is written: the function puts it, piece by piece, into the sink
// and returns 0 or the error that stopped it. A message goes to its file this way without a whole
// copy of it in memory.
using Produce = std::function<int(OvMsgByteSink& sink)>;
// Content that is already in memory, as a Produce; `content` must outlive the call that uses it.
Produce bytesOf(const std::string& content);
Produce bytesOf(std::string&&) = delete;

// Creates a directory and its parents, syncing the parent of each one it creates; 0 or errno.
int makeDirectories(const std::string& path);
// Writes a file in full and syncs it (no rename); creates the directory first. 0 or errno.
int writeFileSynced(const std::string& path, const std::string& content);
int writeFileSynced(const std::string& path, const Produce& content);
// Writes a file in full without waiting for the disk (its write-out is started), creating the
// directory first; a group of such files is made durable together with `syncPath`. 0 or errno.
int writeFileUnsynced(const std::string& path, const std::string& content);
int writeFileUnsynced(const std::string& path, const Produce& content);
// Syncs a file written earlier (by its name: no descriptor is held between the two); 0 or errno.
int syncPath(const std::string& path);
// Syncs the whole filesystem that holds `path` (syncfs): one call makes every file written there
// durable, which is cheaper than one fsync each for a large group. 0 or errno.
int syncFilesystem(const std::string& path);
// Writes a file atomically (temporary file in the same directory, fsync, rename, directory
// fsync), creating the directory first; 0 or errno. A crash leaves at most "<path>.tmp<n>".
int writeFileAtomically(const std::string& path, const std::string& content);
int writeFileAtomically(const std::string& path, const Produce& content);
// The temporary name an atomic write of `path` uses: "<path>.tmp<n>", n random.
std::string atomicTemporaryName(const std::string& path);
// rename(2) through the seam.
int renameFile(const std::string& from, const std::string& to);
// Syncs a directory so that renames and creations inside it survive a crash.
int syncDirectory(const std::string& path);
// Appends one line and syncs it; 0 or an errno value.
int appendLine(const std::string& path, const std::string& line);
// Appends lines in one write and one sync; 0 or an errno value.
int appendLines(const std::string& path, const std::vector<std::string>& lines);

// What an append of records (lines) to a shared log did. A failed write may still have put some
// of the lines in the file: `whole` counts those, from the first, whose text landed in full (a
// line whose text landed but whose line end did not counts: the next append ends it), so the
// caller can tell the records that are in the log from those that are not. A failed sync leaves
// every landed line in the file as far as anyone can tell, and maybe not on the disk.
struct AppendResult {
    int error = 0;        // 0 or the errno value of the first failure
    FileStep step = FileStep::Count;  // the step that failed
    size_t whole = 0;     // lines whose text is in the file
    bool synced = false;  // the landed lines were synced (only asked for with `sync`)
};
// Appends lines to a log that other processes append to as well. The append holds the file's
// own exclusive lock (flock) for its few system calls, and starts with a line end when the file
// does not end in one, so that a line an earlier append tore (a full disk) ends there and never
// runs into the next record. The lines go in one write; with `sync` they are synced, and are even
// after a failed write, so that the lines that did land are on the disk.
AppendResult appendRecords(const std::string& path, const std::vector<std::string>& lines, bool sync);
// The directory part of a path ("." when there is none).
std::string parentOf(const std::string& path);
// A name that is safe as one path component: letters, digits, ".", "-" and "_" are kept,
// everything else becomes "_"; "", "." and ".." become "_".
std::string safeFileName(const std::string& name);

}  // namespace gw
