/*
 * Makes a message's spool files visible together. stage writes each file under its staged name.
 * commit appends one done-log line naming those files and the files to remove, then renames,
 * unlinks and syncs each touched directory once. abort, or the destructor before a commit, unlinks
 * whatever is still staged. _files holds the final paths staged so far, and _finished turns true
 * once the done-log line is written; from then on neither abort nor the destructor touches the
 * files. removeOnCommit entries must be added before commit, which writes them into that line.
 */
#include "SpoolTransaction.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "SpoolFiles.h"

namespace gw {

SpoolTransaction::SpoolTransaction(std::string doneLog) : _doneLog(std::move(doneLog)) {}

SpoolTransaction::~SpoolTransaction() {
    if (!_finished) abort();
}

int SpoolTransaction::stage(const std::vector<std::pair<std::string, std::string>>& files) {
    // On a failure only the files this call staged are unlinked and dropped; files staged by
    // earlier calls stay staged.
    size_t before = _files.size();
    for (const auto& f : files) {
        int rc = writeFileSynced(stagedName(f.first), f.second);
        if (rc != 0) {
            for (size_t i = before; i < _files.size(); ++i) ::unlink(stagedName(_files[i]).c_str());
            _files.resize(before);
            return rc;
        }
        _files.push_back(f.first);
    }
    return 0;
}

bool SpoolTransaction::staged(const std::string& finalPath) const {
    for (const auto& f : _files) {
        if (f == finalPath) return true;
    }
    return false;
}

int SpoolTransaction::commit(DoneRecord record, std::string& error) {
    // The done-log line names every staged file, whatever the caller had put in record.files.
    record.files = _files;
    if (!_doneLog.empty()) {
        if (int rc = appendDoneRecord(_doneLog, record, _removed)) {
            error = std::string("cannot record the outcome in '") + _doneLog + "' (" + fileStepName(lastFailedStep()) +
                    ": " + std::strerror(rc) + ")";
            // Nothing became visible, so the staged files go and the message stays where it was.
            abort();
            return rc;
        }
    }
    _finished = true;
    // first keeps only the first errno; the later steps still run, so every rename, removal and
    // directory sync is tried.
    int first = 0;
    std::set<std::string> dirs;
    for (const auto& f : _files) {
        int rc = renameFile(stagedName(f), f);
        if (rc != 0 && first == 0) {
            // The done log names the file: the next start finishes this rename.
            first = rc;
            error = "cannot rename '" + stagedName(f) + "': " + std::strerror(rc);
        }
        dirs.insert(parentOf(f));
    }
    // A file already gone (ENOENT) counts as removed, so removing it a second time is no error.
    for (const auto& f : _removed) {
        if (::unlink(f.c_str()) != 0 && errno != ENOENT && first == 0) {
            // The done log names the file: the next start removes it.
            first = errno;
            error = "cannot remove '" + f + "': " + std::strerror(first);
        }
        dirs.insert(parentOf(f));
    }
    // The set makes each parent directory sync once, after all of its renames and removals.
    for (const auto& d : dirs) {
        int rc = syncDirectory(d);
        if (rc != 0 && first == 0) {
            first = rc;
            error = "cannot sync directory '" + d + "': " + std::strerror(rc);
        }
    }
    return first;
}

void SpoolTransaction::abort() {
    for (const auto& f : _files) ::unlink(stagedName(f).c_str());
    _files.clear();
}

}  // namespace gw
