// Sends one message over SMTP as one transaction and reports what the peer said to each
// recipient.
//
// libcurl, told to go on past a refused RCPT (CURLOPT_MAIL_RCPT_ALLLOWFAILS), reports success as
// soon as one recipient was taken and never says which were refused. So we read the session from
// its protocol trace (CURLOPT_DEBUGFUNCTION): every command it sends, and every reply line it
// reads, paired in order (libcurl's SMTP sends one command and waits for its reply; it never
// pipelines). One transaction means the accepted recipients get one copy between them.
//
// When it fails: the result says so, nothing is thrown. A recipient whose outcome the trace does
// not show counts as not taken, temporarily: a retry may then bring a duplicate, never a loss.
// Addresses holding CR, LF or NUL never reach the wire (a line break would start a new command,
// a NUL would cut the address short), and a mailbox listed twice is asked for once.
#include "SmtpSender.h"

#include "CurlLibrary.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "EnvelopeAddress.h"
#include "SafeText.h"

namespace gw {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTransferTimeoutSeconds = 300;
// A reply line is at most 512 octets by the standard; keep somewhat more, never unbounded.
constexpr size_t kMaxReplyLine = 1024;
// Refusals named in a whole failure's reason before "and N more".
constexpr size_t kRefusalsInReason = 3;

// Both live only after curlLibrary() succeeded, which is when the handles exist.
struct CurlDeleter {
    const CurlLibrary* api;
    void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
    const CurlLibrary* api;
    void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

// The message goes to the peer with CRLF line ends, converted as it is read: a large message is
// not copied once more for the conversion, nor gathered into one string from its pieces.
struct Upload {
    const std::vector<ByteRange>* ranges;
    size_t range = 0;
    size_t offset = 0;     // within ranges[range]
    bool prevCr = false;   // the last byte of the message read so far is a CR
    bool crSent = false;   // the CR before the LF at the current place is already out
};

size_t readChunk(char* buffer, size_t size, size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    const size_t room = size * count;
    size_t n = 0;
    while (n < room && up->range < up->ranges->size()) {
        const ByteRange& r = (*up->ranges)[up->range];
        if (up->offset == r.size) {
            ++up->range;
            up->offset = 0;
            continue;
        }
        const char* p = r.data + up->offset;
        if (*p == '\n' && !up->prevCr && !up->crSent) {
            buffer[n++] = '\r';
            up->crSent = true;
            continue;
        }
        // Up to the next LF in one copy.
        const size_t want = std::min(room - n, r.size - up->offset);
        const void* lf = std::memchr(p + 1, '\n', want - 1);
        const size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p) : want;
        std::memcpy(buffer + n, p, take);
        n += take;
        up->offset += take;
        up->crSent = false;
        up->prevCr = p[take - 1] == '\r';
    }
    return n;
}

// The size on the wire: one more byte for each LF without its CR.
size_t crlfSize(const std::vector<ByteRange>& ranges) {
    size_t size = 0;
    bool prevCr = false;
    for (const ByteRange& r : ranges) {
        if (r.size == 0) continue;
        size += r.size;
        const char* end = r.data + r.size;
        for (const char* p = r.data; (p = static_cast<const char*>(std::memchr(p, '\n', end - p))); ++p) {
            if (!(p == r.data ? prevCr : p[-1] == '\r')) ++size;
        }
        prevCr = end[-1] == '\r';
    }
    return size;
}

bool unsafeAddress(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Host names and IP literals only: anything else would change what the URL means to libcurl.
bool plainHost(const std::string& h) {
    if (h.empty()) return false;
    return std::all_of(h.begin(), h.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':';
    });
}

bool isPermanent(int code) { return code >= 500 && code <= 599; }

// The text of a reply line after its code and the ' ' or '-' that follows it.
std::string replyText(const std::string& line) { return line.size() > 4 ? line.substr(4) : std::string(); }

// One command and the reply it got. The greeting is the reply to "CONNECT"; the reply after the
// data's closing dot is the reply to "EOD" (libcurl writes that dot without tracing it).
struct Exchange {
    std::string verb;
    int code = 0;  // 0 while no complete reply came
    std::string firstLine;
};

// Builds the exchanges from libcurl's trace. Lives on sendSmtp's stack for one transfer; only
// libcurl's callback on the calling thread writes to it.
class Trace {
public:
    Trace() { _exchanges.push_back({"CONNECT", 0, {}}); }

