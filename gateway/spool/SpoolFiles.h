#pragma once
#include <functional>
#include <string>
#include <vector>

#include "FileEnv.h"
#include "OvMsg.h"
#include "Status.h"

namespace gw {

// File operations of the spool. Each returns a Status whose failure names the step that failed
// (fileStepName), the path and the system's reason, and keeps the errno value. Every step that
// can fail goes through the FileEnv the caller hands in (the system's by default), so that a test
// can make any single step fail, on whichever thread takes it, and check that no half-written
// file becomes visible and that the error names the step.

// A file's content produced as it is written: the function puts it, piece by piece, into the sink
// and returns 0 or the error that stopped it. A message goes to its file this way without a whole
// copy of it in memory.
using Produce = std::function<int(OvMsgByteSink& sink)>;
// Content that is already in memory, as a Produce; `content` must outlive the call that uses it.
Produce bytesOf(const std::string& content);
Produce bytesOf(std::string&&) = delete;

// Creates a directory and its parents, syncing the parent of each one it creates.
Status makeDirectories(const std::string& path, FileEnv& env = FileEnv::system());
// Writes a file in full and syncs it (no rename); creates the directory first.
Status writeFileSynced(const std::string& path, const std::string& content, FileEnv& env = FileEnv::system());
Status writeFileSynced(const std::string& path, const Produce& content, FileEnv& env = FileEnv::system());
// Writes a file in full without waiting for the disk (its write-out is started), creating the
// directory first; a group of such files is made durable together with `syncPath`.
Status writeFileUnsynced(const std::string& path, const std::string& content, FileEnv& env = FileEnv::system());
Status writeFileUnsynced(const std::string& path, const Produce& content, FileEnv& env = FileEnv::system());
// Syncs a file written earlier (by its name: no descriptor is held between the two).
Status syncPath(const std::string& path, FileEnv& env = FileEnv::system());
// Syncs the whole filesystem that holds `path` (syncfs): one call makes every file written there
// durable, which is cheaper than one fsync each for a large group.
Status syncFilesystem(const std::string& path, FileEnv& env = FileEnv::system());
// Writes a file atomically (temporary file in the same directory, fsync, rename, directory
// fsync), creating the directory first. A crash leaves at most "<path>.tmp<n>".
Status writeFileAtomically(const std::string& path, const std::string& content, FileEnv& env = FileEnv::system());
Status writeFileAtomically(const std::string& path, const Produce& content, FileEnv& env = FileEnv::system());
// The temporary name an atomic write of `path` uses: "<path>.tmp<n>", n random.
std::string atomicTemporaryName(const std::string& path);
// rename(2) through the seam.
Status renameFile(const std::string& from, const std::string& to, FileEnv& env = FileEnv::system());
// Syncs a directory so that renames and creations inside it survive a crash.
Status syncDirectory(const std::string& path, FileEnv& env = FileEnv::system());
// Appends one line and syncs it.
Status appendLine(const std::string& path, const std::string& line, FileEnv& env = FileEnv::system());
// Appends lines in one write and one sync.
Status appendLines(const std::string& path, const std::vector<std::string>& lines, FileEnv& env = FileEnv::system());

// What an append of records (lines) to a shared log did. A failed write may still have put some
// of the lines in the file: `whole` counts those, from the first, whose text landed in full (a
// line whose text landed but whose line end did not counts: the next append ends it), so the
// caller can tell the records that are in the log from those that are not. A failed sync leaves
// every landed line in the file as far as anyone can tell, and maybe not on the disk.
struct AppendResult {
    Status status;        // the first failure, naming its step
    size_t whole = 0;     // lines whose text is in the file
    bool synced = false;  // the landed lines were synced (only asked for with `sync`)
};
// Appends lines to a log that other processes append to as well. The append holds the file's
// own exclusive lock (flock) for its few system calls, and starts with a line end when the file
// does not end in one, so that a line an earlier append tore (a full disk) ends there and never
// runs into the next record. The lines go in one write; with `sync` they are synced, and are even
// after a failed write, so that the lines that did land are on the disk.
AppendResult appendRecords(const std::string& path, const std::vector<std::string>& lines, bool sync,
                           FileEnv& env = FileEnv::system());
// The directory part of a path ("." when there is none).
std::string parentOf(const std::string& path);
// A name that is safe as one path component: letters, digits, ".", "-" and "_" are kept,
// everything else becomes "_"; "", "." and ".." become "_".
std::string safeFileName(const std::string& name);

}  // namespace gw
