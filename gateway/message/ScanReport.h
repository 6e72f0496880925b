#pragma once
#include <nlohmann/json.hpp>

#include "MessageProcessor.h"

namespace gw {

// The JSON report of one message (keys as the README documents them).
nlohmann::json reportJson(const MessageOutcome& outcome);
// The report as its file holds it, whoever writes the file (scan --out beside the copy, the
// milter into its report folder).
std::string reportText(const MessageOutcome& outcome);

}  // namespace gw