    void sent(const char* p, size_t n) {
        // One traced write is one command: libcurl sends each with its own call.
        size_t i = 0;
        std::string verb;
        while (i < n && (p[i] == ' ' || p[i] == '\r' || p[i] == '\n')) ++i;
        while (i < n && p[i] != ' ' && p[i] != '\r' && p[i] != '\n')
            verb.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(p[i++]))));
        if (verb.empty() || verb[0] == '.') return;
        _exchanges.push_back({verb, 0, {}});
    }

    void received(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] == '\n') {
                lineDone();
                _line.clear();
            } else if (_line.size() < kMaxReplyLine) {
                _line.push_back(p[i]);
            }
        }
    }

    const std::vector<Exchange>& exchanges() const { return _exchanges; }
    bool broken = false;  // a callback ran out of memory: the exchanges may be incomplete

private:
    void lineDone() {
        if (!_line.empty() && _line.back() == '\r') _line.pop_back();
        if (_inReply.empty()) _inReply = _line;
        // The last line of a reply is "NNN text" or a bare "NNN"; "NNN-text" continues it, and
        // libcurl also reads past lines that carry no code.
        bool codeFirst = _line.size() >= 3 && std::isdigit(static_cast<unsigned char>(_line[0])) &&
                         std::isdigit(static_cast<unsigned char>(_line[1])) &&
                         std::isdigit(static_cast<unsigned char>(_line[2]));
        if (!codeFirst || (_line.size() > 3 && _line[3] != ' ')) return;
        int code = (_line[0] - '0') * 100 + (_line[1] - '0') * 10 + (_line[2] - '0');
        // A reply that answers no command (a server closing on its own) still ends the session.
        if (_answered >= _exchanges.size()) _exchanges.push_back({"?", 0, {}});
        Exchange& e = _exchanges[_answered++];
        e.code = code;
        // Reply text goes into log lines and reports: one printable line.
        e.firstLine = visible(_inReply);
        _inReply.clear();
        if (e.verb == "DATA" && code / 100 == 3) _exchanges.push_back({"EOD", 0, {}});
    }

    std::vector<Exchange> _exchanges;
    size_t _answered = 0;   // replies paired so far
    std::string _line;      // the reply line being read, cut at kMaxReplyLine
    std::string _inReply;   // the first line of the reply being read
};

int traceCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* trace = static_cast<Trace*>(user);
    try {
        if (type == CURLINFO_HEADER_OUT) trace->sent(data, size);
        if (type == CURLINFO_HEADER_IN) trace->received(data, size);
    } catch (...) {
        trace->broken = true;
    }
    return 0;
}

std::string stepName(const std::string& verb) {
    if (verb == "CONNECT") return "the greeting";
    if (verb == "MAIL") return "MAIL FROM";
    if (verb == "RCPT") return "RCPT TO";
    if (verb == "EOD") return "the end of the data";
    return verb;
}

std::string refusedStep(const Exchange& e) {
    if (e.verb == "CONNECT") return "session refused at greeting: ";
    if (e.verb == "EOD") return "message refused after DATA: ";
    if (e.verb == "?") return "peer ended the session: ";
    return stepName(e.verb) + " refused: ";
}

void wholeFailure(SmtpResult& result, bool temporary, int code, std::string reason) {
    result.status =
        temporary ? Status::temporaryFailure(std::move(reason)) : Status::permanentFailure(std::move(reason));
    result.code = code;
    result.reply.clear();
    // Nobody got the message. Refusals keep their own class; the others share the failure's.
    for (auto& r : result.recipients) {
        bool refusedItself = !r.accepted && (r.code != 0 || !r.reply.empty());
        r.accepted = false;
        if (!refusedItself) r.temporary = temporary;
    }
}

