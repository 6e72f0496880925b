#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MessageProcessor.h"

namespace gw {

struct ScanSummary {
    nlohmann::json messages = nlohmann::json::array();  // empty unless request.keepReports
    bool allSucceeded = true;
    // Inputs that are neither delivered nor held (or were never started): each line names one.
    std::vector<std::string> unplaced;
    // Inputs the request did not fit (nothing was done to them): each line names one.
    std::vector<std::string> badRequests;
};

// Asks a running scan to stop after the messages in progress; safe to call from a signal handler.
void requestScanStop();
bool scanStopRequested();

// Runs the rule on every input, `jobs` messages at a time, keeping the inputs' order in the
// report. The library must have been started and the named objects loaded. Each message is
// handled behind its own fault barrier: one that throws is held, and the batch goes on.
// An input marked readWhenStarted is read only when its turn comes and let go when it is done,
// so the batch holds at most `jobs` messages at once; what is kept of a finished input is its
// fate (and its report, with keepReports). An input that cannot be read then is left where it
// is, unplaced.
ScanSummary runScan(const ScanRequest& request, const std::vector<ScanInput>& inputs, const HostServices& host);

}  // namespace gw
