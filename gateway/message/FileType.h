#pragma once
// What a part's bytes are, whatever its name and declared type say: the media type and the
// one-line description that the magic database gives for the content (an ELF header renamed
// `.pdf` is still "application/x-executable", "ELF 64-bit LSB executable, ...").
//
// A detector owns one libmagic cookie, opened and loaded once and closed with it. A cookie
// keeps state between calls and is not safe to share: a detector is used by one thread at a
// time. forThisThread() keeps one per thread for the callers that run on many; open() is for a
// caller that owns its own (and for the start-up check that the database loads at all).
#include <memory>
#include <string>

#include "Status.h"

struct magic_set;

namespace gw {

struct DetectedType {
    std::string mediaType;    // "type/subtype" in lower case, as the database names it
    std::string description;  // the database's text, e.g. "PDF document, version 1.4"
};

class FileTypeDetector {
public:
    // Opens a detector over the magic database at `databasePath` ("" for the system's). A
    // permanent failure, with the database named and libmagic's reason, when it does not load.
    static Status open(const std::string& databasePath, std::unique_ptr<FileTypeDetector>& out);

    // This thread's detector over the system's database, taken on first use from those of
    // threads that ended or else opened, and handed on when the thread ends; null with `status`
    // set when the database does not load. The detector must not be handed to another thread.
    static FileTypeDetector* forThisThread(Status& status);

    // The type of `size` bytes at `data`, and with `describe` its description (a second pass of
    // the database, as costly as the first). A failure (temporary: it says nothing about the
    // bytes) when libmagic cannot tell, with its reason; `out` is then empty.
    Status detect(const char* data, size_t size, DetectedType& out, bool describe = true);

    FileTypeDetector(const FileTypeDetector&) = delete;
    FileTypeDetector& operator=(const FileTypeDetector&) = delete;

private:
    struct CookieClose {
        void operator()(magic_set* cookie) const;
    };
    using Cookie = std::unique_ptr<magic_set, CookieClose>;

    explicit FileTypeDetector(Cookie cookie) : _cookie(std::move(cookie)) {}

    Cookie _cookie;  // owned; used by one thread at a time (see above)
};

}  // namespace gw
