/*
 * Runs g_mime_init once per process; concurrent callers wait for it.
 */
#include "GObj.h"

#include <gmime/gmime.h>

#include <mutex>

namespace ovmsg {

void ensureGMime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace ovmsg
