// Reads at most kHeaderProbe bytes, so the answer costs the same for any size of message.
#include "HeaderBlock.h"

namespace gw {

bool startsWithHeaderBlock(const std::string& bytes) {
    size_t i = 0;
    while (i < bytes.size() && i < kHeaderProbe) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == ':') return i > 0;
        if (c < 33 || c > 126) return false;
        ++i;
    }
    return false;
}

}  // namespace gw
