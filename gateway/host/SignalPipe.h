#pragma once
// Signals as bytes on a pipe: the handler only writes one byte, and a thread that waits on the
// pipe's read end (with poll, beside whatever else it waits for) does the work the signal asks
// for, outside the handler. One pipe per set of signals, installed on first use and kept until
// the process ends.
#include <initializer_list>

namespace gw {

// The read end (non-blocking) of the pipe that receives one byte per delivery of any of
// `signals`, after installing their handler; the same set asked again gives the same pipe (a
// set is known by its first signal). -1 when the pipe or a handler cannot be set up.
int signalPipe(std::initializer_list<int> signals);

// Writes the byte a delivery of `signal` would, when its pipe is set up: the waiter looks at
// what has changed.
void pokeSignalPipe(int signal);

}  // namespace gw
