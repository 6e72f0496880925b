#pragma once
// Whether bytes can be a message at all: every message begins with a header field. The scan's
// argument check and the decision on bytes the MTA hands over (scan --pipe) ask the same question.
#include <cstddef>
#include <string>

namespace gw {

// Enough to find the colon of any header field name in use.
constexpr size_t kHeaderProbe = 1024;

// True when the text begins with a header field ("Name:" with a name of printable ASCII),
// which every message has and random bytes almost never do.
bool startsWithHeaderBlock(const std::string& bytes);

}  // namespace gw
