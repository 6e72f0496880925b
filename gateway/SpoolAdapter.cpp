/*
 * Carries out the gateway adapter's message actions against spool directories or an SMTP peer.
 * Each public action builds an AdapterCallRecord of its arguments, does its work and passes the
 * resulting code to finish, which records the call in _calls and reports the code through the
 * optional error pointer. Actions that keep a message go through storeMessage: the message is
 * serialised, then a JSON sidecar built by envelopeJson and the message file are each written
 * atomically. deliver sends to the configured relay when there is one and otherwise writes to the
 * outbox; hold, postponeMessage and deleteMessage always use the spool.
 */
#include "SpoolAdapter.h"

#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "OvMsg.h"
#include "SmtpSender.h"
#include "SpoolFiles.h"

namespace gw {
namespace {

// UTC at one-second resolution in the "...T...Z" form; gmtime_r is the reentrant variant, and the
// 20 characters plus NUL fit the 32-byte buffer.
std::string nowText() {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A token the map does not have becomes "", so no null pointer reaches a std::string or the JSON.
std::string token(const KOLM::TokenMap<ScanToken>& tokens, ScanToken t) {
    const char* v = tokens.GetToken(t);
    return v ? v : "";
}

// Any missing link (no session, no sender address, no text) gives "" rather than a null
// dereference.
std::string sender(OvMsgMailMessage* msg) {
    OvMsgMailSessionInfo* session = msg->sessionInfo();
    OvMsgMailAddress* address = session ? session->senderAddress() : nullptr;
    const char* text = address ? address->address() : nullptr;
    return text ? text : "";
}

// A message without session info has no recipients, so the metadata gets an empty list.
std::vector<std::string> recipients(OvMsgMailMessage* msg) {
    OvMsgMailSessionInfo* session = msg->sessionInfo();
    return session ? session->recipients() : std::vector<std::string>();
}

}  // namespace

SpoolAdapter::SpoolAdapter(SpoolConfig config, const KOLM::TokenMap<ScanToken>& tokens)
    : _config(std::move(config)), _tokens(tokens) {}

// Result 0 for code 0 and 1 for any other code; every call is recorded, failures included, and
// error may be null when the caller does not want the code.
int SpoolAdapter::finish(unsigned* error, AdapterCallRecord call, unsigned code) {
    call.error = code;
    call.result = code == 0 ? 0 : 1;
    if (error != nullptr) *error = code;
    _calls.push_back(call);
    return call.result;
}

// The extra keys are applied last, so one named like a fixed key (such as "time") replaces it; the
// text is indented by two spaces and ends in a newline.
std::string SpoolAdapter::envelopeJson(OvMsgMailMessage* msg, const std::map<std::string, std::string>& extra) const {
    nlohmann::json meta;
    meta["queue_id"] = msg->queueId() ? msg->queueId() : "";
    meta["sender"] = sender(msg);
    meta["recipients"] = recipients(msg);
    meta["rule_id"] = token(_tokens, 4);
    meta["time"] = nowText();
    for (const auto& e : extra) meta[e.first] = e.second;
    return meta.dump(2) + "\n";
}

// Serialising first means a message that cannot be serialised leaves no file at all; an empty
// metaPath skips the sidecar, and a sidecar left behind by a failed message write is what
// recoverSpool's orphan pass removes.
unsigned SpoolAdapter::storeMessage(OvMsgMailMessage* msg, const std::string& path, const std::string& metaPath,
                                    const std::string& meta) {
    std::string bytes;
    if (OvMsg_WriteMailMessage(msg, bytes) != 0) return SPOOL_WRITE_MESSAGE;
    // The sidecar first: a message file never exists without its metadata.
    if (!metaPath.empty()) {
        if (int rc = writeFileAtomically(metaPath, meta)) return static_cast<unsigned>(rc);
    }
    return static_cast<unsigned>(writeFileAtomically(path, bytes));
}

// The message is serialised in full before any connection; every sending failure becomes
// SPOOL_SMTP_FAILED.
unsigned SpoolAdapter::sendOut(OvMsgMailMessage* msg, const std::string& host, unsigned port) {
    std::string bytes;
    if (OvMsg_WriteMailMessage(msg, bytes) != 0) return SPOOL_WRITE_MESSAGE;
    std::string reason;
    if (!sendSmtp(host, port, sender(msg), recipients(msg), bytes, reason)) return SPOOL_SMTP_FAILED;
    return 0;
}

// A configured relay wins and the spool is not touched; "relay:2525" gives port 2525 while "relay"
// keeps 25, and a relay text that does not parse fails without falling back to the outbox.
unsigned SpoolAdapter::deliver(OvMsgMailMessage* msg) {
    if (msg == nullptr) return SPOOL_NO_MESSAGE;
    if (!_config.smtpRelay.empty()) {
        std::string host;
        unsigned port = 25;
        if (!parseHostPort(_config.smtpRelay, 25, host, port)) return SPOOL_SMTP_FAILED;
        return sendOut(msg, host, port);
    }
    if (_config.spool.empty()) return SPOOL_NO_DIRECTORY;
    std::string base = _config.spool + "/outbox/" + msg->queueId();
    return storeMessage(msg, base + ".eml", base + ".json", envelopeJson(msg, {}));
}

// Always writes to the spool, even with a relay set: hold/<queue id>.eml plus a .json sidecar
// whose extra "reason" key carries the reason.
unsigned SpoolAdapter::hold(OvMsgMailMessage* msg, const std::string& reason) {
    if (msg == nullptr) return SPOOL_NO_MESSAGE;
    if (_config.spool.empty()) return SPOOL_NO_DIRECTORY;
    std::string base = _config.spool + "/hold/" + msg->queueId();
    return storeMessage(msg, base + ".eml", base + ".json", envelopeJson(msg, {{"reason", reason}}));
}

// The flag is only recorded; delivery is the same as deliver's.
int SpoolAdapter::resendMessage(unsigned* error, OvMsgMailMessage* msg, int flag) {
    AdapterCallRecord call{"resendMessage", {{"flag", std::to_string(flag)}}};
    return finish(error, call, msg ? deliver(msg) : SPOOL_NO_MESSAGE);
}

// Without a hook the message is delivered as it is; a hook returning false yields
// SPOOL_RESCAN_FAILED and nothing is delivered.
int SpoolAdapter::sendScanned(unsigned* error, OvMsgMailMessage* msg, int flag) {
    AdapterCallRecord call{"sendScanned", {{"flag", std::to_string(flag)}}};
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    if (_rescan && !_rescan(msg)) return finish(error, call, SPOOL_RESCAN_FAILED);
    return finish(error, call, deliver(msg));
}

int SpoolAdapter::sendDirect(unsigned* error, OvMsgMailMessage* msg) {
    AdapterCallRecord call{"sendDirect", {}};
    return finish(error, call, msg ? deliver(msg) : SPOOL_NO_MESSAGE);
}

// The times are not checked; hour 8, minute 0, until 17:30 is stored as release_window
// "08:00-17:30", and even 255 for each field fits the 32-byte buffer.
int SpoolAdapter::postponeMessage(unsigned* error, OvMsgMailMessage* msg, unsigned char hour, unsigned char minute,
                                  unsigned char untilHour, unsigned char untilMinute) {
    AdapterCallRecord call{"postponeMessage",
                           {{"hour", std::to_string(hour)},
                            {"minute", std::to_string(minute)},
                            {"until_hour", std::to_string(untilHour)},
                            {"until_minute", std::to_string(untilMinute)}}};
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    if (_config.spool.empty()) return finish(error, call, SPOOL_NO_DIRECTORY);
    char window[32];
    snprintf(window, sizeof window, "%02u:%02u-%02u:%02u", hour, minute, untilHour, untilMinute);
    std::string base = _config.spool + "/deferred/" + msg->queueId();
    return finish(error, call, storeMessage(msg, base + ".eml", base + ".json",
                                            envelopeJson(msg, {{"release_window", window}})));
}

// The port must be 1 to 65535 and is the default used when address carries none; a null address
// fails the same way as a refused send.
int SpoolAdapter::handOff(unsigned* error, OvMsgMailMessage* msg, const char* address, unsigned port) {
    AdapterCallRecord call{"handOff", {{"address", address ? address : ""}, {"port", std::to_string(port)}}};
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    std::string host;
    unsigned parsedPort = 0;
    if (address == nullptr || port == 0 || port > 65535 || !parseHostPort(address, port, host, parsedPort)) {
        return finish(error, call, SPOOL_SMTP_FAILED);
    }
    return finish(error, call, sendOut(msg, host, port));
}

// Files fan out over two directory levels taken from the first two characters of the queue id:
// "AB123" goes to <directory>/A/B/AB123.DF, so an id shorter than two characters cannot be placed.
int SpoolAdapter::quarantineMessage(unsigned* error, OvMsgMailMessage* msg, const char*, const char* directory,
                                    char*) {
    AdapterCallRecord call{"quarantineMessage", {{"directory", directory ? directory : ""}}};
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    // An unset queue directory must never turn into a write at the filesystem root.
    if (directory == nullptr || directory[0] == '\0') return finish(error, call, SPOOL_NO_DIRECTORY);
    std::string id = msg->queueId() ? msg->queueId() : "";
    if (id.size() < 2) return finish(error, call, SPOOL_WRITE_MESSAGE);
    std::string base = std::string(directory) + "/" + id[0] + "/" + id[1] + "/" + id;
    std::string meta = envelopeJson(msg, {{"area", token(_tokens, 40)}, {"area_id", token(_tokens, 41)},
                                          {"aging_days", token(_tokens, 3)}});
    call.args["path"] = base + ".DF";
    return finish(error, call, storeMessage(msg, base + ".DF", base + ".json", meta));
}

// At most 256 bytes of name are read, so an unterminated buffer is not overrun; safeFileName turns
// the area into one path component, "a/b" becoming "a_b".
int SpoolAdapter::archiveMessage(unsigned* error, OvMsgMailMessage* msg, const char*, const char* directory,
                                 char* name) {
    std::string area = name ? std::string(name, strnlen(name, 256)) : std::string();
    AdapterCallRecord call{"archiveMessage", {{"directory", directory ? directory : ""}, {"area", area}}};
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    if (directory == nullptr || directory[0] == '\0') return finish(error, call, SPOOL_NO_DIRECTORY);
    std::string base = std::string(directory) + "/" + safeFileName(area) + "/" + msg->queueId();
    std::string meta = envelopeJson(msg, {{"area", area}, {"area_id", token(_tokens, 55)},
                                          {"aging_days", token(_tokens, 57)}});
    call.args["path"] = base + ".eml";
    return finish(error, call, storeMessage(msg, base + ".eml", base + ".json", meta));
}

// Nothing is removed from disk: one synced JSON line describing the message is appended to
// <spool>/deleted.log, and the code is appendLine's errno value or 0.
int SpoolAdapter::deleteMessage(unsigned* error, OvMsgMailMessage* msg) {
    AdapterCallRecord call{"deleteMessage", {}};
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    if (_config.spool.empty()) return finish(error, call, SPOOL_NO_DIRECTORY);
    nlohmann::json line = {{"time", nowText()},
                           {"queue_id", msg->queueId() ? msg->queueId() : ""},
                           {"sender", sender(msg)},
                           {"recipients", recipients(msg)},
                           {"rule_id", token(_tokens, 4)}};
    return finish(error, call, static_cast<unsigned>(appendLine(_config.spool + "/deleted.log", line.dump())));
}

}  // namespace gw
