#pragma once
// Stopping an idle milter at once. libmilter's listener waits for a connection in poll() with a
// timeout of five seconds, holding the lock smfi_stop() needs to close the listening socket, and
// reads its stop flag only between two waits. Stopped by libmilter's own signal thread, an idle
// milter took up to five seconds to exit, the port stayed bound (a restart could not listen)
// and the MTA got tempfails meanwhile. So SIGTERM and SIGINT come here instead: once
// smfi_stop() has raised the flag, a connection to the listener ends its wait.
#include <sys/socket.h>

namespace gw {
namespace milter {

// The read end of a pipe that receives one byte per SIGTERM or SIGINT (non-blocking), after
// installing the handler for both; -1 when that could not be set up.
int stopSignalPipe();

// Writes a byte to that pipe as a signal would: the waiter looks at what has changed.
void pokeStopSignalPipe();

// Where libmilter listens, found among the process's sockets: right after smfi_opensocket its
// socket is the only listening one. A wildcard address is reached on loopback.
class ListenerAddress {
public:
    static ListenerAddress find();
    bool found() const { return _length != 0; }
    // One connection, closed at once: a listener waiting in poll() takes it and looks at its
    // stop flag again. False when none could be made (the listener is gone or its backlog full).
    bool wake() const;
    // The listening socket itself, -1 when none was found.
    int fd() const { return _fd; }
    bool tcp() const { return _tcp; }

private:
    sockaddr_storage _address{};
    socklen_t _length = 0;
    int _fd = -1;
    bool _tcp = false;
};

}  // namespace milter
}  // namespace gw
