// The embedded transport adapter. Nothing it does is visible before the host commits the
// message's transaction, so a message that fails half-way leaves no copy behind; what it sends by
// SMTP cannot be taken back, so a refused recipient's copy is kept in the hold queue instead of
// being dropped, and a copy that cannot be kept is reported to the host (unkept()).
#include "SpoolAdapter.h"

#include <netdb.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "AreaFolder.h"
#include "EnvelopeAddress.h"
#include "MessagePieces.h"
#include "OvMsg.h"
#include "QueueStore.h"
#include "SafeText.h"
#include "SpoolFiles.h"
#include "TokenIds.h"
#include "msgu.h"

namespace gw {
namespace {

// The quarantine path the tokens report is cut at this many characters: a longer one would
// name a file other than the one written.
constexpr size_t kMaxQuarantinePath = 519;

std::string nowText() { return isoUtc(time(nullptr)); }

// Today's (or `days` days later) hour:minute:second in local time.
time_t localTimeOfDay(time_t now, int days, unsigned hour, unsigned minute, unsigned second) {
    struct tm local;
    localtime_r(&now, &local);
    local.tm_mday += days;
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    local.tm_isdst = -1;
    return mktime(&local);
}

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

std::string token(const KOLM::TokenMap<ScanToken>& tokens, ScanToken t) {
    const char* v = tokens.GetToken(t);
    return v ? v : "";
}

AdapterCallRecord callOf(std::string op, std::map<std::string, std::string> args = {}) {
    AdapterCallRecord call;
    call.op = std::move(op);
    call.args = std::move(args);
    return call;
}

std::string queueIdOf(OvMsgMailMessage* msg) { return msg->queueId() ? msg->queueId() : ""; }

// A sending operation's record, with the envelope as it was handed over.
AdapterCallRecord sendCallOf(std::string op, OvMsgMailMessage* msg, std::map<std::string, std::string> args = {}) {
    AdapterCallRecord call = callOf(std::move(op), std::move(args));
    call.sends = true;
    if (msg != nullptr) {
        call.queueId = queueIdOf(msg);
        call.envelope = envelopeOf(msg);
    }
    return call;
}

// A header field of the message as it stands (raw, unfolded as stored); empty when absent.
std::string headerOf(OvMsgMailMessage* msg, const char* name) {
    std::string buffer;
    const char* value = msg->rootEntity() ? msgu::getHeader(msg->rootEntity(), name, buffer) : nullptr;
    return value ? value : "";
}

// The subject as people read it (encoded words decoded to UTF-8); empty when absent.
std::string subjectOf(OvMsgMailMessage* msg) {
    std::string subject;
    return msgu::getSubject(msg, "utf-8", nullptr, subject) ? subject : std::string();
}

// What every sidecar starts with; each operation adds its own keys. The origin's keys are there
// only when known, so a sidecar of a message from nowhere in particular reads as before.
nlohmann::json sidecarHead(const std::string& queueId, const std::string& sender,
                           const std::vector<std::string>& recipients, const std::string& ruleId,
                           const MessageOrigin& origin) {
    nlohmann::json head = {{"format", kSidecarFormat}, {"queue_id", queueId}, {"sender", sender},
                           {"recipients", recipients},  {"rule_id", ruleId},   {"time", nowText()}};
    if (!origin.mtaId.empty()) head["mta_id"] = origin.mtaId;
    if (!origin.client.empty()) head["client"] = origin.client;
    return head;
}

// A retry sidecar is a hold sidecar with the attempts and the time of the next one.
std::string holdSidecar(const std::string& queueId, const HoldRequest& request, const std::string& ruleId,
                        Queue queue, const RetryPolicy& policy) {
    nlohmann::json meta =
        sidecarHead(queueId, request.envelope.sender, request.envelope.recipients, ruleId, request.origin);
    const time_t now = request.now != 0 ? request.now : time(nullptr);
    if (request.now != 0) meta["time"] = isoUtc(now);
    meta["reason"] = request.reason;
    // Marked temporary, a held entry is moved to retry by the next `queue run`.
    meta["temporary"] = request.temporary && !request.unscanned;
    if (request.unscanned) meta["unscanned"] = true;
    if (!request.refused.empty()) meta["refused"] = recipientOutcomesJson(request.refused);
    if (queue == Queue::Retry) {
        const unsigned attempts = request.attempts == 0 ? 1 : request.attempts;
        meta["attempts"] = attempts;
        meta["first_failure"] = isoUtc(request.firstFailure != 0 ? request.firstFailure : now);
        meta["next_attempt"] = isoUtc(now + backoffAfter(policy, attempts));
        meta["last_reason"] = request.reason;
    }
    return dumpJson(meta, 2) + "\n";
}

// The library's result code for a spool step: errno values stay themselves (all below the
// adapter's own codes), and a failure without one is a message that could not be written. The
// only place a Status becomes one of the library's unsigned codes.
unsigned resultCode(const Status& status) {
    if (status.ok()) return 0;
    return status.error() != 0 ? static_cast<unsigned>(status.error()) : SPOOL_WRITE_MESSAGE;
}

// "cannot write '<file>' (<step>: <error>)" for a staging that failed.
std::string writeFailure(const std::string& file, const Status& status) {
    return "cannot write '" + file + "' (" + status.step() + ": " + std::strerror(status.error()) + ")";
}

// A queue folder that is a link is not written through; the errno (ELOOP, ENOTDIR) is the
// adapter's error code, so the action fails and the message is held instead.
unsigned refuseLinkedFolder(const EntryPaths& paths, std::string& reason) {
    Status checked = checkEntryFolder(paths);
    if (!checked.ok()) reason = "not written: " + checked.text();
    return resultCode(checked);
}

bool onDisk(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 || ::lstat(claimedName(path).c_str(), &st) == 0;
}

// The files of a copy in a queue that may keep several of one message: <queue id>, then
// <queue id>-2, ... A message may leave more than one copy in hold or retry (a refused
// recipient's copy, then the whole message; a retry given up beside an earlier held copy), and in
// quarantine or an archive area (two actions of one rule); no copy may replace another, staged or
// on disk. False with `why` when the id is not ours or the copies ran out.
bool freeEntryPaths(const SpoolConfig& config, const SpoolTransaction& transaction, Queue queue, const std::string& id,
                    const std::string& areaFolder, EntryPaths& paths, std::string& why) {
    Status named = entryPaths(config, queue, id, areaFolder, paths);
    for (int n = 2; named.ok() && (transaction.staged(paths.message) || onDisk(paths.message)); ++n) {
        named = entryPaths(config, queue, id + "-" + std::to_string(n), areaFolder, paths);
    }
    why = named.text();
    return named.ok();
}

std::string describe(const RecipientOutcome& r) {
    // One line for the log and the sidecar, whatever the address or the peer's reply holds.
    return visible(r.address) + " (" + (r.code ? std::to_string(r.code) + " " : std::string()) + visible(r.reply) + ")";
}

}  // namespace

nlohmann::json recipientOutcomesJson(const std::vector<RecipientOutcome>& outcomes) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : outcomes) {
        out.push_back({{"address", r.address}, {"code", r.code}, {"reply", r.reply}, {"temporary", r.temporary}});
    }
    return out;
}

