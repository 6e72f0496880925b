#include <cstdio>
#include <cstring>

#include "ActQuarantine.h"
#include "OvMsg.h"

// The place the host stores a quarantined message under: <directory>/<c0>/<c1>/<queue id>.DF,
// so that notifications can name it. A queue id shorter than two characters leaves the
// missing directory levels empty rather than reading past its end.
void ActQuarantine::_genQuarantinePath(std::string& path, OvMsgMailMessage* msg) {
    if (msg == nullptr) return;
    const char* queueId = msg->queueId();
    if (queueId == nullptr) queueId = "";
    const std::string id(queueId, strnlen(queueId, 37));

    std::string dir = directory();
    dir.push_back('/');
    if (id.size() > 0) dir.push_back(id[0]);
    dir.push_back('/');
    if (id.size() > 1) dir.push_back(id[1]);

    char buffer[520] = {0};
    std::snprintf(buffer, sizeof buffer, "%s/%s.DF", dir.c_str(), id.c_str());  // cut at 519
    path = buffer;
}
