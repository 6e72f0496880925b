/*
 * Sends one message to an SMTP relay through libcurl. parseHostPort turns the relay text into a
 * host and port. sendSmtp checks the envelope, builds the recipient list and URL, converts the
 * body to CRLF and uploads it through readChunk in one blocking transfer, returning false with a
 * one-line reason on failure.
 */
#include "SmtpSender.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace gw {
namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Upload {
    const std::string* data;
    size_t offset = 0;
};

// libcurl calls this repeatedly for body bytes and it copies up to size*count of them from offset.
// With 10 bytes left and 16384 of room it copies 10, and the next call returns 0, which ends the
// upload.
size_t readChunk(char* buffer, size_t size, size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    size_t room = size * count;
    size_t left = up->data->size() - up->offset;
    size_t n = left < room ? left : room;
    std::memcpy(buffer, up->data->data() + up->offset, n);
    up->offset += n;
    return n;
}

std::string toCrlf(const std::string& in) {
    std::string out;
    out.reserve(in.size() + in.size() / 40);
    for (size_t i = 0; i < in.size(); ++i) {
        // A bare LF gains a CR and an existing CRLF is kept, so "a\nb\r\nc" becomes "a\r\nb\r\nc".
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out.push_back('\r');
        out.push_back(in[i]);
    }
    return out;
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

bool parseHostPort(const std::string& text, unsigned defaultPort, std::string& host, unsigned& port) {
    std::string h = text;
    std::string p;
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string::npos) return false;
        // In the bracketed form, "[::1]:2525" gives host ::1 and port 2525; anything after the ]
        // that is not a colon is dropped.
        p = close + 1 < h.size() && h[close + 1] == ':' ? h.substr(close + 2) : "";
        h = h.substr(1, close - 1);
    } else if (std::count(h.begin(), h.end(), ':') == 1) {
        // Exactly one colon means host:port, while an unbracketed IPv6 address with several colons
        // stays whole and gets the default port.
        p = h.substr(h.find(':') + 1);
        h = h.substr(0, h.find(':'));
    }
    if (h.empty() || h.find_first_of(" \t\r\n/@") != std::string::npos) return false;
    port = defaultPort;
    if (!p.empty()) {
        // At most five digits are passed to stoul, so the conversion cannot overflow; 0 and values
        // above 65535 are refused.
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
        port = static_cast<unsigned>(std::stoul(p));
        if (port == 0 || port > 65535) return false;
    }
    host = h;
    return true;
}

bool sendSmtp(const std::string& host, unsigned port, const std::string& from,
              const std::vector<std::string>& recipients, const std::string& data, std::string& reason) {
    static std::once_flag once;
    // libcurl's global setup runs once per process, even when several threads send at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    if (recipients.empty()) {
        reason = "no recipients";
        return false;
    }
    // Envelope addresses go into SMTP commands: a line break would start a new command.
    if (hasLineBreak(from)) {
        reason = "sender holds a line break";
        return false;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        reason = "cannot initialise curl";
        return false;
    }
    std::unique_ptr<curl_slist, SlistDeleter> rcpts;
    for (const auto& r : recipients) {
        if (hasLineBreak(r)) {
            reason = "recipient holds a line break";
            return false;
        }
        curl_slist* next = curl_slist_append(rcpts.get(), ("<" + r + ">").c_str());
        if (next == nullptr) {
            reason = "out of memory";
            return false;
        }
        // curl_slist_append returns the list's head, so the old pointer is released rather than
        // freed before the head is taken back; on failure the list built so far stays owned and is
        // freed.
        rcpts.release();
        rcpts.reset(next);
    }
    std::string url = "smtp://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port);
    std::string body = toCrlf(data);
    Upload upload{&body};
    char errorText[CURL_ERROR_SIZE] = {0};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts.get());
    // The transfer goes on when the server refuses some recipients, as long as at least one is
    // accepted.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readChunk);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        reason = errorText[0] ? errorText : curl_easy_strerror(rc);
        return false;
    }
    return true;
}

}  // namespace gw
