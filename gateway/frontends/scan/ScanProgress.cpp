// The batch progress line. It only writes to the terminal; nothing depends on it.
#include "ScanProgress.h"

#include <cmath>

namespace gw {

namespace {
constexpr auto kRedraw = std::chrono::milliseconds(200);
}

std::string progressText(size_t done, size_t total, double seconds) {
    char text[128];
    double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    int n = std::snprintf(text, sizeof text, "%zu/%zu messages, %.1f messages/s", done, total, rate);
    // A negative snprintf result (an encoding error) gives an empty text rather than a huge
    // length.
    std::string out(text, n > 0 ? static_cast<size_t>(n) : 0);
    if (done >= total) return out + ", done";
    if (rate <= 0) return out + ", ETA unknown";
    // Seconds left at the current rate: 83 left at 4.2 messages/s gives lround(19.76) = 20,
    // printed as "ETA 0:00:20".
    long eta = std::lround(static_cast<double>(total - done) / rate);
    std::snprintf(text, sizeof text, ", ETA %ld:%02ld:%02ld", eta / 3600, eta / 60 % 60, eta % 60);
    return out + text;
}

ScanProgress::ScanProgress(size_t total, bool enabled, FILE* out)
    : _total(total), _enabled(enabled), _out(out), _start(std::chrono::steady_clock::now()), _lastDraw(_start) {}

ScanProgress::~ScanProgress() {
    if (!_enabled) return;
    std::lock_guard<std::mutex> lock(_mutex);
    // The newline moves the cursor off the redrawn line only if a line was drawn, so a batch with
    // nothing shown prints nothing.
    if (_drawn) std::fputc('\n', _out);
    std::fflush(_out);
}

void ScanProgress::advance() {
    if (!_enabled) return;
    std::lock_guard<std::mutex> lock(_mutex);
    ++_done;
    auto now = std::chrono::steady_clock::now();
    // Redraws are skipped within 200 ms of the last one, except for the final input, so the line
    // always ends showing total/total and "done".
    if (_done < _total && now - _lastDraw < kRedraw) return;
    _lastDraw = now;
    double seconds = std::chrono::duration<double>(now - _start).count();
    // \r and erase-to-end: the line is redrawn in place.
    std::fprintf(_out, "\r%s\033[K", progressText(_done, _total, seconds).c_str());
    std::fflush(_out);
    _drawn = true;
}

}  // namespace gw
