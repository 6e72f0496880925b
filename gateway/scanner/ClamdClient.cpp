// The INSTREAM exchange over a non-blocking socket. One deadline covers the connect, another
// everything after it, so a clamd that trickles bytes cannot stretch a scan past scan_timeout.
// When clamd closes the connection while we still send (it stops reading at its own stream
// limit, or on an error), the reply it wrote before closing is still read: it says why.
#include "ClamdClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "SafeText.h"
#include "UniqueFd.h"

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;

// A reply longer than this is no clamd reply (a virus name is a few dozen bytes).
constexpr std::size_t kMaxReply = 4096;

struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

std::string errnoText(int error) { return std::strerror(error); }

// Waits for `events` on `fd` until `deadline`. A timeout is a failure that says how long was
// waited for what.
Status waitFor(int fd, short events, Clock::time_point deadline, unsigned seconds, const std::string& where,
               const char* what) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0) return Status();
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::temporaryFailure(where + ": poll: " + errnoText(errno), errno, "poll");
        return Status::temporaryFailure(where + ": timed out after " + std::to_string(seconds) + " s " + what, 0,
                                        "timeout");
    }
}

Status resolve(const ClamdAddress& address, const std::string& where, std::vector<Endpoint>& out) {
    if (address.kind == ClamdAddress::Kind::Unix) {
        Endpoint e;
        auto* un = reinterpret_cast<sockaddr_un*>(&e.address);
        un->sun_family = AF_UNIX;
        std::memcpy(un->sun_path, address.path.c_str(), address.path.size() + 1);
        e.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.path.size() + 1);
        out.push_back(e);
        return Status();
    }
    addrinfo hints{};
    hints.ai_family = address.kind == ClamdAddress::Kind::Inet ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found);
    if (rc != 0) {
        return Status::temporaryFailure(where + ": cannot resolve '" + address.host + "': " + ::gai_strerror(rc), 0,
                                        "getaddrinfo");
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        Endpoint e;
        std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
        e.length = a->ai_addrlen;
        out.push_back(e);
    }
    ::freeaddrinfo(found);
    return Status();
}

Status connectWithin(int fd, const Endpoint& e, Clock::time_point deadline, unsigned seconds,
                     const std::string& where) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.address), e.length) == 0) return Status();
    if (errno != EINPROGRESS && errno != EINTR) {
        return Status::temporaryFailure(where + ": connect: " + errnoText(errno), errno, "connect");
    }
    Status waited = waitFor(fd, POLLOUT, deadline, seconds, where, "connecting");
    if (!waited.ok()) return waited;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return Status::temporaryFailure(where + ": connect: " + errnoText(error), error, "connect");
    return Status();
}

// Sends every byte of `parts`, waiting for room in the socket as long as the deadline allows.
Status sendAll(int fd, iovec* parts, std::size_t count, Clock::time_point deadline, unsigned seconds,
               const std::string& where) {
    while (count > 0) {
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                Status waited = waitFor(fd, POLLOUT, deadline, seconds, where, "sending the content");
                if (!waited.ok()) return waited;
                continue;
            }
            return Status::temporaryFailure(where + ": send: " + errnoText(errno), errno, "send");
        }
        std::size_t sent = static_cast<std::size_t>(n);
        while (count > 0 && sent >= parts->iov_len) {
            sent -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
            parts->iov_len -= sent;
        }
    }
    return Status();
}

// Reads up to the reply's NUL, which every reply to a z-prefixed command ends with.
Status readReply(int fd, Clock::time_point deadline, unsigned seconds, const std::string& where, std::string& reply) {
    reply.clear();
    char buffer[512];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            const char* nul = static_cast<const char*>(std::memchr(buffer, '\0', static_cast<std::size_t>(n)));
            reply.append(buffer, nul ? static_cast<std::size_t>(nul - buffer) : static_cast<std::size_t>(n));
            if (nul) return Status();
            if (reply.size() > kMaxReply) {
                return Status::temporaryFailure(where + ": a reply longer than " + std::to_string(kMaxReply) + " bytes");
            }
            continue;
        }
        if (n == 0) {
            // A reply cut short may read as another one ("stream: OK" of a longer text).
            if (!reply.empty()) {
                return Status::temporaryFailure(where + ": closed the connection in the middle of its reply: '" +
                                                    visible(reply) + "'", 0, "recv");
            }
            return Status::temporaryFailure(where + ": closed the connection without a reply", 0, "recv");
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Status waited = waitFor(fd, POLLIN, deadline, seconds, where, "waiting for the reply");
            if (!waited.ok()) return waited;
            continue;
        }
        return Status::temporaryFailure(where + ": recv: " + errnoText(errno), errno, "recv");
    }
}

}  // namespace