// Every recipient was refused: a retry can help only when every refusal was temporary.
void everyRecipientRefused(SmtpResult& result) {
    bool temporary = std::all_of(result.recipients.begin(), result.recipients.end(),
                                 [](const RecipientOutcome& r) { return r.temporary; });
    int code = 0;
    std::string reason = "every recipient refused: ";
    size_t named = 0;
    bool codeTaken = false;
    for (const auto& r : result.recipients) {
        if (!codeTaken && r.temporary == temporary) {
            code = r.code;
            codeTaken = true;
        }
        if (named == kRefusalsInReason) continue;
        if (named++ > 0) reason += "; ";
        reason += visible(r.address) + ": " + (r.code != 0 ? std::to_string(r.code) + " " : "") + r.reply;
    }
    if (result.recipients.size() > named)
        reason += "; and " + std::to_string(result.recipients.size() - named) + " more";
    wholeFailure(result, temporary, code, std::move(reason));
}

SmtpResult send(const std::string& host, unsigned port, const std::string& from,
                const std::vector<std::string>& given, const std::vector<ByteRange>& data) {
    SmtpResult result;
    // A mailbox named twice gets one RCPT: a peer that takes both delivers the message twice.
    const std::vector<std::string> recipients = distinctRecipients(given);
    std::vector<size_t> onWire;  // indexes into recipients, in the order of the RCPT commands
    for (size_t i = 0; i < recipients.size(); ++i) {
        RecipientOutcome r;
        r.address = recipients[i];
        if (unsafeAddress(r.address)) {
            r.temporary = false;
            r.reply = "not sent: the address holds CR, LF or NUL";
        } else {
            onWire.push_back(i);
        }
        result.recipients.push_back(std::move(r));
    }
    if (unsafeAddress(from)) {
        wholeFailure(result, false, 0, "not sent: the sender address holds CR, LF or NUL");
        return result;
    }
    if (recipients.empty()) {
        wholeFailure(result, false, 0, "not sent: no recipients");
        return result;
    }
    if (onWire.empty()) {
        everyRecipientRefused(result);
        return result;
    }
    if (!plainHost(host) || port == 0 || port > 65535) {
        wholeFailure(result, false, 0, "not sent: bad relay address " + visible(host) + ":" + std::to_string(port));
        return result;
    }

    std::string loadError;
    const CurlLibrary* api = curlLibrary(loadError);
    if (api == nullptr) {
        wholeFailure(result, true, 0, "not sent: " + loadError);
        return result;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(api->easy_init(), CurlDeleter{api});
    if (!curl) {
        wholeFailure(result, true, 0, "cannot initialise curl");
        return result;
    }
    std::unique_ptr<curl_slist, SlistDeleter> rcpts(nullptr, SlistDeleter{api});
    for (size_t i : onWire) {
        curl_slist* next = api->slist_append(rcpts.get(), ("<" + recipients[i] + ">").c_str());
        if (next == nullptr) throw std::bad_alloc();
        rcpts.release();
        rcpts.reset(next);
    }
    std::string url = "smtp://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port);
    std::string sender = "<" + from + ">";
    Upload upload{&data};
    Trace trace;
    char errorText[CURL_ERROR_SIZE] = {0};

    CURL* c = curl.get();
    api->easy_setopt(c, CURLOPT_URL, url.c_str());
    api->easy_setopt(c, CURLOPT_MAIL_FROM, sender.c_str());
    api->easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts.get());
    api->easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
    api->easy_setopt(c, CURLOPT_READFUNCTION, readChunk);
    api->easy_setopt(c, CURLOPT_READDATA, &upload);
    api->easy_setopt(c, CURLOPT_UPLOAD, 1L);
    // Lets a relay that announces SIZE refuse an oversized message at MAIL FROM.
    api->easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(crlfSize(data)));
    api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    api->easy_setopt(c, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    api->easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    // The trace is how we learn each RCPT reply; with a debug function nothing goes to stderr.
    api->easy_setopt(c, CURLOPT_DEBUGFUNCTION, traceCallback);
    api->easy_setopt(c, CURLOPT_DEBUGDATA, &trace);
    api->easy_setopt(c, CURLOPT_VERBOSE, 1L);
    CURLcode rc = api->easy_perform(c);

    // Pair the RCPT replies with the addresses in the order they were sent.
    const Exchange* last = nullptr;  // the last exchange before QUIT: the one a failure ended on
    size_t rcptSeen = 0;
    size_t rcptAnswered = 0;
    size_t rcptAccepted = 0;
    for (const auto& e : trace.exchanges()) {
        if (e.verb == "QUIT") continue;
        last = &e;
        if (e.verb != "RCPT") continue;
        if (rcptSeen >= onWire.size()) continue;  // more RCPTs than we gave: the trace is off
        RecipientOutcome& r = result.recipients[onWire[rcptSeen++]];
        if (e.code == 0) continue;
        ++rcptAnswered;
        r.code = e.code;
        r.reply = replyText(e.firstLine);
        r.accepted = e.code / 100 == 2;
        r.temporary = !r.accepted && !isPermanent(e.code);
        if (r.accepted) ++rcptAccepted;
    }
    // A recipient the trace shows no reply for was never asked, or the answer was lost.
    for (size_t i : onWire) {
        RecipientOutcome& r = result.recipients[i];
        if (r.code == 0) r.temporary = true;
    }

    if (rc == CURLE_OK) {
        // libcurl saw the message taken for at least one recipient; should the trace disagree,
        // its unknowns stay "not taken, temporary" above.
        result.status = Status();
        result.code = last != nullptr && last->verb == "EOD" ? last->code : 250;
        result.reply = last != nullptr && last->verb == "EOD" ? last->firstLine : "";
        return result;
    }

    std::string curlText = errorText[0] ? errorText : api->easy_strerror(rc);
    if (!trace.broken && last != nullptr && last->verb == "RCPT" && rcptAnswered == onWire.size() &&
        rcptAccepted == 0) {
        everyRecipientRefused(result);
        return result;
    }
    if (!trace.broken && last != nullptr && last->code != 0 && last->code / 100 != 2 &&
        !(last->verb == "DATA" && last->code / 100 == 3)) {
        wholeFailure(result, !isPermanent(last->code), last->code, refusedStep(*last) + last->firstLine);
        return result;
    }
    // The connection, not the peer, ended it: no connection, a timeout, a reply that never came.
    std::string reason = visible(curlText);
    if (last != nullptr && last->code == 0 && last->verb != "CONNECT")
        reason = "no reply to " + stepName(last->verb) + ": " + reason;
    wholeFailure(result, true, 0, std::move(reason));
    return result;
}

}  // namespace

