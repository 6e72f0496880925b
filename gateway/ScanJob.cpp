#include "ScanJob.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "ActionFactory.h"
#include "OvMsg.h"
#include "SpoolFiles.h"
#include "TokenFiller.h"
#include "msgu.h"

namespace gw {
namespace {

struct MessageDeleter {
    void operator()(OvMsgMailMessage* m) const { OvMsg_DeleteMailMessage(m); }
};
using MessagePtr = std::unique_ptr<OvMsgMailMessage, MessageDeleter>;

MessagePtr parse(const std::string& bytes, const ScanRequest& request, std::string& error) {
    int code = 0;
    MessagePtr msg(OvMsg_ParseMailMessage(bytes.data(), bytes.size(), request.sender.c_str(), request.recipients,
                                          &code));
    if (!msg) {
        error = std::string("cannot parse message: ") + OVMSGERR::I2A(code);
        return nullptr;
    }
    // Without an envelope on the command line, the header gives one, as a local submission would.
    OvMsgEntity* root = msg->rootEntity();
    if (request.sender.empty() && root != nullptr && msg->sessionInfo() != nullptr) {
        std::string buffer;
        const char* from = msgu::getHeader(root, "From", buffer);
        std::string address = from ? headerAddresses(from) : std::string();
        address = address.substr(0, address.find(';'));
        if (!address.empty()) msg->sessionInfo()->setSender(address.c_str());
    }
    if (request.recipients.empty() && root != nullptr) {
        KOLM::TokenMap<ScanToken> scratch;
        fillHostTokens(msg.get(), 0, 0, scratch);
        const char* headerRcpts = scratch.GetToken(25);
        if (headerRcpts != nullptr && headerRcpts[0] != '\0') msgu::setRcpt(msg.get(), headerRcpts, false);
    }
    return msg;
}

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return safeFileName(name);
}

nlohmann::json partsJson(const OvMsgMailMessage* msg) {
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& p : OvMsg_ListParts(msg)) {
        parts.push_back({{"path", p.path},
                         {"content_type", p.contentType},
                         {"charset", p.charset.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.charset)},
                         {"filename", p.hasFileName ? nlohmann::json(p.fileName) : nlohmann::json(nullptr)},
                         {"size", p.size}});
    }
    return parts;
}

// Marked parts reach the actions as "index address;..." in the marked-entity tokens.
bool applyMarks(const ScanRequest& request, OvMsgMailMessage* msg, KOLM::TokenMap<ScanToken>& tokens,
                std::string& error) {
    if (request.marks.empty()) return true;
    std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(msg);
    std::string list;
    unsigned index = 0;
    for (const auto& mark : request.marks) {
        OvMsgEntity* entity = nullptr;
        for (const auto& p : parts) {
            if (p.path == mark) entity = p.entity;
        }
        if (entity == nullptr) {
            error = "no part '" + mark + "' in the message";
            return false;
        }
        char entry[64];
        snprintf(entry, sizeof entry, "%u %llx", ++index,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entity)));
        if (!list.empty()) list.push_back(';');
        list += entry;
    }
    tokens.AddReplaceToken(0, list.c_str());
    tokens.AddReplaceToken(2, list.c_str());
    return true;
}

nlohmann::json adapterJson(const std::vector<AdapterCallRecord>& calls) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : calls) {
        out.push_back({{"op", c.op}, {"args", c.args}, {"result", c.result}, {"error", c.error}});
    }
    return out;
}

nlohmann::json logJson(const GatewayLog::Lines& lines) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& l : lines) out.push_back({{"level", l.first}, {"text", l.second}});
    return out;
}

