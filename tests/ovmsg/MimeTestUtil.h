#pragma once
// Helpers shared by the mail-message library tests.
#include "OvMsg.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace mimetest {

struct MessageDeleter {
    void operator()(OvMsgMailMessage* m) const { OvMsg_DeleteMailMessage(m); }
};
using MessagePtr = std::unique_ptr<OvMsgMailMessage, MessageDeleter>;

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string fixturePath(const std::string& name) { return std::string(FA_TEST_DATA) + "/mime/" + name; }
inline std::string fixture(const std::string& name) { return readFile(fixturePath(name)); }

inline MessagePtr parse(const std::string& bytes, const char* sender = "alice@example.org",
                        std::vector<std::string> rcpts = {"bob@example.com"}) {
    int err = 0;
    return MessagePtr(OvMsg_ParseMailMessage(bytes.data(), bytes.size(), sender, rcpts, &err));
}

inline std::string write(const OvMsgMailMessage* m) {
    std::string out;
    OvMsg_WriteMailMessage(m, out);
    return out;
}

// Files of a directory (sorted), without README/LICENSE files.
inline std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || n.rfind("LICENSE", 0) == 0 || n.rfind("README", 0) == 0) continue;
        out.push_back(dir + "/" + n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

inline std::vector<std::string> fixtureFiles() { return listDir(std::string(FA_TEST_DATA) + "/mime"); }
inline std::string corpusDir() { return std::string(FA_CORPUS_DIR) + "/mime-samples"; }

// CI sets FA_REQUIRE_CORPUS=1 (scripts/run-tests): there a missing corpus must turn the run red
// instead of letting it pass with the real-mail checks quietly skipped.
inline bool corpusRequired() {
    const char* v = std::getenv("FA_REQUIRE_CORPUS");
    return v != nullptr && v[0] != '\0' && std::string(v) != "0";
}

// A message of about `size` bytes: a short text part and a base64 attachment that fills it up.
inline std::string largeMessage(size_t size) {
    std::string in = "From: a@example.org\nSubject: large\nMIME-Version: 1.0\n"
                     "Content-Type: multipart/mixed; boundary=\"L\"\n\n--L\nContent-Type: text/plain\n\nsee below\n"
                     "--L\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n";
    const std::string line = std::string(76, 'Q') + "\n";
    in.reserve(size + 200);
    while (in.size() < size) in += line;
    return in + "--L--\n";
}

}  // namespace mimetest

// Ends the test when the corpus is missing: a failure where it is required, else a skip that
// says what was not checked.
#define FA_NEED_CORPUS(present)                                                                    \
    do {                                                                                           \
        if (!(present)) {                                                                          \
            if (mimetest::corpusRequired())                                                        \
                FAIL() << "no corpus at " << mimetest::corpusDir() << " (FA_REQUIRE_CORPUS is set)"; \
            GTEST_SKIP() << "no corpus at " << mimetest::corpusDir() << ": the real-mail checks are not run"; \
        }                                                                                          \
    } while (0)

namespace mimetest {

// The longest line (without its line break) of a text.
inline size_t longestLine(const std::string& s) {
    size_t best = 0, cur = 0;
    for (char c : s) {
        if (c == '\n') {
            best = std::max(best, cur);
            cur = 0;
        } else if (c != '\r') {
            ++cur;
        }
    }
    return std::max(best, cur);
}

// True when every line break of the text is CR LF (crlf) or a bare LF (!crlf).
inline bool uniformLineEnds(const std::string& s, bool crlf) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' && crlf != (i > 0 && s[i - 1] == '\r')) return false;
        if (s[i] == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n')) return false;
    }
    return true;
}

// Every entity of the message in walk order.
inline std::vector<OvMsgEntity*> walk(OvMsgMailMessage* m) {
    std::vector<OvMsgEntity*> out;
    for (OvMsgEntity* e = m->rootEntity(); e && out.size() < 100000; e = e->nextEntity()) out.push_back(e);
    return out;
}

inline std::string headerValue(OvMsgEntity* e, const char* name, const char** charset = nullptr) {
    OvMsgHeaderField* f = e->findHeader(name, 1);
    if (!f) return "<none>";
    const char* cs = nullptr;
    std::string v = f->value(&cs);
    if (charset) *charset = cs;
    return v;
}

}  // namespace mimetest
