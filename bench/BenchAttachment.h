#pragma once
// Corpus messages with one file attached: the message becomes a multipart/mixed of its own body
// (with its own content fields) and the file, base64 as a mail program writes it, so a
// benchmark can measure what an attachment costs the rules on real mail. The corpus carries no
// attachments of its own to speak of; pdf30k() is a typical one.
#include <cctype>
#include <string>

namespace benchattach {

inline std::string base64(const std::string& in) {
    static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t line = 0;
    for (size_t i = 0; i < in.size(); i += 3) {
        const unsigned b0 = static_cast<unsigned char>(in[i]);
        const unsigned b1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
        const unsigned b2 = i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0;
        out += digits[b0 >> 2];
        out += digits[((b0 & 3) << 4) | (b1 >> 4)];
        out += i + 1 < in.size() ? digits[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out += i + 2 < in.size() ? digits[b2 & 63] : '=';
        if (++line == 19) {
            out += "\r\n";
            line = 0;
        }
    }
    if (line != 0) out += "\r\n";
    return out;
}

inline bool startsField(const std::string& line, const char* name) {
    const size_t n = std::char_traits<char>::length(name);
    if (line.size() <= n || line[n] != ':') return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

// `message` as a multipart/mixed of its own body and `bytes` attached as `fileName` of `type`.
// The content fields go to the body's part, MIME-Version is written anew, the rest stay.
inline std::string withAttachment(const std::string& message, const std::string& fileName, const std::string& type,
                                  const std::string& bytes) {
    size_t end = message.find("\n\n");
    size_t crlfEnd = message.find("\r\n\r\n");
    size_t bodyAt;
    if (crlfEnd != std::string::npos && (end == std::string::npos || crlfEnd < end)) {
        end = crlfEnd + 2;
        bodyAt = crlfEnd + 4;
    } else if (end != std::string::npos) {
        end += 1;
        bodyAt = end + 1;
    } else {
        end = bodyAt = message.size();
    }
    enum class To { Outer, Inner, Nowhere } to = To::Outer;
    std::string outer, inner;
    for (size_t at = 0; at < end;) {
        size_t nl = message.find('\n', at);
        nl = nl == std::string::npos || nl >= end ? end : nl + 1;
        const std::string line = message.substr(at, nl - at);
        if (line[0] != ' ' && line[0] != '\t') {
            to = startsField(line, "MIME-Version")                                                          ? To::Nowhere
                 : startsField(line, "Content-Type") || startsField(line, "Content-Transfer-Encoding") ? To::Inner
                                                                                                       : To::Outer;
        }
        if (to == To::Outer) outer += line;
        if (to == To::Inner) inner += line;
        at = nl;
    }
    const std::string boundary = "=_bench_part_7f3a";
    return outer + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" +
           boundary + "\r\n" + inner + "\r\n" + message.substr(bodyAt) + "\r\n--" + boundary +
           "\r\nContent-Type: " + type + "; name=\"" + fileName + "\"\r\nContent-Disposition: attachment; filename=\"" +
           fileName + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(bytes) + "--" + boundary + "--\r\n";
}

// A clean PDF of about 30 KB: clamd reads its objects, as it would a real one.
inline const std::string& pdf30k() {
    static const std::string bytes = [] {
        std::string text;
        for (int i = 0; text.size() < 30 * 1024; ++i) {
            text += "BT /F1 10 Tf 72 " + std::to_string(720 - i % 60 * 12) + " Td (Line " + std::to_string(i) +
                    " of the quarterly report: revenue, costs and the outlook.) Tj ET\n";
        }
        return "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
               "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
               "3 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>\nendobj\n"
               "4 0 obj\n<< /Length " +
               std::to_string(text.size()) + " >>\nstream\n" + text + "endstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
    }();
    return bytes;
}

}  // namespace benchattach
