#pragma once
#include <deque>
#include <string>
#include <vector>

#include "OvMsg.h"
#include "SmtpSender.h"

namespace gw {

// A written message as a list of byte ranges, for a peer that reads it at its own pace (an SMTP
// upload): the received bytes that go out unchanged are referenced where they lie, only what was
// made anew (changed headers, a stamp, boundaries) is copied here. So a large message goes out
// without a second whole copy. The ranges are valid while this object lives and the message is
// neither changed nor deleted.
class MessagePieces : public OvMsgByteSink {
public:
    int put(const char* data, size_t size) override;
    int putLasting(const char* data, size_t size) override;

    const std::vector<ByteRange>& ranges() const { return _ranges; }
    // The bytes held here rather than referenced.
    size_t copiedBytes() const { return _copied; }

private:
    void add(const char* data, size_t size);

    std::vector<ByteRange> _ranges;
    // Chunks of copied bytes. A chunk is never appended to beyond its capacity, and a deque keeps
    // its elements in place, so ranges into the chunks stay valid.
    std::deque<std::string> _chunks;
    size_t _copied = 0;
};

}  // namespace gw
