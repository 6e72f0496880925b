#pragma once
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "DoneLog.h"
#include "SpoolFiles.h"

namespace gw {

// The staged name of a spool file: "<final>.<writer id>.tmp" for a process that holds a writer
// lease (WriterLease.h), so that another process can tell when its writer is gone, and
// "<final>.tmp" without one (and from earlier versions), which only a start that has the spool to
// itself judges.
std::string stagedName(const std::string& finalPath, const std::string& writer = std::string());
// The final path and writer id (empty for the old form) of a staged name; false for any other
// name, "<name>.tmp<digits>" of an atomic write included.
bool parseStagedName(const std::string& stagedPath, std::string& finalPath, std::string& writer);

// When a transaction's files reach the disk.
enum class Durability {
    Immediate,  // each file is synced as it is written: commit() alone finishes the message
    Grouped,    // files are written without waiting; a CommitGroup syncs many messages' files at once
};

// The spool files of one message appear together or not at all.
//
// Each file is staged: written in full to its staged name (stagedName), invisible to readers. On commit, the
// staged files are synced, then one line in the done log records the input as finished and names
// every staged file; then each is renamed to its final name and the directories are synced once
// per directory. A crash before the done-log line leaves only staged files: the next start
// removes them and the message is still only at its input. A crash after it leaves staged files
// that the done log names: the next start renames them (SpoolRecovery). Either way each message
// ends in exactly one place. One transaction belongs to one message and one thread at a time.
//
// Two more kinds of file ride along, outside the spool: the caller's copy of the message
// (--out), visible before the done-log line as a file the caller wrote itself would be, and the
// report of the outcome, visible only after it (a report never tells of files that are not
// there). A crash between leaves at most "<name>.tmp<n>" beside them.
class SpoolTransaction {
public:
    // `doneLog` empty: no spool directory is configured; commit then only renames. Every file
    // step goes through `env`, which must outlive the transaction.
    explicit SpoolTransaction(std::string doneLog, Durability durability = Durability::Immediate,
                              FileEnv& env = FileEnv::system());
    ~SpoolTransaction();
    SpoolTransaction(const SpoolTransaction&) = delete;
    SpoolTransaction& operator=(const SpoolTransaction&) = delete;

    Durability durability() const { return _durability; }
    FileEnv& env() const { return _env; }
    const std::string& doneLog() const { return _doneLog; }

    // Stages every file or none; the first failure when not. A name already staged (or named
    // twice) is refused with EEXIST: no copy replaces another.
    Status stage(const std::vector<std::pair<std::string, std::string>>& files);
    Status stage(const std::vector<std::pair<std::string, Produce>>& files);
    bool staged(const std::string& finalPath) const;
    // The input's digest, for the done log's note of the caller's copy (below).
    void setInputDigest(std::string digest) { _inputDigest = std::move(digest); }
    // The caller's copy of the message. Immediate: written atomically at once.
    // Grouped, with an input digest: its name goes in the done log (unsynced) before it can
    // appear, so that a rerun with --skip-done writes the same file rather than a second copy.
    Status stageOutput(const std::string& path, const std::string& content);
    Status stageOutput(const std::string& path, const Produce& content);
    // The outcome's report, made visible after the done-log line.
    Status stageReport(const std::string& path, const std::string& content);
    // A file the commit takes away after the staged files are visible (a queued message's
    // claimed file). The done-log line names it, so a crash after that line cannot leave the
    // message in two places: the next start removes it. Abort leaves it where it is.
    void removeOnCommit(const std::string& path) { _removed.push_back(path); }
    bool empty() const { return _files.empty(); }
    // The done-log line is written: the files are the message's, whatever became of a rename.
    bool committed() const { return _finished; }

    // Syncs, writes the done-log line, then makes the staged files visible. A failure names the
    // step; when the done-log line cannot be written nothing becomes visible. A line that landed
    // but could not be synced commits all the same (committed() is true, with the failure
    // returned): a duplicate after a crash costs less than a loss.
    Status commit(DoneRecord record);
    // Removes every staged file; the message stays wherever else it is.
    void abort();

    // The steps of commit(), in this order, for a group that shares the syncs and the done-log
    // write among many transactions. `dirs` collects the directories to sync after each step.
    Status syncWrites();
    // The files written and not yet synced (grouped durability), for a group that syncs their
    // filesystems instead; markSynced() then says that it did.
    std::vector<std::string> unsyncedFiles() const;
    void markSynced() { _synced = true; }
    Status publishOutputs(std::set<std::string>& dirs);
    // The done-log line's text for this transaction's files.
    std::string doneLine(DoneRecord record) const;
    Status publish(std::set<std::string>& dirs);

private:
    struct Pending {
        std::string temp, final;
    };
    std::string staging(const std::string& finalPath) const { return stagedName(finalPath, _writer); }

    FileEnv& _env;
    std::string _doneLog;
    std::string _writer;  // this process's leased writer id when the transaction began, or empty
    Durability _durability;
    std::vector<std::string> _files;  // final paths, in staging order
    std::vector<Pending> _outputs, _reports;
    std::vector<std::string> _removed;
    std::string _inputDigest;
    bool _finished = false;
    bool _synced = false;
};

// Syncs each directory once; the first failure names its directory.
Status syncDirectories(const std::set<std::string>& dirs, FileEnv& env = FileEnv::system());
// "cannot record the outcome in '<log>' (<step>: <reason>)" for a done-log append that failed.
Status doneLogFailure(const std::string& doneLog, const Status& append);

}  // namespace gw
