/*
 * Formats log lines with a millisecond timestamp, the level and, inside a message, its queue id,
 * writing them under a mutex to an append-mode file or to stderr. Per-thread pointers tie the
 * capture list and the current message to the calling thread, so neither needs the lock;
 * MessageScope saves and restores the previous pointer, which makes scopes nest.
 */
#include "GatewayLog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace gw {
namespace {
// thread_local: each thread captures into its own list only.
thread_local GatewayLog::Lines* t_capture = nullptr;
// The queue id of the message this thread works on; null outside every message.
thread_local const std::string* t_message = nullptr;
}

GatewayLog::MessageScope::MessageScope(const std::string& queueId) : _previous(t_message) { t_message = &queueId; }

GatewayLog::MessageScope::~MessageScope() { t_message = _previous; }

GatewayLog::GatewayLog(int lvl) { level = lvl; }

GatewayLog::~GatewayLog() {
    if (_file != nullptr) std::fclose(_file);
}

bool GatewayLog::openFile(const std::string& path, std::string& error) {
    if (path.empty()) return true;
    // 0640: the log names senders and recipients, which are not everyone's to read.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    FILE* f = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (f == nullptr) {
        error = "cannot open log file '" + path + "': " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // The old file is closed only once the new one opened, so a failed open keeps the current
    // output.
    if (_file != nullptr) std::fclose(_file);
    _file = f;
    return true;
}

void GatewayLog::beginCapture(Lines* into) { t_capture = into; }
void GatewayLog::endCapture() { t_capture = nullptr; }

void GatewayLog::log(int lvl, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    // Text beyond 4095 bytes is cut off.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);

    // Captured before the quiet check, so a quiet run still fills the report.
    if (t_capture != nullptr) t_capture->emplace_back(lvl, text);
    if (_quiet) return;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    localtime_r(&tv.tv_sec, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    // Only the write and flush are serialized, so lines from different threads never interleave.
    std::lock_guard<std::mutex> lock(_mutex);
    FILE* out = _file != nullptr ? _file : stderr;
    if (t_message != nullptr) {
        std::fprintf(out, "%s.%03ld L%d %s: %s\n", stamp, static_cast<long>(tv.tv_usec / 1000), lvl,
                     t_message->empty() ? "-" : t_message->c_str(), text);
    } else {
        std::fprintf(out, "%s.%03ld L%d %s\n", stamp, static_cast<long>(tv.tv_usec / 1000), lvl, text);
    }
    std::fflush(out);
}

}  // namespace gw