nlohmann::json processOne(const ScanRequest& request, const ScanInput& input, const SpoolConfig& spool,
                          const NamedObjMgrForScanner& namedObjects, bool& succeeded, std::string& fatal) {
    nlohmann::json report = {{"input", input.path}};
    Rule rule;
    std::string error;
    if (!buildRule(request.actions, rule, error)) {
        fatal = error;
        return report;
    }
    MessagePtr msg = parse(input.bytes, request, error);
    if (!msg) {
        fatal = input.path + ": " + error;
        return report;
    }
    bool needOriginal = false;
    for (auto& a : rule) needOriginal = needOriginal || a->requiresOriginalMsg();
    MessagePtr original = needOriginal ? parse(input.bytes, request, error) : nullptr;

    KOLM::TokenMap<ScanToken> tokens;
    fillHostTokens(msg.get(), request.ruleId, input.bytes.size(), tokens);
    for (const auto& t : request.presetTokens) tokens.AddReplaceToken(t.first, t.second.c_str());
    if (!applyMarks(request, msg.get(), tokens, error)) {
        fatal = input.path + ": " + error;
        return report;
    }

    GatewayLog::Lines lines;
    GatewayLog::beginCapture(&lines);
    SpoolAdapter adapter(spool, tokens);
    // A message the actions send "to be scanned" passes the same rule once more, marked as such.
    int depth = 0;
    adapter.setRescan([&](OvMsgMailMessage* outgoing) {
        if (depth > 0) return true;
        ++depth;
        Rule again;
        std::string ignored;
        bool ok = buildRule(request.actions, again, ignored);
        if (ok) {
            KOLM::TokenMap<ScanToken> rescanTokens;
            fillHostTokens(outgoing, request.ruleId, 0, rescanTokens);
            rescanTokens.AddReplaceToken(58, "yes");
            RuleOutcome r = runRule(again, request.actions, outgoing, outgoing, rescanTokens, adapter, namedObjects);
            ok = r.allSucceeded;
        }
        --depth;
        return ok;
    });

    RuleOutcome outcome = runRule(rule, request.actions, msg.get(), original.get(), tokens, adapter, namedObjects);
    succeeded = outcome.allSucceeded;

    nlohmann::json disposition;
    std::string output;
    if (!request.outDir.empty()) {
        std::string bytes;
        output = request.outDir + "/" + baseName(input.path) + ".eml";
        int rc = OvMsg_WriteMailMessage(msg.get(), bytes);
        if (rc != 0 || writeFileAtomically(output, bytes) != 0) {
            fatal = "cannot write '" + output + "'";
        }
    }
    if (outcome.consumed && !outcome.allSucceeded) {
        // The message left normal delivery but the action that took it failed: keep it.
        unsigned rc = adapter.hold(msg.get(), "an action failed after taking the message out of delivery");
        disposition = {{"held", rc == 0}, {"error", rc}};
        if (rc != 0) fatal = input.path + ": cannot keep the message in the hold queue (error " + std::to_string(rc) + ")";
    } else if (!outcome.consumed && request.outDir.empty()) {
        unsigned rc = adapter.deliver(msg.get());
        disposition = {{"delivered", rc == 0}, {"error", rc}};
        if (rc != 0) {
            unsigned held = adapter.hold(msg.get(), "normal delivery failed");
            disposition["held"] = held == 0;
            if (held != 0) fatal = input.path + ": cannot deliver or keep the message";
        }
    }
    GatewayLog::endCapture();

    nlohmann::json actions = nlohmann::json::array();
    for (const auto& a : outcome.actions) {
        actions.push_back({{"type", actionTypeName(a.type)},
                           {"type_id", static_cast<unsigned>(a.type)},
                           {"setting", a.setting},
                           {"result", a.result},
                           {"msg_consumed", a.msgConsumed}});
    }
    nlohmann::json tokenJson = nlohmann::json::object();
    for (const auto& t : tokens.all()) tokenJson[std::to_string(t.first)] = t.second;

    report["output"] = output.empty() ? nlohmann::json(nullptr) : nlohmann::json(output);
    report["queue_id"] = msg->queueId() ? msg->queueId() : "";
    report["consumed"] = outcome.consumed;
    report["actions"] = actions;
    report["adapter"] = adapterJson(adapter.calls());
    report["tokens"] = tokenJson;
    report["log"] = logJson(lines);
    report["parts"] = partsJson(msg.get());
    if (!disposition.is_null()) report["disposition"] = disposition;

    if (!request.outDir.empty() && fatal.empty()) {
        std::string jsonPath = request.outDir + "/" + baseName(input.path) + ".json";
        if (writeFileAtomically(jsonPath, report.dump(2) + "\n") != 0) fatal = "cannot write '" + jsonPath + "'";
    }
    return report;
}

}  // namespace

ScanSummary runScan(const ScanRequest& request, const std::vector<ScanInput>& inputs, const SpoolConfig& spool,
                    const NamedObjMgrForScanner& namedObjects) {
    ScanSummary summary;
    std::vector<nlohmann::json> reports(inputs.size());
    std::vector<char> ok(inputs.size(), 1);
    std::vector<std::string> fatal(inputs.size());
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < inputs.size(); i = next++) {
            bool succeeded = true;
            std::string why;
            reports[i] = processOne(request, inputs[i], spool, namedObjects, succeeded, why);
            ok[i] = succeeded;
            fatal[i] = why;
        }
    };
    unsigned jobs = request.jobs == 0 ? 1 : request.jobs;
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs && j < inputs.size(); ++j) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();

    for (size_t i = 0; i < inputs.size(); ++i) {
        summary.messages.push_back(reports[i]);
        summary.allSucceeded = summary.allSucceeded && ok[i];
        if (summary.fatal.empty() && !fatal[i].empty()) summary.fatal = fatal[i];
    }
    return summary;
}

}  // namespace gw
