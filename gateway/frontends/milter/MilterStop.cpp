/*
 * Routes SIGTERM and SIGINT into a pipe, and finds libmilter's listening socket by probing the
 * process's descriptors so that one connection can end its wait. find() records the first
 * listening socket of a family it handles, with its address; wake() connects once to that recorded
 * address.
 */
#include "MilterStop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "SignalPipe.h"
#include "UniqueFd.h"

namespace gw {
namespace milter {

int stopSignalPipe() { return signalPipe({SIGTERM, SIGINT}); }

void pokeStopSignalPipe() { pokeSignalPipe(SIGTERM); }

ListenerAddress ListenerAddress::find() {
    ListenerAddress found;
    // Only descriptors 0 to 1023 are probed; closed numbers and non-sockets fail getsockopt and
    // are skipped.
    for (int fd = 0; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t length = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
        sockaddr_storage address{};
        socklen_t addressLength = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) continue;
        if (address.ss_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            // A socket bound to the wildcard cannot be connected to as such; loopback on the same
            // port reaches it.
            if (in->sin_addr.s_addr == htonl(INADDR_ANY)) in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else if (address.ss_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) in6->sin6_addr = in6addr_loopback;
        } else if (address.ss_family != AF_UNIX) {
            continue;
        }
        found._address = address;
        found._length = addressLength;
        found._fd = fd;
        found._tcp = address.ss_family != AF_UNIX;
        break;
    }
    return found;
}

bool ListenerAddress::wake() const {
    if (!found()) return false;
    // Non-blocking: a full backlog must not hold up the stop; the next attempt comes soon.
    UniqueFd fd(::socket(_address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&_address), _length);
    // EINPROGRESS from the non-blocking connect counts as success, since the pending connection
    // already wakes poll(); the socket closes when fd leaves scope.
    return rc == 0 || errno == EINPROGRESS;
}

}  // namespace milter
}  // namespace gw