time_t postponeRelease(time_t now, unsigned hour, unsigned minute, unsigned untilHour, unsigned untilMinute) {
    if (hour > 23 || minute > 59 || untilHour > 23 || untilMinute > 59) return -1;
    if (untilHour * 60 + untilMinute < hour * 60 + minute) return -1;
    time_t start = localTimeOfDay(now, 0, hour, minute, 0);
    time_t end = localTimeOfDay(now, 0, untilHour, untilMinute, 59);
    if (start == -1 || end == -1) return -1;
    if (now < start) return start;
    if (now <= end) return now;
    return localTimeOfDay(now, 1, hour, minute, 0);
}

Produce writtenMessage(const OvMsgMailMessage* msg) {
    return [msg](OvMsgByteSink& sink) { return msg == nullptr ? EINVAL : OvMsg_WriteMailMessageTo(msg, sink); };
}

Status holdBytes(const SpoolConfig& config, SpoolTransaction& transaction, const Produce& bytes,
                 const std::string& queueId, const HoldRequest& request, const std::string& ruleId,
                 std::string* path) {
    if (config.spool.empty()) return Status::permanentFailure("no spool directory is configured");
    if (!isQueueId(queueId)) return Status::permanentFailure("not a queue id of ours");
    // A failure that may pass waits in retry; should retry refuse it, hold keeps it (still marked
    // temporary, so the next `queue run` moves it to retry).
    std::vector<Queue> places = {Queue::Hold};
    if (request.temporary && !request.unscanned) places.insert(places.begin(), Queue::Retry);
    Status last;
    std::string failures;
    for (Queue queue : places) {
        EntryPaths paths;
        std::string failure;
        if (!freeEntryPaths(config, transaction, queue, queueId, "", paths, failure)) {
            last = Status::permanentFailure(failure);
        } else if (Status checked = checkEntryFolder(paths); !checked.ok()) {
            failure = "not written: " + checked.text();
            last = checked;
        } else {
            const std::string sidecar = holdSidecar(queueId, request, ruleId, queue, config.retry);
            Status staged = transaction.stage({{paths.sidecar, bytesOf(sidecar)}, {paths.message, bytes}});
            if (staged.ok()) {
                if (path != nullptr) *path = paths.message;
                return Status();
            }
            failure = writeFailure(paths.message, staged);
            last = staged;
        }
        failures += (failures.empty() ? "" : "; ") + failure;
    }
    // Every place is named; the code is the last one's, which was hold.
    return last.withText(failures);
}

