#pragma once

namespace KOLM {

// The host's logger. The library reads `level` directly and logs through `log`.
class LogMsg {
public:
    virtual ~LogMsg() = default;
    virtual void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;

    int level = 0;
};

}  // namespace KOLM
