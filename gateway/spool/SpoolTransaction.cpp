/*
 * Stages one message's spool files under names tagged with this process's writer id, plus the
 * caller's copy and a report, and makes them visible in a fixed order. The order is: sync, rename
 * the caller's copies, sync their directories, append the done-log line, rename staged files,
 * remove claimed files, rename reports, sync directories. commit() runs all of it; a group calls
 * syncWrites (or unsyncedFiles then markSynced), publishOutputs, doneLine and publish itself in
 * that order. Each staged file under a writer id is counted through noteStagedFiles while it is on
 * disk, so the lease can outlive the process. A failure before the done-log line aborts, as does
 * destruction of an unfinished transaction.
 */
#include "SpoolTransaction.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SpoolFiles.h"
#include "WriterLease.h"

namespace gw {
namespace {

// "cannot <what> '<path>': <reason>", the failure's own errno and step kept.
Status failure(const std::string& what, const std::string& path, const Status& status) {
    return status.withText("cannot " + what + " '" + path + "': " + std::strerror(status.error()));
}

// Removes a staged file this process made; one under the lease's id that cannot be removed stays
// counted, so the writer's lease outlives the process for a recoverer to find it.
void unstage(const std::string& staged, const std::string& writer) {
    // ENOENT counts as removed, since the file is gone either way; the count moves only with a
    // writer id, matching the increment in stage().
    if ((::unlink(staged.c_str()) == 0 || errno == ENOENT) && !writer.empty()) noteStagedFiles(-1);
}

}  // namespace

// The id is read once, so every staged name and count of this transaction agrees even if the lease
// is released meanwhile.
SpoolTransaction::SpoolTransaction(std::string doneLog, Durability durability, FileEnv& env)
    : _env(env), _doneLog(std::move(doneLog)), _writer(leasedWriterId()), _durability(durability) {}

SpoolTransaction::~SpoolTransaction() {
    // publish() sets _finished, so after the done-log line the destructor removes nothing; a
    // second abort() after a failed commit finds empty lists.
    if (!_finished) abort();
}

Status SpoolTransaction::stage(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::pair<std::string, Produce>> produced;
    // The string overload defers to the Produce one, so both share the duplicate check and the
    // rollback.
    for (const auto& f : files) produced.emplace_back(f.first, bytesOf(f.second));
    return stage(produced);
}

Status SpoolTransaction::stage(const std::vector<std::pair<std::string, Produce>>& files) {
    // A second copy under a name already staged would overwrite the first one's bytes and then
    // fail its rename at commit: it is refused before anything is written.
    for (size_t i = 0; i < files.size(); ++i) {
        if (staged(files[i].first)) return Status::fromErrno("stage", files[i].first, EEXIST);
        for (size_t j = 0; j < i; ++j) {
            // For {"a","b","a"} this fails at i=2 before any file is written.
            if (files[j].first == files[i].first) return Status::fromErrno("stage", files[i].first, EEXIST);
        }
    }
    // Marks where this call's files start: a rollback removes only these, never files from an
    // earlier stage() call.
    size_t before = _files.size();
    for (const auto& f : files) {
        Status s = _durability == Durability::Immediate ? writeFileSynced(staging(f.first), f.second, _env)
                                                        : writeFileUnsynced(staging(f.first), f.second, _env);
        if (!s.ok()) {
            // With two earlier files, x staged and y failing: before=2, staging(x) is removed and
            // _files shrinks back to 2.
            for (size_t i = before; i < _files.size(); ++i) unstage(staging(_files[i]), _writer);
            _files.resize(before);
            return s;
        }
        // Counted only with a writer id, as unstage() and publish() decrement only then.
        if (!_writer.empty()) noteStagedFiles(1);
        _files.push_back(f.first);
    }
    return Status();
}

bool SpoolTransaction::staged(const std::string& finalPath) const {
    for (const auto& f : _files) {
        if (f == finalPath) return true;
    }
    return false;
}

Status SpoolTransaction::stageOutput(const std::string& path, const std::string& content) {
    return stageOutput(path, bytesOf(content));
}

Status SpoolTransaction::stageOutput(const std::string& path, const Produce& content) {
    // Written straight to its final name and not tracked in _outputs, so abort() leaves it.
    if (_durability == Durability::Immediate) return writeFileAtomically(path, content, _env);
    std::string temp = atomicTemporaryName(path);
    if (Status s = writeFileUnsynced(temp, content, _env); !s.ok()) return s;
    // Held until publishOutputs() renames it or abort() unlinks it.
    _outputs.push_back({temp, path});
    // Only a hint for a rerun: a line that does not make it costs one more copy, never a message.
    if (!_inputDigest.empty() && !_doneLog.empty()) {
        (void)appendRecords(_doneLog, {outputRecordLine(_inputDigest, path)}, false, _env);
    }
    return Status();
}

Status SpoolTransaction::stageReport(const std::string& path, const std::string& content) {
    std::string temp = atomicTemporaryName(path);
    // Even when Immediate the report goes through a temporary, renamed only in publish() after the
    // done-log line.
    Status s = _durability == Durability::Immediate ? writeFileSynced(temp, content, _env)
                                                    : writeFileUnsynced(temp, content, _env);
    if (!s.ok()) return s;
    _reports.push_back({temp, path});
    return Status();
}

Status SpoolTransaction::syncWrites() {
    // _synced comes from markSynced() once a group synced the filesystems itself.
    if (_durability == Durability::Immediate || _synced) return Status();  // synced as they were written
    auto sync = [&](const std::string& path) {
        Status s = syncPath(path, _env);
        return s.ok() ? s : failure("sync", path, s);
    };
    for (const auto& o : _outputs) {
        if (Status s = sync(o.temp); !s.ok()) return s;
    }
    for (const auto& f : _files) {
        if (Status s = sync(staging(f)); !s.ok()) return s;
    }
    for (const auto& r : _reports) {
        if (Status s = sync(r.temp); !s.ok()) return s;
    }
    return Status();
}

std::vector<std::string> SpoolTransaction::unsyncedFiles() const {
    std::vector<std::string> files;
    // Same condition as syncWrites(): nothing is left to sync.
    if (_durability == Durability::Immediate || _synced) return files;
    for (const auto& o : _outputs) files.push_back(o.temp);
    for (const auto& f : _files) files.push_back(staging(f));
    for (const auto& r : _reports) files.push_back(r.temp);
    return files;
}

Status SpoolTransaction::publishOutputs(std::set<std::string>& dirs) {
    for (size_t i = 0; i < _outputs.size(); ++i) {
        if (Status s = renameFile(_outputs[i].temp, _outputs[i].final, _env); !s.ok()) {
            Status failed = failure("rename", _outputs[i].temp, s);
            // Those already renamed are the caller's copies now; the rest go with abort().
            _outputs.erase(_outputs.begin(), _outputs.begin() + static_cast<long>(i));
            return failed;
        }
        dirs.insert(parentOf(_outputs[i].final));
    }
    // Everything is renamed, so a later abort() has no output left to touch.
    _outputs.clear();
    return Status();
}

std::string SpoolTransaction::doneLine(DoneRecord record) const {
    // The file list is always this transaction's staged final paths; the claimed files go in
    // separately.
    record.files = _files;
    return doneRecordLine(record, _removed);
}

Status SpoolTransaction::publish(std::set<std::string>& dirs) {
    // Set before any rename: once publishing starts the files belong to the message even if a
    // rename fails, and committed() reports it.
    _finished = true;
    Status first;
    // Keeps the first failure only; every later step still runs.
    auto note = [&](const Status& s) {
        if (first.ok()) first = s;
    };
    for (const auto& f : _files) {
        // On failure the done log names the file: the next start finishes this rename.
        if (Status s = renameFile(staging(f), f, _env); !s.ok()) {
            note(failure("rename", staging(f), s));
        } else if (!_writer.empty()) {
            // Only a successful rename lowers the count; a failed one keeps the lease for a
            // recoverer.
            noteStagedFiles(-1);
        }
        dirs.insert(parentOf(f));
    }
    for (const auto& f : _removed) {
        // On failure the done log names the file: the next start removes it.
        if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
            note(failure("remove", f, Status::fromErrno("unlink", f, errno)));
        }
        dirs.insert(parentOf(f));
    }
    for (const auto& r : _reports) {
        if (Status s = renameFile(r.temp, r.final, _env); !s.ok()) {
            note(failure("rename", r.temp, s));
            ::unlink(r.temp.c_str());
        }
        dirs.insert(parentOf(r.final));
    }
    _reports.clear();
    return first;
}

