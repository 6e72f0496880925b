#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "NamedObjMgrForScanner.h"
#include "RuleRunner.h"

namespace gw {

// What `filteraction scan` was asked to do, after its arguments were checked.
struct ScanRequest {
    std::vector<ActionSpec> actions;
    unsigned ruleId = 1;
    std::string sender;                   // empty: the From header's address
    std::vector<std::string> recipients;  // empty: the To and Cc addresses
    std::vector<std::pair<ScanToken, std::string>> presetTokens;
    std::vector<std::string> marks;       // part paths
    std::string outDir;                   // empty: unconsumed mail goes to normal delivery
    unsigned jobs = 1;
};

struct ScanInput {
    std::string path;
    std::string bytes;
};

struct ScanSummary {
    nlohmann::json messages = nlohmann::json::array();
    bool allSucceeded = true;
    std::string fatal;  // a message that could not be processed at all
};

// Runs the rule on every input, `jobs` messages at a time, keeping the inputs' order in the
// report. The library must have been started and the named objects loaded.
ScanSummary runScan(const ScanRequest& request, const std::vector<ScanInput>& inputs, const SpoolConfig& spool,
                    const NamedObjMgrForScanner& namedObjects);

}  // namespace gw
