#pragma once
// One scan of content through clamd's INSTREAM command, over clamd's own socket: no clamd
// client program and no scanning library in our process. Each call opens its own connection,
// sends "zINSTREAM\0", the content in chunks of a 4-byte big-endian length and the bytes, a
// zero length to end, and reads the NUL-terminated reply (ClamdReply.h says what each means).
// Every step is bounded: the connect by connect_timeout, everything after it by scan_timeout,
// each through poll on a non-blocking socket; writes never raise SIGPIPE.
//
// Failures are values and never a clean verdict: a refused or absent socket, a timeout, a
// closed connection, a reply that is no verdict are temporary failures naming the daemon's
// address and the step. Content longer than stream_max_length is not sent: its verdict is
// OverLimit, as clamd's own "size limit exceeded" reply is, since the same bytes will never pass.
//
// Thread-safe: the client holds only its settings, read-only after construction, and each call
// owns its socket. One connection per scan; a pool of kept connections (clamd's IDSESSION) may
// come later if connects show up in the figures.
#include <cstddef>
#include <string>

#include "ClamdReply.h"
#include "ScannerSettings.h"
#include "Status.h"

namespace gw {

class ClamdClient {
public:
    // `settings.enabled()` must hold; the client keeps its own copy.
    explicit ClamdClient(ScannerSettings settings);

    // The verdict on `size` bytes at `data`, in `out` only when the Status is ok.
    Status scan(const char* data, std::size_t size, ScanVerdict& out) const;
    Status scan(const std::string& content, ScanVerdict& out) const { return scan(content.data(), content.size(), out); }

    // clamd answers "PONG": it is up and has its signatures loaded.
    Status ping() const;

    // "clamd at 'unix:/run/clamav/clamd.ctl'", as failure texts name it.
    const std::string& where() const { return _where; }

    // Bytes per INSTREAM chunk.
    static constexpr std::size_t kChunkSize = 64 * 1024;

private:
    // Connects, sends `command` and, when `stream`, the content as chunks, then reads the reply
    // up to its NUL into `reply`; `complete` tells whether every byte went out before it came.
    Status exchange(const char* command, std::size_t commandSize, bool stream, const char* data, std::size_t size,
                    std::string& reply, bool& complete) const;

    ScannerSettings _settings;
    std::string _where;
};

}  // namespace gw
