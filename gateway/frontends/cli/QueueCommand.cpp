// `filteraction queue`: list, show, release, delete, run and flush. This file only reads arguments and
// prints; the queues themselves are QueueStore, QueueRelease and QueueRun. Every argument is
// checked, and every id looked up, before anything changes: a bad one exits 2 with nothing done.
#include <CLI/CLI.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>

#include "Commands.h"
#include "DirHandle.h"
#include "EnvelopeAddress.h"
#include "ExitStatus.h"
#include "HostStartup.h"
#include "InstalledLayout.h"
#include "ParseArguments.h"
#include "QueueIdPrefix.h"
#include "QueueRun.h"
#include "SafeText.h"

namespace {

// Refusals go to the shared usage reporter under the command name "queue". The reason is passed
// through gw::visible first, because the ids and option values in it come straight from the
// command line.
int usageError(const std::string& reason) { return ::usageError("queue", gw::visible(reason)); }

// "Now" is the clock unless FA_NOW sets it (seconds since the epoch, or ISO 8601 UTC such as
// 2026-12-13T04:00:00Z): tests and an administrator trying out aging use it.
bool currentTime(time_t& now, std::string& error) {
    // An unset or empty FA_NOW falls back to the system clock, so only a non-empty value changes
    // the time.
    const char* text = std::getenv("FA_NOW");
    if (text == nullptr || text[0] == '\0') {
        now = time(nullptr);
        return true;
    }
    std::string t = text;
    // Up to 12 digits and nothing else is read as epoch seconds, and that length bound keeps
    // std::stoll in range. Anything longer, or with other characters, is handed to the ISO parser
    // instead.
    if (t.size() <= 12 && t.find_first_not_of("0123456789") == std::string::npos) {
        now = static_cast<time_t>(std::stoll(t));
        return true;
    }
    if (gw::parseIsoUtc(t, now)) return true;
    error = "FA_NOW '" + t + "' is neither seconds since the epoch nor an ISO 8601 UTC time";
    return false;
}

// Who runs the command, for the log line of each change.
std::string invokingUser() {
    // The name comes from the password database for the real uid. When there is no entry, the
    // numeric uid is used, e.g. "uid 1001". SUDO_USER, when set, is appended, e.g.
    // "root(sudo:NAME)", so a change made through sudo still names who asked for it.
    std::string who;
    if (struct passwd* pw = ::getpwuid(::getuid())) who = pw->pw_name;
    if (who.empty()) who = "uid " + std::to_string(::getuid());
    if (const char* sudo = std::getenv("SUDO_USER")) who += std::string("(sudo:") + sudo + ")";
    return who;
}

// "30" (days), or a number with s, m, h, d or w.
bool parseAge(const std::string& text, time_t& seconds) {
    // The 9-character limit caps the number at 999999999, so even the largest product below
    // (999999999 × 604800) stays inside long long.
    if (text.empty() || text.size() > 9) return false;
    size_t digits = text.find_first_not_of("0123456789");
    // digits is 0 when the text starts with a non-digit, such as "d" or "-5", and npos when the
    // text is all digits.
    if (digits == 0) return false;
    std::string number = text.substr(0, digits);
    // A bare number means days: "30" gets unit "d" and gives 30 × 86400 = 2592000 seconds. The
    // unit must be exactly one of the five letters, so "2h" gives 7200 while "2H" or "2hr" gets
    // scale 0 and is refused.
    std::string unit = digits == std::string::npos ? "d" : text.substr(digits);
    long long scale = unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : unit == "d" ? 86400
                      : unit == "w" ? 604800 : 0;
    if (scale == 0) return false;
    seconds = static_cast<time_t>(std::stoll(number) * scale);
    return true;
}

// Case-insensitive substring test for the --sender and --recipient filters. Both sides are lowered
// byte by byte with std::tolower before searching.
bool containsFolded(const std::string& haystack, const std::string& needle) {
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

// An empty string or a negative olderThan means that filter is off, so a default ListFilter lets
// every entry through.
struct ListFilter {
    time_t olderThan = -1;
    std::string sender, recipient, area;
};

bool matches(const gw::QueueEntry& e, const ListFilter& f, time_t now) {
    // Age is counted from the stored time to now (FA_NOW or the clock). With --older-than 1d, an
    // entry stored 86399 seconds before now is dropped, and one stored 86400 seconds before is
    // kept.
    if (f.olderThan >= 0 && now - e.stored < f.olderThan) return false;
    if (!f.sender.empty()) {
        // "<>" matches only an empty envelope sender. Any other text is a case-folded substring
        // test, so --sender ADMIN matches admin@host.
        if (f.sender == "<>" ? !e.envelope.sender.empty() : !containsFolded(e.envelope.sender, f.sender)) return false;
    }
    if (!f.recipient.empty()) {
        bool any = false;
        for (const auto& r : e.envelope.recipients) any = any || containsFolded(r, f.recipient);
        if (!any) return false;
    }
    // --area keeps only quarantine and archive entries whose area equals the name exactly, case
    // included. Entries of the deferred, retry and hold queues are always dropped when --area is
    // given.
    if (!f.area.empty() && ((e.queue != gw::Queue::Quarantine && e.queue != gw::Queue::Archive) || e.area != f.area)) {
        return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

// Builds one entry's JSON for list and show: the fields every queue has, then the ones belonging
// to the entry's own queue.
nlohmann::json entryJson(const gw::QueueEntry& e) {
    nlohmann::json j = {{"queue", gw::queueName(e.queue)}, {"queue_id", e.id},      {"time", gw::isoUtc(e.stored)},
                        {"size", e.size},                  {"sender", e.envelope.sender},    {"recipients", e.envelope.recipients},
                        {"subject", e.subject},            {"path", e.paths.message}};
    // Where the message came from, when its sidecar records it.
    for (const char* key : {"mta_id", "client"}) {
        auto at = e.sidecar.find(key);
        // A key is copied only when the sidecar has it as a string. A missing key, or one of
        // another type, is left out without an error.
        if (at != e.sidecar.end() && at->is_string()) j[key] = *at;
    }
    switch (e.queue) {
        case gw::Queue::Quarantine:
        case gw::Queue::Archive:
            j["area"] = e.area;
            j["aging_days"] = e.agingDays;
            // An expiry time of 0 means the entry does not age out, and it is written as JSON null
            // instead of a time.
            j["expires"] = gw::expiryTime(e) != 0 ? nlohmann::json(gw::isoUtc(gw::expiryTime(e))) : nullptr;
            break;
        case gw::Queue::Deferred:
            j["release_time"] = gw::isoUtc(e.releaseTime);
            j["release_window"] = e.releaseWindow;
            break;
        case gw::Queue::Hold:
            j["reason"] = e.reason;
            j["temporary"] = e.temporary;
            break;
        case gw::Queue::Retry:
            j["reason"] = e.reason;
            j["attempts"] = e.attempts;
            j["first_failure"] = gw::isoUtc(e.firstFailure);
            j["next_attempt"] = gw::isoUtc(e.nextAttempt);
            j["last_reason"] = e.lastReason;
            break;
    }
    return j;
}

// One line, tab-separated: queue, id, stored, size, sender, recipients, subject, then area or
// reason or window, then expiry or release time or whether the hold is temporary (retry: the last
// reason, then the attempts and the next one).
std::string entryLine(const gw::QueueEntry& e) {
    std::string what, when;
    switch (e.queue) {
        case gw::Queue::Quarantine:
        case gw::Queue::Archive:
            what = "area=" + e.area;
            when = "expires=" + (gw::expiryTime(e) != 0 ? gw::isoUtc(gw::expiryTime(e)) : std::string("never"));
            break;
        case gw::Queue::Deferred:
            what = "window=" + e.releaseWindow;
            when = "release=" + gw::isoUtc(e.releaseTime);
            break;
        case gw::Queue::Hold:
            what = "reason=" + e.reason;
            when = e.temporary ? "temporary" : "permanent";
            break;
        case gw::Queue::Retry:
            what = "reason=" + e.lastReason;
            when = "attempts=" + std::to_string(e.attempts) + " next=" + gw::isoUtc(e.nextAttempt);
            break;
    }
    // The null sender is printed as <>, the same text the --sender filter takes for it.
    std::vector<std::string> fields = {gw::queueName(e.queue), e.id,
                                       gw::isoUtc(e.stored),   std::to_string(e.size),
                                       e.envelope.sender.empty() ? "<>" : e.envelope.sender, joined(e.envelope.recipients),
                                       e.subject,              what,
                                       when};
    std::string line;
    for (const auto& f : fields) line += (line.empty() ? "" : "\t") + gw::visible(f);
    return line;
}

// Each broken or unreadable file is named on stderr, one line per file, and is otherwise left as
// it is. The caller decides the exit status.
void reportProblems(const std::vector<gw::QueueProblem>& problems) {
    for (const auto& p : problems) {
        std::fprintf(stderr, "filteraction queue: %s: %s (left alone)\n", gw::visible(p.path).c_str(),
                     gw::visible(p.reason).c_str());
    }
}

nlohmann::json problemsJson(const std::vector<gw::QueueProblem>& problems) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : problems) out.push_back({{"path", p.path}, {"reason", p.reason}});
    return out;
}

// new_queue_id and partial appear only when set, so a plain result carries just the six fixed
// keys.
nlohmann::json resultJson(const gw::QueueResult& r) {
    nlohmann::json j = {{"queue", gw::queueName(r.queue)}, {"queue_id", r.id}, {"op", r.op},
                        {"outcome", r.outcome},            {"reason", r.reason}, {"temporary", r.temporary}};
    if (!r.newQueueId.empty()) j["new_queue_id"] = r.newQueueId;
    if (r.partial) j["partial"] = true;
    return j;
}

// Prints what each operation did; the exit status: 1 when anything failed for good (or a file
// was left alone as broken), else 75 when something may go on a later try, else 0.
int finish(const std::vector<gw::QueueResult>& results, const std::vector<gw::QueueProblem>& problems, bool json,
           bool goneIsFailure) {
    // Problems (files left alone as broken, or ids not found) count as permanent failures from the
    // start.
    bool permanent = !problems.empty(), temporary = false;
    for (const auto& r : results) {
        // "held", "gave-up" and partial results count as failures even when failed() is false.
        // "gone" counts only when goneIsFailure is set, which release and delete pass and run and
        // flush do not.
        bool failed = r.failed() || r.outcome == "held" || r.outcome == "gave-up" || r.partial ||
                      (goneIsFailure && r.outcome == "gone");
        // A partial result is always permanent, even when marked temporary. Example: under delete,
        // one temporary failure plus one "gone" result sets both flags, and the exit is 1 because
        // permanent wins below.
        if (failed) (r.temporary && !r.partial ? temporary : permanent) = true;
    }
    if (json) {
        nlohmann::json out = {{"results", nlohmann::json::array()}, {"problems", problemsJson(problems)}};
        for (const auto& r : results) out["results"].push_back(resultJson(r));
        std::cout << gw::dumpJson(out, 2) << std::endl;
    } else {
        for (const auto& r : results) {
            std::string line = r.id + "\t" + gw::queueName(r.queue) + "\t" + r.outcome;
            if (!r.newQueueId.empty()) line += "\tqueue_id=" + r.newQueueId;
            if (!r.reason.empty()) line += "\t" + gw::visible(r.reason);
            std::cout << line << "\n";
        }
    }
    reportProblems(problems);
    return permanent ? 1 : temporary ? kExitTempFail : 0;
}

// The header block of a message (up to the first empty line).
std::string headerBlock(const std::string& bytes) {
    // Both blank-line forms are searched and the earlier one wins. A CRLF message whose body later
    // holds a bare "\n\n" still ends its header at the first "\r\n\r\n".
    size_t end = bytes.find("\n\n");
    size_t crlf = bytes.find("\r\n\r\n");
    // The cut keeps the last header line's own line end: crlf + 2 keeps its "\r\n", and end + 1
    // keeps its "\n". For "A: 1\r\n\r\nbody", crlf is 4 and the result is "A: 1\r\n".
    if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) return bytes.substr(0, crlf + 2);
    // Without any blank line, the whole message is taken as its header.
    return end == std::string::npos ? bytes : bytes.substr(0, end + 1);
}

// A list of ids for a one-line message: the first few, then how many more.
std::string someIds(const std::vector<std::string>& ids) {
    // With six ids the text reads "a, b, c, d, and 2 more".
    const size_t shown = 4;
    std::string out;
    for (size_t i = 0; i < ids.size() && i < shown; ++i) out += (i ? ", " : "") + ids[i];
    if (ids.size() > shown) out += ", and " + std::to_string(ids.size() - shown) + " more";
    return out;
}

// Turns each short id into the one full id it names (in the queues looked at); 2 with the reason
// for one too short or naming several. A prefix that names none is kept as given, to be reported
// as an unknown id.
int expandPrefixes(const gw::SpoolConfig& spool, const std::vector<gw::Queue>& only, time_t now,
                   std::vector<std::string>& ids) {
    for (auto& id : ids) {
        // Full ids pass unchanged; only the prefix form is looked up.
        if (gw::isEntryIdOfAnyQueue(id)) continue;
        if (!gw::isQueueIdPrefixForm(id)) return usageError("'" + id + "' is not a queue id (a 36-character UUID)");
        if (id.size() < gw::kMinQueueIdPrefix) {
            return usageError("'" + id + "' is too short for a queue id prefix (at least " +
                              std::to_string(gw::kMinQueueIdPrefix) + " characters)");
        }
        std::vector<std::string> named = gw::idsWithPrefix(spool, id, only, now);
        // A prefix naming several messages stops the whole command with a sample of them, before
        // any queue has been touched.
        if (named.size() > 1) {
            return usageError("'" + id + "' names " + std::to_string(named.size()) +
                              " queued messages (" + someIds(named) + "): give more of the id");
        }
        // Exactly one match replaces the prefix in place. No match leaves it as given, so
        // resolveIds reports it as not found rather than as a usage error.
        if (named.size() == 1) id = named.front();
    }
    return 0;
}

// Looks every id (or unique prefix of one) up before anything changes. 2 (with the reason
// printed) for an id that is not ours, a prefix that is too short or names several messages, or
// an id that several queues hold; ids not found or unreadable are left in `missing`.
int resolveIds(const gw::SpoolConfig& spool, std::vector<std::string> ids, const std::string& queueName, time_t now,
               std::vector<gw::QueueEntry>& entries, std::vector<gw::QueueProblem>& missing) {
    // A --queue name, when given, must parse as a queue before any id is looked at.
    std::vector<gw::Queue> only;
    if (!queueName.empty()) {
        gw::Queue q;
        if (!gw::parseQueue(queueName, q)) return usageError("--queue '" + queueName + "' is not a queue");
        only.push_back(q);
    }
    // Every id's form is checked before any prefix is looked up, so one malformed id refuses the
    // command without searching the spool.
    for (const auto& id : ids) {
        if (!gw::isEntryIdOfAnyQueue(id) && !gw::isQueueIdPrefixForm(id)) {
            return usageError("'" + id + "' is not a queue id (a 36-character UUID)");
        }
    }
    // ids is this function's own copy (it is taken by value), so expanding prefixes leaves the
    // caller's list as it was.
    if (int rc = expandPrefixes(spool, only, now, ids)) return rc;
    // Duplicates are dropped after expansion, so a full id and a prefix of it given together are
    // handled once.
    std::set<std::string> seen;
    for (const auto& id : ids) {
        if (!seen.insert(id).second) continue;  // named twice: done once
        if (!gw::isEntryIdOfAnyQueue(id)) {  // a prefix of no queued message
            missing.push_back({id, "no queued message with this id"});
            continue;
        }
        std::vector<gw::QueueEntry> found;
        std::vector<gw::QueueProblem> problems;
        gw::findEntries(spool, id, only, found, problems);
        // An id found in two queues, or found in one and broken in another, is ambiguous. The
        // whole command stops with nothing changed, and --queue narrows the search.
        if (found.size() + problems.size() > 1) {
            return usageError(id + " is in more than one queue: choose one with --queue");
        }
        if (!problems.empty()) {
            // A broken or unreadable file for the id is kept as a problem, not an entry. It is
            // reported and makes the exit 1, while the other ids still go ahead.
            missing.push_back(problems.front());
        } else if (found.empty()) {
            missing.push_back({id, "no queued message with this id"});
        } else {
            entries.push_back(std::move(found.front()));
        }
    }
    return 0;
}

// Prints one message's sidecar and header (or the whole message); 0, or 1 when it cannot be read.
int showEntry(const gw::QueueEntry& e, bool body, bool json) {
    std::string bytes;
    // A message that cannot be read is reported as a problem and gives 1; nothing is printed on
    // stdout for it.
    if (gw::Status s = gw::readEntryMessage(e, false, bytes); !s.ok()) {
        reportProblems({{e.paths.message, "cannot read the message: " + s.text()}});
        return 1;
    }
    if (json) {
        nlohmann::json out = entryJson(e);
        out["sidecar_path"] = e.paths.sidecar;
        out["sidecar"] = e.sidecar;
        out["headers"] = headerBlock(bytes);
        if (body) out["message"] = bytes;
        std::cout << gw::dumpJson(out, 2) << std::endl;
    } else {
        std::cout << "queue: " << gw::queueName(e.queue) << "\nqueue_id: " << e.id
                  << "\nmessage: " << gw::visible(e.paths.message) << "\nsidecar: " << gw::visible(e.paths.sidecar)
                  << "\n" << gw::dumpJson(e.sidecar, 2) << "\n\n";
        if (body) {
            // The message as stored, byte for byte (redirect it to a file to keep it).
            std::cout << bytes;
        } else {
            std::string headers = headerBlock(bytes);
            size_t start = 0;
            while (start < headers.size()) {
                size_t nl = headers.find('\n', start);
                std::string line = headers.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                // Header lines are printed one at a time, with any trailing CR dropped, so CRLF
                // and LF messages print the same way.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::cout << gw::visible(line) << "\n";
                start = nl == std::string::npos ? headers.size() : nl + 1;
            }
        }
    }
    return 0;
}

}  // namespace

