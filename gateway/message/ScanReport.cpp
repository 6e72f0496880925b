/*
 * Builds the JSON report of one message's outcome. reportJson copies the MessageOutcome key by
 * key: actions, adapter calls, notifications, traps, tokens, rules, log, parts and a closing
 * disposition. reportText turns that JSON into the text a report file holds. The notifications
 * list is drawn a second time from the adapter calls, keeping only the calls that send new mail.
 */
#include "ScanReport.h"

#include "ActionFactory.h"
#include "SafeText.h"

namespace gw {
namespace {

// Gives JSON null when the value is absent, so a reader can tell "none" from an empty string; the
// caller decides what absent means.
nlohmann::json nullable(const std::string& s, bool present) { return present ? nlohmann::json(s) : nlohmann::json(nullptr); }

// Every call carries op, args, result and error. Reason and refused appear only when non-empty,
// and envelope and destination only for calls that send.
nlohmann::json adapterJson(const std::vector<AdapterCallRecord>& calls) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : calls) {
        nlohmann::json call = {{"op", c.op}, {"args", c.args}, {"result", c.result}, {"error", c.error}};
        if (!c.reason.empty()) call["reason"] = c.reason;
        if (!c.refused.empty()) call["refused"] = recipientOutcomesJson(c.refused);
        if (c.sends) {
            call["envelope"] = {{"sender", c.envelope.sender}, {"recipients", c.envelope.recipients}};
            call["destination"] = nullable(c.destination, !c.destination.empty());
        }
        out.push_back(call);
    }
    return out;
}


}  // namespace

nlohmann::json reportJson(const MessageOutcome& o) {
    nlohmann::json report = {{"input", o.input}};
    // An empty output path is written as null, not "".
    report["output"] = nullable(o.output, !o.output.empty());
    report["queue_id"] = o.queueId;
    report["consumed"] = o.consumed;

    nlohmann::json actions = nlohmann::json::array();
    for (const auto& a : o.actions) {
        nlohmann::json action = {{"type", actionTypeName(a.type)},
                                 {"type_id", static_cast<unsigned>(a.type)},
                                 {"setting", a.setting},
                                 {"result", a.result},
                                 {"msg_consumed", a.msgConsumed}};
        if (!a.thrown.empty()) action["thrown"] = a.thrown;
        actions.push_back(action);
    }
    report["actions"] = actions;
    report["adapter"] = adapterJson(o.adapter);
    // New mail the actions sent (notifications, feedback), apart from the message's own fate.
    nlohmann::json notifications = nlohmann::json::array();
    for (const auto& c : o.adapter) {
        // Only the two send operations count, so a "sendScanned" call appears both under "adapter"
        // and here.
        if (c.op != "sendDirect" && c.op != "sendScanned") continue;
        nlohmann::json n = {{"op", c.op}, {"sender", c.envelope.sender}, {"recipients", c.envelope.recipients},
                            {"destination", nullable(c.destination, !c.destination.empty())}, {"error", c.error}};
        if (!c.reason.empty()) n["reason"] = c.reason;
        notifications.push_back(n);
    }
    report["notifications"] = notifications;
    // The community itself is a credential: the report says only whether the default was used.
    nlohmann::json traps = nlohmann::json::array();
    for (const auto& t : o.traps) {
        nlohmann::json trap = {{"server", t.server},
                               {"trap_code", t.trapCode},
                               {"community", t.defaultCommunity ? "default" : "configured"},
                               {"text", t.text},
                               {"result", t.result}};
        if (!t.reason.empty()) trap["reason"] = t.reason;
        traps.push_back(trap);
    }
    report["traps"] = traps;
    nlohmann::json tokens = nlohmann::json::object();
    // JSON object keys must be strings, so token id 4 is keyed "4"; a repeated id keeps the value
    // written last.
    for (const auto& t : o.tokens) tokens[std::to_string(t.first)] = t.second;
    report["tokens"] = tokens;
    // "rules" is always present, even as an empty array, while "found" and "unscanned" below are
    // left out when empty.
    report["rules"] = o.rulesRun;
    if (!o.found.empty()) report["found"] = o.found;
    if (!o.unscanned.empty()) report["unscanned"] = o.unscanned;
    nlohmann::json log = nlohmann::json::array();
    for (const auto& l : o.log) log.push_back({{"level", l.first}, {"text", l.second}});
    report["log"] = log;
    nlohmann::json parts = nlohmann::json::array();
    for (const auto& p : o.parts) {
        // The file name is null only when the part has none; a part whose name is present but
        // empty shows "".
        parts.push_back({{"path", p.path},
                         {"content_type", p.contentType},
                         {"charset", nullable(p.charset, !p.charset.empty())},
                         {"filename", nullable(p.fileName, p.hasFileName)},
                         {"size", p.size}});
    }
    report["parts"] = parts;

    // "delivered" and "held" are derived from the fate, so a reader need not know every fate name.
    nlohmann::json disposition = {{"fate", fateName(o.fate)},
                                  {"delivered", o.fate == Fate::Delivered},
                                  {"held", o.fate == Fate::Held}};
    if (!o.reason.empty()) disposition["reason"] = o.reason;
    if (!o.limit.empty()) disposition["limit"] = o.limit;
    if (!o.place.empty()) disposition["place"] = o.place;
    // "temporary" is written only for the Held and Unplaced fates.
    if (o.fate == Fate::Held || o.fate == Fate::Unplaced) disposition["temporary"] = o.temporary;
    if (!o.refused.empty()) disposition["refused"] = recipientOutcomesJson(o.refused);
    report["disposition"] = disposition;
    return report;
}

// The trailing newline makes the file end in one.
std::string reportText(const MessageOutcome& outcome) { return dumpJson(reportJson(outcome), 2) + "\n"; }

}  // namespace gw
