#pragma once
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace gw {

// Progress of a batch for a person watching a terminal: "done/total, messages/s, ETA" on one
// line of stderr, redrawn at most a few times a second. The caller decides whether anyone is
// watching (stderr is a terminal); a disabled progress prints nothing. Safe to call from every
// worker thread.
class ScanProgress {
public:
    ScanProgress(size_t total, bool enabled, FILE* out = stderr);
    ~ScanProgress();  // ends the line it drew
    ScanProgress(const ScanProgress&) = delete;
    ScanProgress& operator=(const ScanProgress&) = delete;

    // One more input finished (or skipped).
    void advance();

private:
    std::mutex _mutex;
    size_t _total;
    size_t _done = 0;
    bool _enabled;
    bool _drawn = false;
    FILE* _out;
    std::chrono::steady_clock::time_point _start, _lastDraw;
};

// The text of one progress line: "17/100 messages, 4.2 messages/s, ETA 0:00:20".
std::string progressText(size_t done, size_t total, double seconds);

}  // namespace gw
