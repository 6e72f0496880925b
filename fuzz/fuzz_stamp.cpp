// Stamp insertion by the message library (OvMsgMailMessage::insertStamp), with both the
// message and the stamp text taken from the input.
//
// Input layout: when the input holds a NUL byte, what comes before the first NUL is an options
// byte followed by the stamp text, and what follows it is the message; without a NUL the
// whole input is the message (so plain .eml files are good seeds) and a fixed stamp with the
// default options is used. The options byte picks placement (bit 0), the destination charset
// (bits 1-3), the stamp's source charset (bit 4) and the body search depth (bits 5-6).
//
// Checked for every input, besides the sanitizers:
//  - an insertion that fails leaves the message as it was: it is written back byte for byte;
//  - an insertion that succeeds writes a message that reads back, in which every part with
//    content that is not text/plain, text/html, multipart or message/rfc822 still holds
//    exactly the bytes it held before (only body text takes the stamp; a part added for the
//    stamp is text), and which has no line over 998 bytes that the input did not have.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MimeModel.h"
#include "OvMsg.h"

namespace {

const size_t kMaxInput = 64 * 1024;
const size_t kLongestLine = 998;

const char kDefaultStamp[] = "Confidential & <internal>\r\nCaf\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E end";
const char* const kDestinations[] = {nullptr, "utf-8", "iso-8859-1", "iso-2022-jp",
                                     "shift_jis", "us-ascii", "windows-1252", "x-no-such-charset"};
const char* const kSources[] = {"utf-8", "iso-8859-1"};
const int kDepths[] = {20, 0, 1, 3};

struct MessageDeleter {
    void operator()(OvMsgMailMessage* m) const { OvMsg_DeleteMailMessage(m); }
};
using MessagePtr = std::unique_ptr<OvMsgMailMessage, MessageDeleter>;

struct LocatorDeleter {
    void operator()(OvMsgResourceLocator* l) const { OvMsg_DeleteResourceLocator(l); }
};

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "fuzz_stamp: %s\n", why);
    std::abort();
}

MessagePtr parse(const std::string& bytes) {
    int error = 0;
    return MessagePtr(OvMsg_ParseMailMessage(bytes.data(), bytes.size(), "alice@example.org", {"bob@example.com"},
                                             &error));
}

std::string write(const OvMsgMailMessage* msg) {
    std::string out;
    if (OvMsg_WriteMailMessage(msg, out) != OVMSG_OK) fail("a parsed message cannot be written");
    return out;
}

// The encoded bytes of every leaf that stamping must not touch.
// Every entity is visited, enclosed messages included: the part list does not go into a message
// whose top is itself message/rfc822, but once a stamp part sits beside it, it does.
std::multiset<std::string> untouchable(const OvMsgMailMessage* msg) {
    std::multiset<std::string> out;
    for (OvMsgEntity* entity = msg->rootEntity(); entity != nullptr; entity = entity->nextEntity()) {
        auto* e = static_cast<ovmsg::EntityImpl*>(entity);
        if (!e->children().empty() || e->removed()) continue;
        const std::string type = e->mediaType();
        // A container without parts (a multipart without boundary, a message/rfc822 part
        // without a message) has no bytes to keep, but may list as a leaf or not depending on
        // whether it is enclosed beside a new stamp part.
        // A message/rfc822 part whose content is not a message (no header) holds it as a leaf;
        // enclosed beside a stamp part, the same bytes read as a message with a header only.
        if (e->isMultipart() || e->entityKind() == 3 || type == "message/rfc822" || type == "text/plain" ||
            type == "text/html")
            continue;
        std::string bytes = e->encodedContent();
        if (!bytes.empty()) out.insert(std::move(bytes));
    }
    return out;
}

std::set<std::string> longLines(const std::string& bytes) {
    std::set<std::string> out;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        size_t length = end - start;
        if (length > 0 && bytes[end - 1] == '\r') --length;
        if (length > kLongestLine) out.insert(bytes.substr(start, length));
        start = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const char* nul = static_cast<const char*>(std::memchr(text, '\0', size));

    uint8_t options = 0;
    std::string stamp = kDefaultStamp;
    std::string message(text, size);
    if (nul != nullptr) {
        const size_t head = static_cast<size_t>(nul - text);
        if (head > 0) options = data[0];
        stamp.assign(text + (head > 0 ? 1 : 0), head > 0 ? head - 1 : 0);
        message.assign(nul + 1, size - head - 1);
    }
    const int placement = (options & 1) ? 1 : 2;
    const char* destination = kDestinations[(options >> 1) & 7];
    const char* source = kSources[(options >> 4) & 1];
    const int depth = kDepths[(options >> 5) & 3];

    MessagePtr msg = parse(message);
    if (!msg) fail("parsing failed on a valid envelope");
    const std::multiset<std::string> before = untouchable(msg.get());

    std::unique_ptr<OvMsgResourceLocator, LocatorDeleter> locator(
        OvMsg_CreateResourceLocator(stamp.data(), 1, stamp.size(), stamp.size(), 1));
    if (!locator) fail("no locator");
    const int rc = msg->insertStamp(placement, locator.get(), depth, source, destination);
    const std::string out = write(msg.get());

    if (rc != OVMSG_OK) {
        if (out != message) fail("a failed insertion changed the message");
        return 0;
    }
    MessagePtr again = parse(out);
    if (!again) fail("the stamped message does not read back");
    if (write(again.get()) != out) fail("the stamped message is not written back unchanged");
    if (untouchable(again.get()) != before) fail("a part that is not body text changed");
    const std::set<std::string> oldLong = longLines(message);
    for (const std::string& line : longLines(out)) {
        if (oldLong.count(line) == 0) fail("stamping made a line longer than 998 bytes");
    }
    return 0;
}
