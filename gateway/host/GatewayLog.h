#pragma once
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "LogMsg.h"

namespace gw {

// The host's logger: timestamped lines to stderr or a file, and, for the report, a copy of the
// lines logged on the current thread while a capture is active.
// Levels: 1 failures and messages held or not placed (what an administrator must look at),
// 2 settings reports, decisions and each message's fate, 3 tracing. `log_level` N prints 1..N.
// A line logged on a thread that is working on a message starts with that message's queue id
// ("QUEUEID: text"), so that every line about a message can be found by its id; the captured
// copy for the report keeps the text as logged.
class GatewayLog : public KOLM::LogMsg {
public:
    explicit GatewayLog(int lvl = 2);
    ~GatewayLog() override;

    // Empty path: stderr. False with a reason when the file cannot be opened.
    bool openFile(const std::string& path, std::string& error);
    // No output at all (the lines are still captured); for --json runs that print JSON only.
    void setQuiet(bool quiet) { _quiet = quiet; }

    void log(int lvl, const char* format, ...) override __attribute__((format(printf, 3, 4)));

    using Lines = std::vector<std::pair<int, std::string>>;
    // Lines logged on this thread between begin and end are also appended to `into`.
    static void beginCapture(Lines* into);
    static void endCapture();
    // Ours: begin/end as a scope, so that no path out of a message's work leaves it capturing.
    class Capture {
    public:
        explicit Capture(Lines* into) { beginCapture(into); }
        ~Capture() { endCapture(); }
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;
    };

    // Ours: the message the current thread works on, for the lines it logs until the scope ends.
    // The id is borrowed and read at each line, so it may be filled in once the message has one
    // ("-" until then); it must outlive the scope. Scopes nest: the inner one counts.
    class MessageScope {
    public:
        explicit MessageScope(const std::string& queueId);
        ~MessageScope();
        MessageScope(const MessageScope&) = delete;
        MessageScope& operator=(const MessageScope&) = delete;

    private:
        const std::string* _previous;
    };

private:
    std::mutex _mutex;
    FILE* _file = nullptr;
    bool _quiet = false;
};

}  // namespace gw