SpoolAdapter::SpoolAdapter(SpoolConfig config, const KOLM::TokenMap<ScanToken>& tokens,
                           SpoolTransaction& transaction)
    : _config(std::move(config)), _tokens(tokens), _transaction(transaction) {}

int SpoolAdapter::finish(unsigned* error, AdapterCallRecord call, unsigned code) {
    call.error = code;
    call.result = code == 0 ? 0 : 1;
    if (error != nullptr) *error = code;
    _calls.push_back(std::move(call));
    return code == 0 ? 0 : 1;
}

int SpoolAdapter::finish(unsigned* error, AdapterCallRecord call, const Delivery& delivery) {
    call.reason = delivery.reason;
    call.refused = delivery.refused;
    if (!delivery.destination.empty()) call.destination = delivery.destination;
    return finish(error, std::move(call), delivery.error);
}

std::string SpoolAdapter::envelopeJson(OvMsgMailMessage* msg, const std::map<std::string, std::string>& extra) const {
    nlohmann::json meta = sidecarHead(queueIdOf(msg), envelopeSender(msg), envelopeRecipients(msg),
                                      token(_tokens, kTokenRuleId), _origin);
    for (const auto& e : extra) meta[e.first] = e.second;
    return dumpJson(meta, 2) + "\n";
}

Status SpoolAdapter::storeMessage(OvMsgMailMessage* msg, const std::string& path, const std::string& metaPath,
                                  const std::string& meta) {
    return _transaction.stage({{metaPath, bytesOf(meta)}, {path, writtenMessage(msg)}});
}

Delivery SpoolAdapter::sendOut(OvMsgMailMessage* msg, const std::string& host, unsigned port,
                               const std::string& peer) {
    Delivery d;
    const unsigned send = ++_sends;
    const std::string key = envelopeKey(envelopeSender(msg), envelopeRecipients(msg));
    const SentRecord* earlier = _earlierRuns != nullptr && !_inputDigest.empty() ? _earlierRuns->sent(_inputDigest, send)
                                                                                 : nullptr;
    SmtpResult r;
    if (earlier != nullptr && earlier->peer == peer && earlier->envelope == key) {
        // The peer took this very send before a crash cut the earlier run short: it is not made
        // twice. Its refused recipients are as they were then, and get their copy in hold now.
        r.status = Status();
        r.reply = "taken in an earlier run: " + earlier->reply;
        r.recipients = earlier->refused;
    } else {
        MessagePieces pieces;
        if (OvMsg_WriteMailMessageTo(msg, pieces) != 0) {
            d.error = SPOOL_WRITE_MESSAGE;
            d.reason = "the message cannot be written";
            return d;
        }
        r = sendSmtp(host, port, envelopeSender(msg), envelopeRecipients(msg), pieces.ranges());
        if (r.delivered() && !_inputDigest.empty() && !_config.doneLog().empty()) {
            // At once and unsynced: a crash from here on must not make a rerun send it again,
            // and a line lost with the page cache costs one duplicate, never a message.
            SentRecord sent{_inputDigest, send, peer, key, r.reply, {}};
            for (const auto& rcpt : r.recipients) {
                if (!rcpt.accepted) sent.refused.push_back(rcpt);
            }
            (void)appendSentRecord(_config.doneLog(), sent);
        }
    }
    for (const auto& rcpt : r.recipients) {
        if (!rcpt.accepted) d.refused.push_back(rcpt);
    }
    if (!r.delivered()) {
        d.error = SPOOL_SMTP_FAILED;
        d.temporary = r.status.temporary();
        d.reason = peer + ": " + r.status.text();
        return d;
    }
    d.place = peer + ": " + visible(r.reply);
    if (d.refused.empty()) return d;

    // The others have their copy. The recipients refused for now get one copy in retry, those
    // refused for good one in hold, each with the replies.
    std::string kept;
    for (bool temporary : {true, false}) {
        HoldRequest request;
        request.envelope.sender = envelopeSender(msg);
        request.temporary = temporary;
        for (const auto& rcpt : d.refused) {
            if (rcpt.temporary != temporary) continue;
            request.envelope.recipients.push_back(rcpt.address);
            request.refused.push_back(rcpt);
            request.reason += (request.reason.empty() ? "refused by " + peer + ": " : "; ") + describe(rcpt);
        }
        if (request.envelope.recipients.empty()) continue;
        if (Status held = hold(msg, request); !held.ok()) {
            _unkept.push_back("refused recipients' copy not kept: " + held.text());
            kept += (kept.empty() ? "" : "; ") + request.reason + "; their copy could not be kept: " + held.text();
        } else {
            kept += (kept.empty() ? "" : "; ") + request.reason +
                    (temporary ? "; their copy waits to be retried" : "; their copy is held");
        }
    }
    d.reason = kept;
    return d;
}