Status doneLogFailure(const std::string& doneLog, const Status& append) {
    return append.withText("cannot record the outcome in '" + doneLog + "' (" + append.step() + ": " +
                           std::strerror(append.error()) + ")");
}

Status SpoolTransaction::commit(DoneRecord record) {
    std::set<std::string> outputDirs, dirs;
    Status status = syncWrites();
    // The caller's copies become visible before the done-log line.
    if (status.ok()) status = publishOutputs(outputDirs);
    // The caller's copy is on disk before the line that says it was written.
    if (status.ok()) status = syncDirectories(outputDirs, _env);
    Status unsure;
    // Without a done log there is no line to write: commit goes straight to publishing.
    if (status.ok() && !_doneLog.empty()) {
        AppendResult a = appendRecords(_doneLog, {doneLine(std::move(record))}, true, _env);
        // No whole line landed: the message is not committed and everything is aborted.
        if (a.whole == 0) {
            status = doneLogFailure(_doneLog, a.status);
        } else if (!a.synced) {
            // The line is in the log: the message is committed, whether or not it reaches the disk.
            Status text = doneLogFailure(_doneLog, a.status);
            // Kept aside while publishing goes ahead, as the line already commits the message.
            unsure = text.withText(text.text() + "; finished all the same, so a rerun may repeat it");
        }
    }
    if (!status.ok()) {
        // Outputs already renamed were dropped from _outputs and stay; staged files and
        // temporaries are removed.
        abort();
        return status;
    }
    Status first = publish(dirs);
    // A publish failure outranks the unsynced-line notice; a directory sync failure shows only
    // when nothing came before it.
    if (first.ok()) first = unsure;
    if (Status d = syncDirectories(dirs, _env); !d.ok() && first.ok()) first = d;
    return first;
}

