#pragma once
// A fresh queue id (36-character UUID) and the check that an id is one of ours, so that a queue
// path is never built from anything else.
#include <string>

namespace gw {

std::string newQueueId();
bool isQueueId(const std::string& id);

}  // namespace gw