Delivery SpoolAdapter::deliver(OvMsgMailMessage* msg) {
    Delivery d;
    if (msg == nullptr) {
        d.error = SPOOL_NO_MESSAGE;
        d.reason = "no message";
        return d;
    }
    // A message nobody is to receive would wait in the outbox for ever.
    if (envelopeRecipients(msg).empty()) {
        d.error = SPOOL_BAD_ADDRESS;
        d.reason = "no recipient";
        return d;
    }
    // An address is checked before it can reach an SMTP command or a sidecar.
    std::string bad = envelopeOf(msg).check();
    if (!bad.empty()) {
        d.error = SPOOL_BAD_ADDRESS;
        d.reason = bad;
        return d;
    }
    if (!_config.smtpRelay.empty()) {
        std::string host;
        unsigned port = 25;
        if (!parseHostPort(_config.smtpRelay, 25, host, port)) {
            d.error = SPOOL_SMTP_FAILED;
            d.reason = "smtp_relay '" + _config.smtpRelay + "' is not host[:port]";
            return d;
        }
        Delivery sent = sendOut(msg, host, port, "relay " + _config.smtpRelay);
        sent.destination = "relay " + _config.smtpRelay;
        return sent;
    }
    if (_config.spool.empty()) {
        d.error = SPOOL_NO_DIRECTORY;
        d.reason = "no spool directory is configured";
        return d;
    }
    std::string base = _config.spool + "/outbox/" + queueIdOf(msg);
    if (_transaction.staged(base + ".eml")) base += "-" + newQueueId();
    d.destination = base + ".eml";
    Status stored = storeMessage(msg, base + ".eml", base + ".json", envelopeJson(msg, {}));
    d.error = resultCode(stored);
    if (d.error == 0) d.place = base + ".eml";
    if (d.error != 0) {
        d.temporary = true;
        d.reason = stored.error() != 0 ? writeFailure(base + ".eml", stored) : "cannot write '" + base + ".eml'";
    }
    return d;
}

Status SpoolAdapter::hold(OvMsgMailMessage* msg, const HoldRequest& request, std::string* path) {
    if (msg == nullptr) return Status::permanentFailure("no message");
    HoldRequest full = request;
    if (full.envelope.empty()) full.envelope = envelopeOf(msg);
    if (full.origin.empty()) full.origin = _origin;
    std::string id = queueIdOf(msg);
    if (!isQueueId(id)) id = newQueueId();
    return holdBytes(_config, _transaction, writtenMessage(msg), id, full, token(_tokens, kTokenRuleId), path);
}

int SpoolAdapter::sendMade(unsigned* error, AdapterCallRecord call, OvMsgMailMessage* msg) {
    Delivery d = deliver(msg);
    // What never was a message to send, or names nobody to send it to, has nothing to keep.
    if (d.error == 0 || d.error == SPOOL_NO_MESSAGE || d.error == SPOOL_BAD_ADDRESS) return finish(error, call, d);
    HoldRequest request;
    request.reason = "delivery failed: " + d.reason;
    request.temporary = d.temporary;
    request.refused = d.refused;
    std::string path;
    if (Status kept = hold(msg, request, &path); !kept.ok()) {
        // Neither sent nor kept: the message that made it must not count as finished, so that
        // the next run makes it again.
        _unkept.push_back("a message an action sent was neither delivered nor kept: " + d.reason + "; " + kept.text());
        d.reason += "; not kept: " + kept.text();
        return finish(error, call, d);
    }
    const std::string retry = queueRoot(_config, Queue::Retry);
    const bool waits = !retry.empty() && path.rfind(retry + "/", 0) == 0;
    Delivery kept;
    kept.destination = path;
    kept.place = path;
    kept.refused = d.refused;
    kept.reason = d.reason + (waits ? "; it waits to be retried" : "; it is held");
    return finish(error, call, kept);
}

