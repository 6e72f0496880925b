#pragma once
#include <string>
#include <utility>
#include <vector>

#include "DoneLog.h"

namespace gw {

// The spool files of one message appear together or not at all.
//
// Each file is staged: written in full to "<final>.tmp" and synced, invisible to readers. On
// commit, one line in the done log records the input as finished and names every staged file;
// then each is renamed to its final name and the directories are synced once per directory.
// A crash before the done-log line leaves only staged files: the next start removes them and the
// message is still only at its input. A crash after it leaves staged files that the done log
// names: the next start renames them (SpoolRecovery). Either way each message ends in exactly one
// place. One transaction belongs to one message and one thread.
class SpoolTransaction {
public:
    // `doneLog` empty: no spool directory is configured; commit then only renames.
    explicit SpoolTransaction(std::string doneLog);
    ~SpoolTransaction();
    SpoolTransaction(const SpoolTransaction&) = delete;
    SpoolTransaction& operator=(const SpoolTransaction&) = delete;

    // Stages every file or none; 0 or the errno of the first failure.
    int stage(const std::vector<std::pair<std::string, std::string>>& files);
    bool staged(const std::string& finalPath) const;
    // A file the commit takes away after the staged files are visible (a queued message's
    // claimed file). The done-log line names it, so a crash after that line cannot leave the
    // message in two places: the next start removes it. Abort leaves it where it is.
    void removeOnCommit(const std::string& path) { _removed.push_back(path); }
    bool empty() const { return _files.empty(); }
    // The done-log line is written: the files are the message's, whatever became of a rename.
    bool committed() const { return _finished; }

    // Writes the done-log line, then makes the staged files visible. 0 or an errno value with
    // `error` naming the step; when the done-log line cannot be written nothing becomes visible.
    int commit(DoneRecord record, std::string& error);
    // Removes every staged file; the message stays wherever else it is.
    void abort();

private:
    std::string _doneLog;
    std::vector<std::string> _files;  // final paths, in staging order
    std::vector<std::string> _removed;
    bool _finished = false;
};

// The staged name of a spool file.
inline std::string stagedName(const std::string& finalPath) { return finalPath + ".tmp"; }

}  // namespace gw