void SpoolTransaction::abort() {
    // _removed is left alone, so a claimed file stays where it is.
    for (const auto& f : _files) unstage(staging(f), _writer);
    for (const auto& o : _outputs) ::unlink(o.temp.c_str());
    for (const auto& r : _reports) ::unlink(r.temp.c_str());
    _files.clear();
    _outputs.clear();
    _reports.clear();
}

std::string stagedName(const std::string& finalPath, const std::string& writer) {
    // "q/m1" gives "q/m1.<id>.tmp" with a writer id and "q/m1.tmp" without one.
    return writer.empty() ? finalPath + ".tmp" : finalPath + "." + writer + ".tmp";
}

bool parseStagedName(const std::string& stagedPath, std::string& finalPath, std::string& writer) {
    static const std::string kTail = ".tmp";
    // The name must be longer than ".tmp" and end with it, so "m.tmp3" is refused here.
    if (stagedPath.size() <= kTail.size() ||
        stagedPath.compare(stagedPath.size() - kTail.size(), kTail.size(), kTail) != 0) {
        return false;
    }
    std::string rest = stagedPath.substr(0, stagedPath.size() - kTail.size());
    size_t dot = rest.rfind('.');
    size_t slash = rest.rfind('/');
    // The dot must follow the last slash: "d.v/m.tmp" gives rest "d.v/m", the dot before the
    // slash, so the old form with final path "d.v/m".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && isWriterId(rest.substr(dot + 1))) {
        writer = rest.substr(dot + 1);
        finalPath = rest.substr(0, dot);
    } else {
        writer.clear();
        finalPath = rest;
    }
    // A final path ending in '/' names a directory, as for "q/.tmp".
    return !finalPath.empty() && finalPath.back() != '/';
}

Status syncDirectories(const std::set<std::string>& dirs, FileEnv& env) {
    Status first;
    for (const auto& d : dirs) {
        Status s = syncDirectory(d, env);
        // Later directories are still synced after a failure.
        if (!s.ok() && first.ok()) first = failure("sync directory", d, s);
    }
    return first;
}

}  // namespace gw