int SpoolAdapter::resendMessage(unsigned* error, OvMsgMailMessage* msg, int flag) {
    AdapterCallRecord call = sendCallOf("resendMessage", msg, {{"flag", std::to_string(flag)}});
    call.carriesMessage = true;
    return finish(error, call, deliver(msg));
}

int SpoolAdapter::sendScanned(unsigned* error, OvMsgMailMessage* msg, int flag) {
    AdapterCallRecord call = sendCallOf("sendScanned", msg, {{"flag", std::to_string(flag)}});
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    std::string why;
    if (_rescan && !_rescan(msg, why)) {
        // The sender learns of the failure; the message itself is kept for the administrator,
        // in hold: a retry would send it on without its rules.
        HoldRequest request;
        request.reason = "an action failed when the message was scanned" + (why.empty() ? "" : ": " + why);
        if (Status held = hold(msg, request); held.ok()) {
            call.destination = "hold";
            call.reason = request.reason + "; held";
        } else {
            call.reason = request.reason + "; not held: " + held.text();
        }
        return finish(error, call, SPOOL_RESCAN_FAILED);
    }
    return sendMade(error, call, msg);
}

int SpoolAdapter::sendDirect(unsigned* error, OvMsgMailMessage* msg) {
    AdapterCallRecord call = sendCallOf("sendDirect", msg);
    return sendMade(error, call, msg);
}

int SpoolAdapter::postponeMessage(unsigned* error, OvMsgMailMessage* msg, unsigned char hour, unsigned char minute,
                                  unsigned char untilHour, unsigned char untilMinute) {
    AdapterCallRecord call = callOf("postponeMessage",
                           {{"hour", std::to_string(hour)},
                            {"minute", std::to_string(minute)},
                            {"until_hour", std::to_string(untilHour)},
                            {"until_minute", std::to_string(untilMinute)}});
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    // A time we cannot honour is refused rather than read as some other time: the message stays
    // with the host, which holds it.
    time_t release = postponeRelease(time(nullptr), hour, minute, untilHour, untilMinute);
    if (release == -1) {
        call.reason = "not a delivery window of one day";
        return finish(error, call, SPOOL_BAD_TIME);
    }
    if (_config.spool.empty()) return finish(error, call, SPOOL_NO_DIRECTORY);
    EntryPaths paths;
    if (Status named = entryPaths(_config, Queue::Deferred, queueIdOf(msg), "", paths); !named.ok()) {
        call.reason = named.text();
        return finish(error, call, SPOOL_WRITE_MESSAGE);
    }
    char window[32];
    snprintf(window, sizeof window, "%02u:%02u-%02u:%02u", hour, minute, untilHour, untilMinute);
    call.args["path"] = paths.message;
    call.takenTo = paths.message;
    call.args["release_time"] = isoUtc(release);
    if (unsigned rc = refuseLinkedFolder(paths, call.reason)) return finish(error, call, rc);
    return finish(error, call, resultCode(storeMessage(msg, paths.message, paths.sidecar,
                                            envelopeJson(msg, {{"release_window", window},
                                                               {"release_time", isoUtc(release)}}))));
}

int SpoolAdapter::handOff(unsigned* error, OvMsgMailMessage* msg, const char* address, unsigned port) {
    AdapterCallRecord call =
        sendCallOf("handOff", msg, {{"address", address ? address : ""}, {"port", std::to_string(port)}});
    call.takenTo = "handoff " + call.args["address"] + ":" + call.args["port"];
    call.carriesMessage = true;
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    std::string host;
    unsigned parsedPort = 0;
    if (address == nullptr || port == 0 || port > 65535 || !parseHostPort(address, port, host, parsedPort)) {
        call.reason = "not a host and port";
        return finish(error, call, SPOOL_BAD_DESTINATION);
    }
    std::string bad = envelopeOf(msg).check();
    if (!bad.empty()) {
        call.reason = bad;
        return finish(error, call, SPOOL_BAD_ADDRESS);
    }
    // A name that does not resolve is told apart from a peer that does not answer.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, AddrInfoDeleter> resolved(found);
    if (rc != 0) {
        call.reason = "cannot resolve '" + visible(host) + "': " + gai_strerror(rc);
        return finish(error, call, SPOOL_UNRESOLVED);
    }
    Delivery sent = sendOut(msg, host, port, "handoff peer " + host + ":" + std::to_string(port));
    sent.destination = "handoff " + host + ":" + std::to_string(port);
    return finish(error, call, sent);
}

