// File-type detection through libmagic (FileType.h). The cookie's flags switch between the media
// type and the description for each call; both calls read the same bytes, and neither follows
// compressed content (archives are opened by their own reader, under its own limits).
#include "FileType.h"

#include <magic.h>

#include <mutex>
#include <vector>

namespace gw {
namespace {

// No decompression, no forking of helpers; errors as errors, not as a description.
constexpr int kBaseFlags = MAGIC_ERROR | MAGIC_NO_CHECK_COMPRESS;
// How far into the content the database looks. Every type it knows shows itself well within
// this; a bound keeps the text checks, which read all they are given, from costing more on a
// large attachment.
constexpr size_t kBytesExamined = 1024 * 1024;

std::string reasonOf(magic_t cookie) {
    const char* e = magic_error(cookie);
    return e != nullptr ? e : "no reason given";
}

}  // namespace

void FileTypeDetector::CookieClose::operator()(magic_set* cookie) const { magic_close(cookie); }

Status FileTypeDetector::open(const std::string& databasePath, std::unique_ptr<FileTypeDetector>& out) {
    const std::string shown =
        databasePath.empty() ? std::string("the system magic database") : "magic database '" + databasePath + "'";
    Cookie cookie(magic_open(kBaseFlags));
    if (!cookie) return Status::permanentFailure("cannot open libmagic for " + shown);
    if (magic_load(cookie.get(), databasePath.empty() ? nullptr : databasePath.c_str()) != 0) {
        return Status::permanentFailure("cannot load " + shown + ": " + reasonOf(cookie.get()));
    }
    const size_t bytesMax = kBytesExamined;
    if (magic_setparam(cookie.get(), MAGIC_PARAM_BYTES_MAX, &bytesMax) != 0) {
        return Status::permanentFailure("cannot set libmagic's limits for " + shown + ": " + reasonOf(cookie.get()));
    }
    out.reset(new FileTypeDetector(std::move(cookie)));
    return Status();
}

namespace {

// Detectors of threads that ended, for the next thread to take. The milter runs each SMTP
// connection on a thread of its own: without this, every connection would load the database
// again (a few milliseconds, more than typing its message's parts).
class IdleDetectors {
public:
    std::unique_ptr<FileTypeDetector> take() {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_idle.empty()) return nullptr;
        std::unique_ptr<FileTypeDetector> d = std::move(_idle.back());
        _idle.pop_back();
        return d;
    }
    void giveBack(std::unique_ptr<FileTypeDetector> d) {
        std::lock_guard<std::mutex> lock(_mutex);
        _idle.push_back(std::move(d));
    }

private:
    std::mutex _mutex;
    std::vector<std::unique_ptr<FileTypeDetector>> _idle;
};

IdleDetectors& idleDetectors() {
    static IdleDetectors idle;
    return idle;
}

// One thread's detector, handed on when the thread ends.
struct ThreadDetector {
    std::unique_ptr<FileTypeDetector> detector;
    Status failure;
    bool tried = false;
    ~ThreadDetector() {
        if (detector) idleDetectors().giveBack(std::move(detector));
    }
};

}  // namespace

FileTypeDetector* FileTypeDetector::forThisThread(Status& status) {
    // The failure is kept too, so that a database that does not load is tried once per thread.
    thread_local ThreadDetector mine;
    if (!mine.tried) {
        mine.tried = true;
        IdleDetectors& idle = idleDetectors();  // made before `mine` can hold a detector to give back
        mine.detector = idle.take();
        if (!mine.detector) mine.failure = open(std::string(), mine.detector);
    }
    status = mine.failure;
    return mine.detector.get();
}

Status FileTypeDetector::detect(const char* data, size_t size, DetectedType& out, bool describe) {
    out = DetectedType();
    magic_t cookie = _cookie.get();
    static const char kEmpty = '\0';
    if (data == nullptr) data = &kEmpty;
    if (magic_setflags(cookie, kBaseFlags | MAGIC_MIME_TYPE) != 0) {
        return Status::temporaryFailure("libmagic refused its flags: " + reasonOf(cookie));
    }
    const char* type = magic_buffer(cookie, data, size);
    if (type == nullptr) return Status::temporaryFailure("libmagic cannot tell the type: " + reasonOf(cookie));
    std::string mediaType = type;
    for (char& c : mediaType)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (describe) {
        if (magic_setflags(cookie, kBaseFlags) != 0) {
            return Status::temporaryFailure("libmagic refused its flags: " + reasonOf(cookie));
        }
        const char* description = magic_buffer(cookie, data, size);
        if (description == nullptr) {
            return Status::temporaryFailure("libmagic cannot describe the content: " + reasonOf(cookie));
        }
        out.description = description;
    }
    out.mediaType = std::move(mediaType);
    return Status();
}

}  // namespace gw
