// Checking and reading the message arguments. A check opens the file and reads its first bytes
// only; the whole file is read when the message is processed. Nothing here writes anything.
#include "ScanInputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "SafeText.h"
#include "UniqueFd.h"
#include "SpoolFiles.h"

namespace gw {

const char* const kStdinInput = "-";

namespace {

std::string cannotRead(const std::string& path, int error) {
    return "cannot read '" + visible(path) + "': " + std::strerror(error);
}

// Reads until end of file or `limit` bytes; 0 or an errno value.
int readAll(int fd, std::string& out, size_t limit) {
    char buffer[65536];
    while (out.size() < limit) {
        size_t want = std::min(sizeof buffer, limit - out.size());
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

bool checkContent(const std::string& path, const std::string& head, std::string& error) {
    if (head.empty()) {
        error = "'" + visible(path) + "' is empty";
        return false;
    }
    if (!startsWithHeaderBlock(head)) {
        error = "'" + visible(path) + "' has no header block (it does not begin with a header field)";
        return false;
    }
    return true;
}

// Opens a path for reading, refusing anything but a regular file; -1 with `error` set.
int openRegular(const std::string& path, std::string& error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer before it can be refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = cannotRead(path, errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = cannotRead(path, errno);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "'" + visible(path) + (S_ISDIR(st.st_mode) ? "' is a directory" : "' is not a regular file");
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

bool checkInput(const std::string& path, std::string& bytes, std::string& error) {
    bytes.clear();
    if (path == kStdinInput) {
        int rc = readAll(STDIN_FILENO, bytes, std::string::npos);
        if (rc != 0) {
            error = "cannot read standard input: " + std::string(std::strerror(rc));
            return false;
        }
        return checkContent("standard input", bytes, error);
    }
    UniqueFd fd(openRegular(path, error));
    if (fd.get() < 0) return false;
    std::string head;
    int rc = readAll(fd.get(), head, kHeaderProbe);
    if (rc != 0) {
        error = cannotRead(path, rc);
        return false;
    }
    return checkContent(path, head, error);
}

bool readStandardInput(std::string& bytes, std::string& error) {
    bytes.clear();
    int rc = readAll(STDIN_FILENO, bytes, std::string::npos);
    if (rc != 0) error = "cannot read standard input: " + std::string(std::strerror(rc));
    return rc == 0;
}

bool readInput(const std::string& path, std::string& bytes, std::string& error) {
    bytes.clear();
    UniqueFd fd(openRegular(path, error));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    int rc = readAll(fd.get(), bytes, std::string::npos);
    if (rc != 0) {
        error = cannotRead(path, rc);
        return false;
    }
    // Checked before the run began; a file changed since then is refused the same way.
    return checkContent(path, bytes, error);
}

std::vector<std::string> outputNames(const std::string& dir, const std::vector<std::string>& inputs) {
    std::vector<std::string> out;
    std::set<std::string> taken;
    auto exists = [&](const std::string& base) {
        struct stat st {};
        return ::lstat((base + ".eml").c_str(), &st) == 0 || ::lstat((base + ".json").c_str(), &st) == 0;
    };
    for (const auto& input : inputs) {
        std::string name = input == kStdinInput ? std::string("stdin") : input;
        size_t slash = name.find_last_of('/');
        if (slash != std::string::npos) name = name.substr(slash + 1);
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
        name = safeFileName(name);
        std::string base = dir + "/" + name;
        for (unsigned n = 2; taken.count(base) != 0 || exists(base); ++n) base = dir + "/" + name + "-" + std::to_string(n);
        taken.insert(base);
        out.push_back(base + ".eml");
    }
    return out;
}

}  // namespace gw
