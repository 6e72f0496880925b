#pragma once
// What clamd's answer to one INSTREAM means. Its replies, NUL-terminated under the z prefix:
// "stream: OK" (clean), "stream: NAME FOUND" (infected: the name is everything between, spaces
// included, as clamd prints the signature's name as it is), "INSTREAM size limit exceeded. ERROR"
// (the stream passed clamd's StreamMaxLength: the same content will never pass) and
// "<reason> ERROR" for anything clamd could not do (out of memory, a database reload, a file it
// could not write), which may pass. Any other text is a clamd we do not understand: a failure,
// never a clean verdict.
#include <string>

#include "Status.h"

namespace gw {

// The finding of one scan; meaningful only with a successful Status beside it.
struct ScanVerdict {
    enum class Kind { Clean, Infected, OverLimit };
    Kind kind = Kind::Clean;
    std::string virusName;  // Infected only
};

// `reply` without its terminating NUL; `where` names the daemon in failure texts ("clamd at
// 'unix:/run/clamav/clamd.ctl'"). A reply that is no verdict is a temporary failure quoting it.
Status parseClamdReply(const std::string& reply, const std::string& where, ScanVerdict& out);

}  // namespace gw
