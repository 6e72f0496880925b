#include "CommitGroup.h"

#include <cstring>
#include <map>
#include <set>

#include <sys/stat.h>

#include "SpoolFiles.h"

namespace gw {
namespace {

void settleQuietly(const CommitGroup::Settle& settle, const Status& status, bool committed) {
    // A settle that throws (out of memory) must not take the flushing thread, and the other
    // messages of the group, with it: the done log already has what matters.
    try {
        settle(status, committed);
    } catch (...) {
    }
}

}  // namespace

CommitGroup::CommitGroup(std::string doneLog, Limits limits, FileEnv& env)
    : _doneLog(std::move(doneLog)), _limits(limits), _env(env), _timer([this] { timerLoop(); }) {}

CommitGroup::~CommitGroup() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wake.notify_all();
    _timer.join();
    flush();
}

void CommitGroup::add(std::unique_ptr<SpoolTransaction> transaction, DoneRecord record, Settle settle) {
    std::unique_lock<std::mutex> lock(_mutex);
    // A full group goes to the flushing thread while this one goes on with the next message;
    // only when a second group has filled up behind it does this one wait.
    _drained.wait(lock, [this] { return _waiting.size() < 2 * _limits.messages || _stopping; });
    if (_waiting.empty()) _oldest = std::chrono::steady_clock::now();
    _waiting.push_back({std::move(transaction), std::move(record), std::move(settle)});
    lock.unlock();
    _wake.notify_all();
}

void CommitGroup::flush() {
    std::lock_guard<std::mutex> order(_flushing);
    std::vector<Entry> batch;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        batch.swap(_waiting);
    }
    _drained.notify_all();
    if (!batch.empty()) commitAll(batch);
}

void CommitGroup::timerLoop() {
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stopping) {
        if (_waiting.empty()) {
            _wake.wait(lock);
            continue;
        }
        auto due = _oldest + _limits.delay;
        if (_waiting.size() < _limits.messages && std::chrono::steady_clock::now() < due) {
            _wake.wait_until(lock, due);
            continue;
        }
        lock.unlock();
        flush();
        lock.lock();
    }
}

// One syncfs per filesystem the group wrote to stands in for an fsync per file. Where it fails,
// the transactions fall back to their own fsyncs, which say which file could not be synced.
void CommitGroup::syncFilesystems(std::vector<Entry>& batch) {
    std::map<dev_t, std::string> filesystems;
    std::map<dev_t, std::vector<SpoolTransaction*>> writers;
    size_t files = 0;
    for (auto& e : batch) {
        std::set<dev_t> devices;
        for (const auto& f : e.transaction->unsyncedFiles()) {
            struct stat st;
            if (::stat(f.c_str(), &st) != 0) return;  // let the fsyncs tell what is wrong
            filesystems.emplace(st.st_dev, f);
            devices.insert(st.st_dev);
            ++files;
        }
        for (dev_t d : devices) writers[d].push_back(e.transaction.get());
    }
    if (files < 2 * filesystems.size()) return;  // no cheaper than the fsyncs
    std::set<SpoolTransaction*> unsynced;
    for (const auto& fs : filesystems) {
        if (!syncFilesystem(fs.second, _env).ok()) {
            for (auto* t : writers[fs.first]) unsynced.insert(t);
        }
    }
    for (auto& e : batch) {
        if (unsynced.count(e.transaction.get()) == 0) e.transaction->markSynced();
    }
}

// The steps of SpoolTransaction::commit, each taken for the whole group before the next.
void CommitGroup::commitAll(std::vector<Entry>& batch) {
    std::vector<Entry*> live;
    auto fail = [](Entry& e, const Status& status) {
        e.transaction->abort();
        settleQuietly(e.settle, status, false);
    };
    syncFilesystems(batch);
    for (auto& e : batch) {
        if (Status s = e.transaction->syncWrites(); !s.ok()) {
            fail(e, s);
        } else {
            live.push_back(&e);
        }
    }

    // The callers' copies are on disk before the lines that say they were written.
    std::set<std::string> outputDirs;
    std::vector<Entry*> ready;
    for (Entry* e : live) {
        std::set<std::string> dirs;
        if (Status s = e->transaction->publishOutputs(dirs); !s.ok()) {
            fail(*e, s);
        } else {
            outputDirs.insert(dirs.begin(), dirs.end());
            ready.push_back(e);
        }
    }
    if (Status s = syncDirectories(outputDirs, _env); !s.ok()) {
        for (Entry* e : ready) fail(*e, s);
        return;
    }
    // What a line that landed but may not survive adds to its message's outcome.
    Status unsure;
    if (!_doneLog.empty() && !ready.empty()) {
        std::vector<std::string> lines;
        for (Entry* e : ready) lines.push_back(e->transaction->doneLine(e->record));
        AppendResult a = appendRecords(_doneLog, lines, true, _env);
        if (!a.status.ok()) {
            Status failed = doneLogFailure(_doneLog, a.status);
            // A line in the log is a commit, whatever became of the lines after it.
            for (size_t i = a.whole; i < ready.size(); ++i) fail(*ready[i], failed);
            ready.resize(a.whole);
            if (!a.synced) {
                unsure = failed.withText(failed.text() + "; finished all the same, so a rerun may repeat it");
            }
        }
    }

    std::set<std::string> dirs;
    std::vector<Status> late(ready.size());
    std::vector<std::set<std::string>> ownDirs(ready.size());
    for (size_t i = 0; i < ready.size(); ++i) {
        late[i] = ready[i]->transaction->publish(ownDirs[i]);
        dirs.insert(ownDirs[i].begin(), ownDirs[i].end());
    }
    std::map<std::string, Status> failedDirs;
    for (const auto& d : dirs) {
        if (Status s = syncDirectories({d}, _env); !s.ok()) failedDirs[d] = s;
    }
    for (size_t i = 0; i < ready.size(); ++i) {
        for (const auto& d : ownDirs[i]) {
            auto it = failedDirs.find(d);
            if (late[i].ok() && it != failedDirs.end()) late[i] = it->second;
        }
        if (late[i].ok()) late[i] = unsure;
        settleQuietly(ready[i]->settle, late[i], true);
    }
}

}  // namespace gw
