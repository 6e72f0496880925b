#pragma once
// SIGHUP as a request to reload the named objects now. The handler only writes a byte to a
// pipe; the thread that watches the store reads it. Installed once per process; the pipe lives
// until the process ends.
namespace gw {

// The read end of the pipe that receives one byte per SIGHUP (non-blocking), after installing
// the handler on first use; -1 when the pipe or the handler cannot be set up.
int hangupPipe();

}  // namespace gw
