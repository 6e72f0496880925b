// Building the host's result type. The text is composed only for a failure, so success stays a
// few bytes on the stack.
#include "Status.h"

#include <cstring>

namespace gw {

Status Status::temporaryFailure(std::string text, int error, const char* step) {
    return Status(Code::Temporary, std::move(text), error, step);
}

Status Status::permanentFailure(std::string text, int error, const char* step) {
    return Status(Code::Permanent, std::move(text), error, step);
}

Status Status::fromErrno(const char* step, const std::string& path, int error) {
    return Status(Code::Temporary, std::string(step) + " '" + path + "': " + std::strerror(error), error, step);
}

Status Status::withText(std::string text) const {
    if (ok()) return *this;
    return Status(_code, std::move(text), _error, _step);
}

}  // namespace gw
