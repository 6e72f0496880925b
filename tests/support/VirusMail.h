#pragma once
// Mail for the virus scanning tests: a text part and files attached base64, one per part, so a
// test can say which file must go and check that the others pass byte for byte (`part`).
#include <string>
#include <vector>

#include "support/SampleFiles.h"

namespace virusmail {

struct File {
    std::string name;
    std::string type;
    std::string bytes;
};

// The attachment part of `f`, as message() writes it.
inline std::string part(const File& f) {
    return "--BOUND\r\nContent-Type: " + f.type + "; name=\"" + f.name +
           "\"\r\nContent-Disposition: attachment; filename=\"" + f.name +
           "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + samplefiles::base64(f.bytes);
}

// The multipart body alone (what a milter gets as the body).
inline std::string body(const std::vector<File>& files) {
    std::string b = "--BOUND\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nThe files you asked for.\r\n";
    for (const File& f : files) b += part(f);
    return b + "--BOUND--\r\n";
}

inline std::string message(const std::vector<File>& files) {
    return "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"BOUND\"\r\n\r\n" +
           body(files);
}

}  // namespace virusmail
