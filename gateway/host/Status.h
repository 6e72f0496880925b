#pragma once
// The host's one result type: success, or a failure with a code that tells whether trying again
// could help (a full disk, a relay that is down) or not (a bad address, a refused id), and one
// line of text that says what failed: the step, the path and the system's reason where there are
// any. A failed system call also keeps its errno value and the name of its step, for the callers
// that compose their own text around them or hand a number on to a library interface.
//
// A success costs no allocation: the text is only built for a failure. Copies are cheap for the
// same reason, and a failure is rare.
#include <string>

namespace gw {

class [[nodiscard]] Status {
public:
    enum class Code : unsigned char { Ok, Temporary, Permanent };

    // Success.
    Status() = default;

    // A failure that may pass if tried again; `error` is an errno value when there is one.
    static Status temporaryFailure(std::string text, int error = 0, const char* step = nullptr);
    // A failure that will not pass by itself.
    static Status permanentFailure(std::string text, int error = 0, const char* step = nullptr);
    // A system call that failed on `path`: "<step> '<path>': <reason>". Temporary: a local file
    // step fails for a full disk, a failing device or a missing permission, all of which an
    // administrator can mend while the message waits.
    static Status fromErrno(const char* step, const std::string& path, int error);

    bool ok() const { return _code == Code::Ok; }
    bool temporary() const { return _code == Code::Temporary; }
    bool permanent() const { return _code == Code::Permanent; }
    Code code() const { return _code; }
    // Empty on success.
    const std::string& text() const { return _text; }
    // The errno value of a failed system call; 0 for success and for other failures.
    int error() const { return _error; }
    // The failed step's name ("fsync", "rename", ...); "" when none is known.
    const char* step() const { return _step ? _step : ""; }

    // The same failure told in another text (a caller's context around it); success stays one.
    Status withText(std::string text) const;

private:
    Status(Code code, std::string text, int error, const char* step)
        : _code(code), _error(error), _step(step), _text(std::move(text)) {}

    Code _code = Code::Ok;
    int _error = 0;
    const char* _step = nullptr;  // a string literal, never freed
    std::string _text;
};

}  // namespace gw