int SpoolAdapter::quarantineMessage(unsigned* error, OvMsgMailMessage* msg, const char*, const char* directory,
                                    char*) {
    AdapterCallRecord call = callOf("quarantineMessage", {{"directory", directory ? directory : ""}});
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    // An unset queue directory must never turn into a write at the filesystem root.
    if (directory == nullptr || directory[0] == '\0') return finish(error, call, SPOOL_NO_DIRECTORY);
    SpoolConfig at = _config;
    at.quarantine = directory;
    // A second quarantine of the message (another action of the rule) gets a copy of its own;
    // the first copy stays where "%QUARANTINE_PATH%" points.
    EntryPaths paths;
    if (!freeEntryPaths(at, _transaction, Queue::Quarantine, queueIdOf(msg), "", paths, call.reason)) {
        return finish(error, call, SPOOL_WRITE_MESSAGE);
    }
    if (paths.message.size() > kMaxQuarantinePath) {
        call.reason = "the quarantine path would be longer than " + std::to_string(kMaxQuarantinePath) + " characters";
        return finish(error, call, SPOOL_PATH_TOO_LONG);
    }
    std::string meta = envelopeJson(msg, {{"area", token(_tokens, kTokenQuarantineArea)},
                                          {"area_id", token(_tokens, kTokenQuarantineAreaId)},
                                          {"aging_days", token(_tokens, kTokenQuarantineAging)}});
    call.args["path"] = paths.message;
    call.takenTo = paths.message;
    if (unsigned rc = refuseLinkedFolder(paths, call.reason)) return finish(error, call, rc);
    return finish(error, call, resultCode(storeMessage(msg, paths.message, paths.sidecar, meta)));
}

int SpoolAdapter::archiveMessage(unsigned* error, OvMsgMailMessage* msg, const char*, const char* directory,
                                 char* name) {
    std::string area = name ? std::string(name, strnlen(name, 256)) : std::string();
    AdapterCallRecord call = callOf("archiveMessage", {{"directory", directory ? directory : ""}, {"area", area}});
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    if (directory == nullptr || directory[0] == '\0') return finish(error, call, SPOOL_NO_DIRECTORY);
    SpoolConfig at = _config;
    at.archive = directory;
    EntryPaths paths;
    if (!freeEntryPaths(at, _transaction, Queue::Archive, queueIdOf(msg), archiveAreaFolder(area), paths,
                        call.reason)) {
        return finish(error, call, SPOOL_WRITE_MESSAGE);
    }
    std::string meta = envelopeJson(msg, {{"area", area}, {"area_id", token(_tokens, kTokenArchiveAreaId)},
                                          {"aging_days", token(_tokens, kTokenArchiveAging)}});
    call.args["path"] = paths.message;
    call.takenTo = paths.message;
    if (unsigned rc = refuseLinkedFolder(paths, call.reason)) return finish(error, call, rc);
    return finish(error, call, resultCode(storeMessage(msg, paths.message, paths.sidecar, meta)));
}

int SpoolAdapter::deleteMessage(unsigned* error, OvMsgMailMessage* msg) {
    AdapterCallRecord call = callOf("deleteMessage", {});
    call.takenTo = "deleted";
    if (msg == nullptr) return finish(error, call, SPOOL_NO_MESSAGE);
    if (_config.spool.empty()) return finish(error, call, SPOOL_NO_DIRECTORY);
    nlohmann::json line = {{"time", nowText()},
                           {"queue_id", queueIdOf(msg)},
                           {"sender", envelopeSender(msg)},
                           {"recipients", envelopeRecipients(msg)},
                           {"rule_id", token(_tokens, kTokenRuleId)},
                           {"message_id", headerOf(msg, "Message-ID")},
                           {"subject", subjectOf(msg)},
                           {"input", _inputName}};
    return finish(error, call, resultCode(appendLine(_config.spool + "/deleted.log", dumpJson(line))));
}

}  // namespace gw
