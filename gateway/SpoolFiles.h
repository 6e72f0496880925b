#pragma once
#include <functional>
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
// The directory part of a path ("." when there is none).
std::string parentOf(const std::string& path);
// A name that is safe as one path component: letters, digits, ".", "-" and "_" are kept,
// everything else becomes "_"; "", "." and ".." become "_".
std::string safeFileName(const std::string& name);

}  // namespace gw
