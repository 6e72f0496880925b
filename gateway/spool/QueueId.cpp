// Queue ids: random UUIDs from GLib, and the check of their form that every queue path relies on.
#include "QueueId.h"

#include <glib.h>

namespace gw {

std::string newQueueId() {
    gchar* id = g_uuid_string_random();
    std::string out = id;
    g_free(id);
    return out;
}

bool isQueueId(const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace gw
