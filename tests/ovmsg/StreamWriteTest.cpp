// Writing a message into a sink as it is produced: the same bytes as the whole-string write,
// no whole copy of a large message on the way, and a sink's failure ends the write.
#include "MimeTestUtil.h"
#include "msgu.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cerrno>
#include <string>

using namespace mimetest;

namespace {

// Keeps only a count and a running checksum: what the writer itself allocates is then all that
// the heap gains while it writes.
class TallySink : public OvMsgByteSink {
public:
    int put(const char* data, size_t size) override {
        ++calls;
        bytes += size;
        for (size_t i = 0; i < size; ++i) sum = sum * 31 + static_cast<unsigned char>(data[i]);
        return 0;
    }
    size_t calls = 0, bytes = 0;
    unsigned long long sum = 0;
};

unsigned long long checksum(const std::string& s) {
    TallySink t;
    t.put(s.data(), s.size());
    return t.sum;
}

// Accepts `room` bytes, then fails every put.
class FullDiskSink : public OvMsgByteSink {
public:
    explicit FullDiskSink(size_t room) : room(room) {}
    int put(const char* data, size_t size) override {
        if (failed) ++afterFailure;
        if (failed || got.size() + size > room) {
            failed = true;
            return ENOSPC;
        }
        got.append(data, size);
        return 0;
    }
    size_t room;
    std::string got;
    size_t afterFailure = 0;
    bool failed = false;
};

}  // namespace

TEST(OvMsgStreamWrite, AnEditedLargeMessageIsWrittenWithoutACopyOfIt) {
    const std::string in = largeMessage(8u * 1024 * 1024);
    MessagePtr m = parse(in);
    ASSERT_TRUE(m);
    ASSERT_TRUE(msgu::setHeader(m->rootEntity(), "Subject", "still large", nullptr));
    const std::string whole = write(m.get());
    ASSERT_EQ(whole.size(), in.size() + 6);

    TallySink sink;
    const size_t before = mallinfo2().uordblks;
    size_t peak = before;
    {
        ASSERT_EQ(OvMsg_WriteMailMessageTo(m.get(), sink), 0);
        peak = std::max(peak, static_cast<size_t>(mallinfo2().uordblks));
    }
    EXPECT_EQ(sink.bytes, whole.size());
    EXPECT_EQ(sink.sum, checksum(whole));
    // The unchanged attachment goes out from the received bytes, not from a copy.
    EXPECT_LT(sink.calls, 50u);
    EXPECT_LT(peak - before, 64u * 1024);
}

TEST(OvMsgStreamWrite, ASinkThatFailsEndsTheWriteWithItsError) {
    const std::string in = "From: a@example.org\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                           "--b\nContent-Type: text/plain\n\none\n--b\nContent-Type: text/plain\n\ntwo\n--b--\n";
    for (bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited" : "unchanged");
        MessagePtr m = parse(in);
        ASSERT_TRUE(m);
        if (edited) {
            ASSERT_TRUE(msgu::setHeader(m->rootEntity(), "Subject", "changed", nullptr));
        }
        const std::string whole = write(m.get());
        for (size_t room : {size_t(0), size_t(10), whole.size() / 2, whole.size() - 1}) {
            SCOPED_TRACE(room);
            FullDiskSink sink(room);
            EXPECT_EQ(OvMsg_WriteMailMessageTo(m.get(), sink), ENOSPC);
            // Nothing is put after the first refusal, and what was accepted is the message's start.
            EXPECT_EQ(whole.compare(0, sink.got.size(), sink.got), 0);
            EXPECT_EQ(sink.afterFailure, 0u);
        }
        FullDiskSink roomy(whole.size());
        EXPECT_EQ(OvMsg_WriteMailMessageTo(m.get(), roomy), 0);
        EXPECT_EQ(roomy.got, whole);
    }
}