int runQueueCommand(int argc, char** argv) {
    CLI::App app{"Work with the quarantine, archive, deferred, retry and hold queues", "filteraction queue"};
    // Exactly one subcommand must be given.
    app.require_subcommand(1, 1);
    // fallthrough lets the parent's --config appear after the subcommand name, as in `queue list
    // --config FILE`.
    app.fallthrough();
    std::string config, store, queueOption, olderThan;
    ListFilter filter;
    bool json = false, body = false, rescan = false;
    // The subcommands share these variables, and only the parsed subcommand fills them. ruleId
    // stays 1 unless --rule-id is given.
    std::vector<std::string> ids, to, actions;
    std::string listQueueName;
    unsigned ruleId = 1;
    app.add_option("--config", config, "settings file (INI); default: the installed gateway.ini, else the built-in settings");

    CLI::App* list = app.add_subcommand("list", "one line per queued message");
    list->add_option("queue", listQueueName, "quarantine, archive, deferred, retry or hold (default: all)");
    list->add_flag("--json", json, "print JSON");
    list->add_option("--older-than", olderThan, "stored at least this long ago: N[s|m|h|d|w] (default unit: days)");
    list->add_option("--sender", filter.sender, "sender contains this text (any case); <> for the null sender");
    list->add_option("--recipient", filter.recipient, "a recipient contains this text (any case)");
    list->add_option("--area", filter.area, "quarantine or archive area name");

    CLI::App* show = app.add_subcommand("show", "the sidecar and header of one message");
    show->add_option("queue-id", ids, "the message's queue id, or a unique prefix of it (6 characters or more)")
        ->required()
        ->expected(1);
    show->add_option("--queue", queueOption, "the queue, when the id is in several");
    show->add_flag("--body", body, "print the whole message, not only its header");
    show->add_flag("--json", json, "print JSON");

    CLI::App* release = app.add_subcommand("release", "deliver queued messages to their recipients");
    release->add_option("queue-ids", ids, "queue ids, or unique prefixes of them")->required();
    release->add_option("--queue", queueOption, "the queue, when an id is in several");
    release->add_option("--to", to, "release to this address instead (repeatable)")->allow_extra_args(false);
    release->add_flag("--rescan", rescan, "run the --action rule on the message before it goes");
    release->add_option("--action", actions, "TYPE[:SETTING] of the rescan's rule (repeatable)")
        ->allow_extra_args(false);
    release->add_option("--rule-id", ruleId, "id of the rescan's rule")->check(CLI::Range(0u, 4294967295u));
    release->add_option("--store", store, "named-object store for the rescan; overrides [gateway] store");
    release->add_flag("--json", json, "print JSON");

    CLI::App* del = app.add_subcommand("delete", "remove queued messages for good");
    del->add_option("queue-ids", ids, "queue ids, or unique prefixes of them")->required();
    del->add_option("--queue", queueOption, "the queue, when an id is in several");
    del->add_flag("--json", json, "print JSON");

    CLI::App* run = app.add_subcommand(
        "run", "deliver due deferred and retry mail and remove aged quarantine and archive mail");
    run->add_flag("--json", json, "print JSON");

    CLI::App* flush = app.add_subcommand("flush", "as run, but try every retry entry now, due or not");
    flush->add_flag("--json", json, "print JSON");

    app.footer(
        "Exit status: 0 done; 1 an operation failed or a broken file was found (reported, left alone);\n"
        "2 bad usage, an unknown queue id form or a prefix naming several messages, nothing changed;\n"
        "75 a failure that may pass (the message stays queued). A queue id may be given by a unique\n"
        "prefix of 6 characters or more. FA_NOW (seconds since the epoch or 2026-12-13T04:00:00Z) sets the clock.");
    int status = 0;
    if (!parseArguments(app, argc, argv, "queue", status)) return status;
    // An empty --config takes the installed default path, and start-up later uses whatever that
    // gives.
    if (config.empty()) config = gw::defaultSettingsPath();

    time_t now = 0;
    std::string error;
    if (!currentTime(now, error)) return usageError(error);
    // Only these four subcommands change the queues. The flag goes to start-up and requires a
    // spool; list and show run without that need.
    const bool changes = release->parsed() || del->parsed() || run->parsed() || flush->parsed();

    // Checked before the host starts: nothing is touched for a bad request.
    std::vector<gw::ActionSpec> specs;
    // Release's arguments are checked before the host starts: --rescan and --action come together
    // or not at all, each action must parse and name valid addresses, and each --to must be a
    // valid recipient.
    if (release->parsed()) {
        if (rescan && actions.empty()) return usageError("--rescan needs the rule: at least one --action");
        if (!rescan && !actions.empty()) return usageError("--action runs only with --rescan");
        for (const auto& a : actions) {
            gw::ActionSpec spec;
            if (!gw::parseActionSpec(a, spec, error)) return usageError(error);
            if (!gw::checkActionAddresses(spec, error)) return usageError("--action '" + gw::visible(a) + "' " + error);
            specs.push_back(spec);
        }
        for (const auto& r : to) {
            if (std::string bad = gw::checkGivenRecipient(r); !bad.empty()) {
                return usageError("--to '" + gw::visible(r) + "' " + bad);
            }
        }
    }
    // The positional queue is checked here whatever the subcommand, but only list can set it.
    // Without it, list covers all queues.
    std::vector<gw::Queue> listQueues = gw::allQueues();
    if (!listQueueName.empty()) {
        gw::Queue q;
        if (!gw::parseQueue(listQueueName, q)) return usageError("'" + listQueueName + "' is not a queue");
        listQueues = {q};
    }
    // --older-than belongs to list alone. A bad value is refused before the host starts.
    if (!olderThan.empty() && !parseAge(olderThan, filter.olderThan)) {
        return usageError("--older-than '" + olderThan + "' is not N[s|m|h|d|w]");
    }

    auto host = std::make_unique<gw::HostContext>();
    // The library's start-up report is for scans; here only its failures are worth a line, and
    // whatever the spool recovery did.
    if (gw::Status s = gw::startHostQuietly(config, store, *host, changes); !s.ok()) return usageError(s.text());
    // Changing commands need the spool for its lock and done log. Without one they are refused
    // before any queue is touched.
    if (changes && host->spool.spool.empty()) {
        return usageError("[gateway] spool is not set: queue changes need its lock and done log");
    }
    // The services for the queue operations. The fourth slot, which the scan command fills with
    // its live named-object watcher, is null here.
    gw::HostServices services{host->spool,  host->namedObjects, &host->log,          nullptr,
                              &host->limits, host->files,         &host->archiveLimits, &host->scanner};
    const std::string who = invokingUser();

    // list never changes anything and returns 0 even when files were reported as problems.
    if (list->parsed()) {
        gw::QueueListing listing = gw::listQueues(host->spool, listQueues, now);
        nlohmann::json out = {{"messages", nlohmann::json::array()}, {"problems", problemsJson(listing.problems)}};
        for (const auto& e : listing.entries) {
            if (!matches(e, filter, now)) continue;
            if (json) {
                out["messages"].push_back(entryJson(e));
            } else {
                std::cout << entryLine(e) << "\n";
            }
        }
        // Committed messages still under their staged names (a writer at work, or one that is gone
        // and waiting for recovery): an administrator counting messages must see them.
        std::vector<gw::StagedMessage> staged;
        // Staged messages are listed only when there is no --sender, --recipient or --area filter;
        // below, only the queue and --older-than filters apply to them.
        bool plain = filter.sender.empty() && filter.recipient.empty() && filter.area.empty();
        // A failure to read the staged names is printed but does not change the exit status.
        const gw::Status stagedRead = plain ? gw::listStagedMessages(host->spool, staged) : gw::Status();
        if (!stagedRead.ok()) {
            std::fprintf(stderr, "filteraction queue: %s\n", gw::visible(stagedRead.text()).c_str());
        }
        if (json) out["staged"] = nlohmann::json::array();
        for (const auto& m : staged) {
            // The queue is compared by its name as typed, since a staged record carries the queue
            // as text.
            if (!listQueueName.empty() && m.queue != listQueueName) continue;
            if (filter.olderThan >= 0 && now - m.stored < filter.olderThan) continue;
            if (json) {
                out["staged"].push_back({{"queue", m.queue}, {"queue_id", m.id}, {"time", gw::isoUtc(m.stored)},
                                         {"size", m.size}, {"path", m.path}, {"staged_path", m.stagedPath},
                                         {"writer", m.writer}});
            } else {
                std::cout << "staged\t" << gw::visible(m.id) << "\t" << gw::isoUtc(m.stored) << "\t" << m.size
                          << "\tqueue=" << m.queue << "\tpath=" << gw::visible(m.path) << "\n";
            }
        }
        // In JSON mode nothing is printed until the whole object, staged part included, is built.
        // In text mode each line was written as it was found.
        if (json) std::cout << gw::dumpJson(out, 2) << std::endl;
        reportProblems(listing.problems);
        return 0;
    }
    if (run->parsed() || flush->parsed()) {
        // flush differs from run only in the last argument. A message gone by the time it is
        // reached is not counted as a failure.
        gw::QueueRunReport report = gw::runQueues(services, now, who, flush->parsed());
        return finish(report.results, report.problems, json, false);
    }

    std::vector<gw::QueueEntry> entries;
    std::vector<gw::QueueProblem> missing;
    // show, release and delete all resolve their ids here, so a usage error returns before any
    // operation starts.
    if (int rc = resolveIds(host->spool, ids, queueOption, now, entries, missing)) return rc;

    if (show->parsed()) {
        // show takes one id. If it was not found or is broken, the reason is printed and the exit
        // is 1.
        if (entries.empty()) {
            reportProblems(missing);
            return 1;
        }
        return showEntry(entries.front(), body, json);
    }

    std::vector<gw::QueueResult> results;
    if (release->parsed()) {
        // The rescan's actions are built into a rule here, so a set of actions that cannot form a
        // rule refuses the command before any message is released.
        if (!specs.empty()) {
            gw::Rule rule;
            if (!gw::buildRule(specs, rule, error)) return usageError(error);
        }
        gw::ReleaseOptions options;
        options.to = to;
        options.rescan = specs;
        options.ruleId = ruleId;
        options.who = who;
        // Each entry is released on its own, in the order given; a failure does not stop the rest.
        for (const auto& e : entries) results.push_back(gw::releaseEntry(e, options, services));
    } else {
        // Reached only for delete, since list, show, run and flush have returned above.
        for (const auto& e : entries) results.push_back(gw::removeEntry(e, "delete", who, services));
    }
    // Ids that were not found, carried in missing, count as problems and make the exit 1 even when
    // every operation succeeded.
    return finish(results, missing, json, true);
}
