// Reading clamd's INSTREAM reply: only the exact clean and found forms give a verdict, so a
// reply we misread can only ever hold a message back, never let it through unscanned.
#include "ClamdReply.h"

#include "SafeText.h"

namespace gw {
namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Status parseClamdReply(const std::string& raw, const std::string& where, ScanVerdict& out) {
    std::string reply = raw;
    // A reply to a command without the z prefix ends in a newline instead of the NUL.
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    const std::string prefix = "stream: ";
    if (reply == prefix + "OK") {
        out = ScanVerdict{ScanVerdict::Kind::Clean, std::string()};
        return Status();
    }
    if (reply == "INSTREAM size limit exceeded. ERROR") {
        out = ScanVerdict{ScanVerdict::Kind::OverLimit, std::string()};
        return Status();
    }
    const std::string found = " FOUND";
    if (reply.compare(0, prefix.size(), prefix) == 0 && endsWith(reply, found) &&
        reply.size() > prefix.size() + found.size()) {
        out = ScanVerdict{ScanVerdict::Kind::Infected,
                          reply.substr(prefix.size(), reply.size() - prefix.size() - found.size())};
        return Status();
    }
    if (endsWith(reply, " ERROR")) return Status::temporaryFailure(where + " failed: " + visible(reply));
    if (reply.empty()) return Status::temporaryFailure(where + " gave an empty reply");
    return Status::temporaryFailure(where + " gave a reply that is no verdict: '" + visible(reply) + "'");
}

}  // namespace gw
