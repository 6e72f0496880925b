#include "SpoolTransaction.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "SpoolFiles.h"
#include "WriterLease.h"

namespace gw {
namespace {

std::string failure(const std::string& what, const std::string& path, int rc) {
    return "cannot " + what + " '" + path + "': " + std::strerror(rc);
}

// Removes a staged file this process made; one under the lease's id that cannot be removed stays
// counted, so the writer's lease outlives the process for a recoverer to find it.
void unstage(const std::string& staged, const std::string& writer) {
    if ((::unlink(staged.c_str()) == 0 || errno == ENOENT) && !writer.empty()) noteStagedFiles(-1);
}

}  // namespace

SpoolTransaction::SpoolTransaction(std::string doneLog, Durability durability, FileEnv& env)
    : _env(env), _doneLog(std::move(doneLog)), _writer(leasedWriterId()), _durability(durability) {}

SpoolTransaction::~SpoolTransaction() {
    if (!_finished) abort();
}

int SpoolTransaction::stage(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::pair<std::string, Produce>> produced;
    for (const auto& f : files) produced.emplace_back(f.first, bytesOf(f.second));
    return stage(produced);
}

int SpoolTransaction::stage(const std::vector<std::pair<std::string, Produce>>& files) {
    // A second copy under a name already staged would overwrite the first one's bytes and then
    // fail its rename at commit: it is refused before anything is written.
    for (size_t i = 0; i < files.size(); ++i) {
        if (staged(files[i].first)) return EEXIST;
        for (size_t j = 0; j < i; ++j) {
            if (files[j].first == files[i].first) return EEXIST;
        }
    }
    size_t before = _files.size();
    for (const auto& f : files) {
        int rc = _durability == Durability::Immediate ? writeFileSynced(staging(f.first), f.second, _env)
                                                      : writeFileUnsynced(staging(f.first), f.second, _env);
        if (rc != 0) {
            for (size_t i = before; i < _files.size(); ++i) unstage(staging(_files[i]), _writer);
            _files.resize(before);
            return rc;
        }
        if (!_writer.empty()) noteStagedFiles(1);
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

int SpoolTransaction::stageOutput(const std::string& path, const std::string& content) {
    return stageOutput(path, bytesOf(content));
}

int SpoolTransaction::stageOutput(const std::string& path, const Produce& content) {
    if (_durability == Durability::Immediate) return writeFileAtomically(path, content, _env);
    std::string temp = atomicTemporaryName(path);
    if (int rc = writeFileUnsynced(temp, content, _env)) return rc;
    _outputs.push_back({temp, path});
    // Only a hint for a rerun: a line that does not make it costs one more copy, never a message.
    if (!_inputDigest.empty() && !_doneLog.empty()) {
        appendRecords(_doneLog, {outputRecordLine(_inputDigest, path)}, false, _env);
    }
    return 0;
}

int SpoolTransaction::stageReport(const std::string& path, const std::string& content) {
    std::string temp = atomicTemporaryName(path);
    int rc = _durability == Durability::Immediate ? writeFileSynced(temp, content, _env)
                                                  : writeFileUnsynced(temp, content, _env);
    if (rc != 0) return rc;
    _reports.push_back({temp, path});
    return 0;
}

int SpoolTransaction::syncWrites(std::string& error) {
    if (_durability == Durability::Immediate || _synced) return 0;  // synced as they were written
    auto sync = [&](const std::string& path) {
        int rc = syncPath(path, _env);
        if (rc != 0) error = failure("sync", path, rc);
        return rc;
    };
    for (const auto& o : _outputs) {
        if (int rc = sync(o.temp)) return rc;
    }
    for (const auto& f : _files) {
        if (int rc = sync(staging(f))) return rc;
    }
    for (const auto& r : _reports) {
        if (int rc = sync(r.temp)) return rc;
    }
    return 0;
}

std::vector<std::string> SpoolTransaction::unsyncedFiles() const {
    std::vector<std::string> files;
    if (_durability == Durability::Immediate || _synced) return files;
    for (const auto& o : _outputs) files.push_back(o.temp);
    for (const auto& f : _files) files.push_back(staging(f));
    for (const auto& r : _reports) files.push_back(r.temp);
    return files;
}

int SpoolTransaction::publishOutputs(std::set<std::string>& dirs, std::string& error) {
    for (size_t i = 0; i < _outputs.size(); ++i) {
        if (int rc = renameFile(_outputs[i].temp, _outputs[i].final, _env)) {
            error = failure("rename", _outputs[i].temp, rc);
            // Those already renamed are the caller's copies now; the rest go with abort().
            _outputs.erase(_outputs.begin(), _outputs.begin() + static_cast<long>(i));
            return rc;
        }
        dirs.insert(parentOf(_outputs[i].final));
    }
    _outputs.clear();
    return 0;
}

std::string SpoolTransaction::doneLine(DoneRecord record) const {
    record.files = _files;
    return doneRecordLine(record, _removed);
}

int SpoolTransaction::publish(std::set<std::string>& dirs, std::string& error) {
    _finished = true;
    int first = 0;
    auto note = [&](int rc, const std::string& text) {
        if (rc != 0 && first == 0) {
            first = rc;
            error = text;
        }
    };
    for (const auto& f : _files) {
        // On failure the done log names the file: the next start finishes this rename.
        if (int rc = renameFile(staging(f), f, _env)) {
            note(rc, failure("rename", staging(f), rc));
        } else if (!_writer.empty()) {
            noteStagedFiles(-1);
        }
        dirs.insert(parentOf(f));
    }
    for (const auto& f : _removed) {
        // On failure the done log names the file: the next start removes it.
        if (::unlink(f.c_str()) != 0 && errno != ENOENT) note(errno, failure("remove", f, errno));
        dirs.insert(parentOf(f));
    }
    for (const auto& r : _reports) {
        if (int rc = renameFile(r.temp, r.final, _env)) {
            note(rc, failure("rename", r.temp, rc));
            ::unlink(r.temp.c_str());
        }
        dirs.insert(parentOf(r.final));
    }
    _reports.clear();
    return first;
}

int SpoolTransaction::commit(DoneRecord record, std::string& error) {
    std::set<std::string> outputDirs, dirs;
    int rc = syncWrites(error);
    if (rc == 0) rc = publishOutputs(outputDirs, error);
    // The caller's copy is on disk before the line that says it was written.
    if (rc == 0) rc = syncDirectories(outputDirs, error, _env);
    int unsure = 0;
    if (rc == 0 && !_doneLog.empty()) {
        AppendResult a = appendRecords(_doneLog, {doneLine(std::move(record))}, true, _env);
        std::string text = std::string("cannot record the outcome in '") + _doneLog + "' (" +
                           fileStepName(a.step) + ": " + std::strerror(a.error) + ")";
        if (a.whole == 0) {
            rc = a.error;
            error = text;
        } else if (!a.synced) {
            // The line is in the log: the message is committed, whether or not it reaches the disk.
            unsure = a.error;
            error = text + "; finished all the same, so a rerun may repeat it";
        }
    }
    if (rc != 0) {
        abort();
        return rc;
    }
    std::string lineError = error;
    int first = publish(dirs, error);
    if (first == 0 && unsure != 0) {
        first = unsure;
        error = lineError;
    }
    std::string dirError;
    if (int d = syncDirectories(dirs, dirError, _env); d != 0 && first == 0) {
        first = d;
        error = dirError;
    }
    return first;
}

void SpoolTransaction::abort() {
    for (const auto& f : _files) unstage(staging(f), _writer);
    for (const auto& o : _outputs) ::unlink(o.temp.c_str());
    for (const auto& r : _reports) ::unlink(r.temp.c_str());
    _files.clear();
    _outputs.clear();
    _reports.clear();
}

std::string stagedName(const std::string& finalPath, const std::string& writer) {
    return writer.empty() ? finalPath + ".tmp" : finalPath + "." + writer + ".tmp";
}

bool parseStagedName(const std::string& stagedPath, std::string& finalPath, std::string& writer) {
    static const std::string kTail = ".tmp";
    if (stagedPath.size() <= kTail.size() ||
        stagedPath.compare(stagedPath.size() - kTail.size(), kTail.size(), kTail) != 0) {
        return false;
    }
    std::string rest = stagedPath.substr(0, stagedPath.size() - kTail.size());
    size_t dot = rest.rfind('.');
    size_t slash = rest.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && isWriterId(rest.substr(dot + 1))) {
        writer = rest.substr(dot + 1);
        finalPath = rest.substr(0, dot);
    } else {
        writer.clear();
        finalPath = rest;
    }
    return !finalPath.empty() && finalPath.back() != '/';
}

int syncDirectories(const std::set<std::string>& dirs, std::string& error, FileEnv& env) {
    int first = 0;
    for (const auto& d : dirs) {
        int rc = syncDirectory(d, env);
        if (rc != 0 && first == 0) {
            first = rc;
            error = "cannot sync directory '" + d + "': " + std::strerror(rc);
        }
    }
    return first;
}

}  // namespace gw