bool parseHostPort(const std::string& text, unsigned defaultPort, std::string& host, unsigned& port) {
    std::string h = text;
    std::string p;
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string::npos) return false;
        p = close + 1 < h.size() && h[close + 1] == ':' ? h.substr(close + 2) : "";
        h = h.substr(1, close - 1);
    } else if (std::count(h.begin(), h.end(), ':') == 1) {
        p = h.substr(h.find(':') + 1);
        h = h.substr(0, h.find(':'));
    }
    if (h.empty() || h.find_first_of(" \t\r\n/@") != std::string::npos) return false;
    port = defaultPort;
    if (!p.empty()) {
        if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
        port = static_cast<unsigned>(std::stoul(p));
        if (port == 0 || port > 65535) return false;
    }
    host = h;
    return true;
}

SmtpResult sendSmtp(const std::string& host, unsigned port, const std::string& from,
                    const std::vector<std::string>& recipients, const std::string& data) {
    return sendSmtp(host, port, from, recipients, std::vector<ByteRange>{{data.data(), data.size()}});
}

SmtpResult sendSmtp(const std::string& host, unsigned port, const std::string& from,
                    const std::vector<std::string>& recipients, const std::vector<ByteRange>& data) {
    try {
        return send(host, port, from, recipients, data);
    } catch (...) {
        // Out of memory, most likely: building the answer may fail the same way.
        SmtpResult failed;
        try {
            failed.status = Status::temporaryFailure("not sent: out of memory or internal error");
            for (const auto& r : distinctRecipients(recipients)) {
                RecipientOutcome o;
                o.address = r;
                o.temporary = true;
                failed.recipients.push_back(std::move(o));
            }
        } catch (...) {
        }
        return failed;
    }
}

}  // namespace gw