ClamdClient::ClamdClient(ScannerSettings settings)
    : _settings(std::move(settings)), _where("clamd at '" + _settings.clamd + "'") {}

Status ClamdClient::exchange(const char* command, std::size_t commandSize, bool stream, const char* data,
                             std::size_t size, std::string& reply, bool& complete) const {
    complete = false;
    std::vector<Endpoint> endpoints;
    Status resolved = resolve(_settings.address, _where, endpoints);
    if (!resolved.ok()) return resolved;
    const unsigned connectSeconds = _settings.connectTimeoutSeconds;
    const unsigned scanSeconds = _settings.scanTimeoutSeconds;
    const auto connectDeadline = Clock::now() + std::chrono::seconds(connectSeconds);
    Status last = Status::temporaryFailure(_where + ": no address to connect to");
    for (const Endpoint& e : endpoints) {
        UniqueFd fd(::socket(e.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return Status::temporaryFailure(_where + ": socket: " + errnoText(errno), errno, "socket");
        last = connectWithin(fd.get(), e, connectDeadline, connectSeconds, _where);
        if (!last.ok()) continue;
        if (e.address.ss_family != AF_UNIX) {
            // The chunks' small length fields must not wait for acknowledgements of the data.
            int one = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }

        const auto deadline = Clock::now() + std::chrono::seconds(scanSeconds);
        iovec first{const_cast<char*>(command), commandSize};
        Status sent = sendAll(fd.get(), &first, 1, deadline, scanSeconds, _where);
        std::size_t offset = 0;
        while (sent.ok() && stream) {
            std::size_t n = std::min(kChunkSize, size - offset);
            unsigned char length[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                       static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
            iovec parts[2] = {{length, sizeof length}, {const_cast<char*>(data + offset), n}};
            sent = sendAll(fd.get(), parts, n > 0 ? 2 : 1, deadline, scanSeconds, _where);
            offset += n;
            if (n == 0) break;  // the zero length that ends the stream has gone
        }
        Status read = readReply(fd.get(), deadline, scanSeconds, _where, reply);
        // A send that failed because clamd closed: its reply, when it wrote one, says why.
        if (!sent.ok() && !read.ok()) return sent;
        complete = sent.ok();
        return read;
    }
    return last;
}

Status ClamdClient::scan(const char* data, std::size_t size, ScanVerdict& out) const {
    if (size > _settings.streamMaxLength) {
        out = ScanVerdict{ScanVerdict::Kind::OverLimit, std::string()};
        return Status();
    }
    static const char kCommand[] = "zINSTREAM";
    std::string reply;
    bool complete = false;
    Status exchanged = exchange(kCommand, sizeof kCommand, true, data, size, reply, complete);
    if (!exchanged.ok()) return exchanged;
    ScanVerdict verdict;
    Status parsed = parseClamdReply(reply, _where, verdict);
    if (!parsed.ok()) return parsed;
    // Only a finding can stand on part of the content; clean speaks for bytes clamd never got.
    if (!complete && verdict.kind == ScanVerdict::Kind::Clean) {
        return Status::temporaryFailure(_where + ": answered '" + visible(reply) + "' before the content was sent whole");
    }
    out = verdict;
    return Status();
}

Status ClamdClient::ping() const {
    static const char kCommand[] = "zPING";
    std::string reply;
    bool complete = false;
    Status exchanged = exchange(kCommand, sizeof kCommand, false, nullptr, 0, reply, complete);
    if (!exchanged.ok()) return exchanged;
    if (reply != "PONG") return Status::temporaryFailure(_where + ": PING answered '" + visible(reply) + "'");
    return Status();
}

}  // namespace gw
