#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DoneLog.h"
#include "SpoolTransaction.h"

namespace gw {

// Makes the spool files of many messages durable together: a batch pays for one round of syncs,
// one done-log write and one sync per directory instead of a round per message.
//
// A message joins with its grouped transaction and its done-log record; its outcome is settled
// (logged, reported) only after the flush that carries it, so nothing is ever said to be
// delivered before it is on disk. The group's done-log lines go in one append; when a full disk
// or a failing device cuts it short, the messages whose lines landed whole are committed (the log
// says so, and the log is never cut back) and only the others roll back; when the lines landed
// but their sync failed, nobody can tell whether they will survive, so the messages are finished
// too: a duplicate after a crash costs less than a message lost. A flush happens when the group holds `messages` messages, when
// the oldest has waited `delay`, and when the group is destroyed; it runs on the group's own
// thread, so the messages' work goes on meanwhile, and a message joining while `2 * messages`
// wait blocks until the flush takes them. Thread-safe; the settle callbacks run on the flushing
// thread, one flush at a time, in the order messages joined.
class CommitGroup {
public:
    struct Limits {
        size_t messages = 64;
        std::chrono::milliseconds delay{200};
    };
    // Success: every file is durable and visible. Otherwise `committed` tells whether the
    // done-log line was written (then the message is done and the failure is a late step's) or
    // not (then nothing of it became visible).
    using Settle = std::function<void(const Status& status, bool committed)>;

    // The group's own file steps (the syncs, the done-log append) go through `env`, on whichever
    // thread flushes; it must outlive the group. The transactions' steps go through their own.
    explicit CommitGroup(std::string doneLog, Limits limits, FileEnv& env = FileEnv::system());
    ~CommitGroup();
    CommitGroup(const CommitGroup&) = delete;
    CommitGroup& operator=(const CommitGroup&) = delete;

    void add(std::unique_ptr<SpoolTransaction> transaction, DoneRecord record, Settle settle);
    // Flushes what is waiting now.
    void flush();

private:
    struct Entry {
        std::unique_ptr<SpoolTransaction> transaction;
        DoneRecord record;
        Settle settle;
    };

    void commitAll(std::vector<Entry>& batch);
    void syncFilesystems(std::vector<Entry>& batch);
    void timerLoop();

    const std::string _doneLog;
    const Limits _limits;
    FileEnv& _env;
    std::mutex _mutex;  // guards the fields below
    std::condition_variable _wake;     // the timer: a message joined, or the group is stopping
    std::condition_variable _drained;  // the adders: a flush took the waiting messages
    std::vector<Entry> _waiting;
    std::chrono::steady_clock::time_point _oldest;
    bool _stopping = false;
    std::mutex _flushing;  // one flush at a time, so messages settle in the order they joined
    std::thread _timer;
};

}  // namespace gw
