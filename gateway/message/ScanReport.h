#pragma once
#include <nlohmann/json.hpp>

#include "MessageProcessor.h"

namespace gw {

// The JSON report of one message (keys as the README documents them).
nlohmann::json reportJson(const MessageOutcome& outcome);

}  // namespace gw
