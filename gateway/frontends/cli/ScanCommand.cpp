/*
 * Runs the `scan` command. It reads its options and sends the pipe form to runPipeScan. Otherwise
 * it checks every argument and input before anything runs, starts the host, and hands a
 * ScanRequest with its inputs to gw::runScan. Actions come from --action, or from the settings
 * file's rules when no --action is given. The summary is then mapped to the exit status: unplaced
 * inputs (75) rank above bad requests (2), which rank above failed actions (1). A batch of several
 * messages gets a watcher that follows store changes while it runs, and SIGTERM or SIGINT request
 * a stop of the running scan.
 */
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <set>

#include "Commands.h"
#include "ExitStatus.h"
#include "ParseArguments.h"
#include "PipeCommand.h"
#include "EnvelopeAddress.h"
#include "HostStartup.h"
#include "InstalledLayout.h"
#include "LiveNamedObjects.h"
#include "ParsedMessageFacts.h"
#include "StoreLocation.h"
#include "ActionUtils.h"
#include "ScanInputs.h"
#include "ScanJob.h"
#include "SafeText.h"
#include "SpoolFiles.h"

namespace {

// "N=VALUE", "NAME=VALUE" or "%NAME%=VALUE", NAME as `filteraction tokens` lists it.
bool parseToken(const std::string& text, std::pair<ScanToken, std::string>& out) {
    // The key is everything before the first '='. The value is the rest and may be empty or hold
    // further '=' signs, so "5=a=b" presets token 5 to "a=b". An empty key, as in "=x", is
    // refused.
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string key = text.substr(0, eq);
    // An all-digit key is the token number itself. At most nine digits keeps std::stoul from
    // overflowing. The number is not compared with the token table.
    if (key.find_first_not_of("0123456789") == std::string::npos) {
        if (key.size() > 9) return false;
        out = {static_cast<ScanToken>(std::stoul(key)), text.substr(eq + 1)};
        return true;
    }
    // Names are matched in their %NAME% form, so NAME=x and %NAME%=x preset the same token.
    if (key.front() != '%') key = "%" + key + "%";
    // The token table ends at an entry with an empty name. The comparison is exact, so case
    // matters.
    for (const ActionUtils::_tag_tok_str* t = ActionUtils::getTokenNames(); t->name[0] != '\0'; ++t) {
        if (key == t->name) {
            out = {t->token, text.substr(eq + 1)};
            return true;
        }
    }
    return false;
}

int usageError(const std::string& reason) { return ::usageError("scan", reason); }

// A start-up failure that may pass (the spool, the log file, the store): the messages were
// given, so the caller must keep them and try again, not take them as refused.
int startFailure(const std::string& reason, bool temporary) {
    // A failure that will not pass is reported as a usage error. A temporary one prints the reason
    // and exits 75, so the caller keeps the messages it gave.
    if (!temporary) return usageError(reason);
    std::fprintf(stderr, "filteraction scan: %s\n", reason.c_str());
    return kExitTempFail;
}

// The handler does nothing but request the stop; the scan itself acts on the request.
void onStopSignal(int) { gw::requestScanStop(); }

// SIGTERM and SIGINT let the messages in progress finish; inputs not yet started stay untouched.
void installStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART restarts system calls that the signal interrupts, where the system supports it,
    // instead of failing them with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int runScanCommand(int argc, char** argv) {
    CLI::App app{"Run rule actions on mail messages", "filteraction scan"};
    std::string config, store, outDir, from;
    std::vector<std::string> to, actions, tokens, marks, files;
    unsigned ruleId = 1, jobs = 1;
    bool json = false, skipDone = false;
    app.add_option("--config", config, "settings file (INI); default: the installed gateway.ini, else the built-in settings");
    app.add_option("--store", store, "named-object store (SQLite); overrides [gateway] store");
    app.add_option("--rule-id", ruleId, "id of the rule being run")->check(CLI::Range(0u, 4294967295u));
    app.add_option("--from", from, "envelope sender (default: the From header's address)");
    // One value per flag: "--to a@x m.eml" must not take the message for a second recipient.
    app.add_option("--to", to, "envelope recipient (repeatable; default: To and Cc)")->allow_extra_args(false);
    app.add_option("--action", actions, "TYPE[:SETTING], in the order they run (repeatable)")->allow_extra_args(false);
    app.add_option("--token", tokens, "N=VALUE or NAME=VALUE: preset a scan token (repeatable; see filteraction tokens)")
        ->allow_extra_args(false);
    app.add_option("--mark", marks, "mark the MIME part with this path (repeatable)")->allow_extra_args(false);
    app.add_option("--out", outDir, "directory for the processed messages and reports; - writes the one message to stdout");
    app.add_option("--jobs", jobs, "messages processed at once")->check(CLI::Range(1u, 256u));
    app.add_flag("--json", json, "print the JSON report");
    app.add_flag("--skip-done", skipDone, "leave alone inputs that the spool's done log records as finished");
    app.add_option("messages", files, "messages (.eml); - reads one message from stdin; with --pipe: recipients");
    bool pipe = false;
    gw::SmtpSession session;
    app.add_flag("--pipe", pipe, "one message on stdin from Postfix's pipe(8), envelope from --from/--to (exit 0 or 75)");
    CLI::Option* clientAddress =
        app.add_option("--client-address", session.clientAddress, "the SMTP client's IP address (${client_address})");
    app.add_option("--client-helo", session.clientHelo, "the SMTP client's HELO name (${client_helo})");
    CLI::Option* saslUsername =
        app.add_option("--sasl-username", session.saslUsername, "the SMTP client's SASL login (${sasl_username})");
    CLI::Option* daemonName = app.add_option("--daemon-name", session.daemonName,
                                             "the MTA's name for the listener that took the message");
    app.footer(
        "Actions (--action TYPE or TYPE:SETTING; `filteraction setting encode TYPE ...` writes a SETTING):\n"
        "  delete, virusclean, lurewatcher    no setting\n"
        "  quarantine, archive, stamp, notify named objects: COUNT-ID-ID..., e.g. stamp:1-5\n"
        "  readdress, bcc                     blob1;rcpt=ADDR (several: ADDR%3BADDR)\n"
        "  handoff                            blob1;ip=HOST;port=N\n"
        "  postpone                           blob1;hour=H;min=M\n"
        "  deleteattachment                   T every attachment, F the --mark parts\n"
        "  tagsubject                         T or F (whether signed and encrypted mail is tagged too)\n"
        "                                     then the tag text, e.g. tagsubject:F[SPAM]\n"
        "\n"
        "Exit status: 0 every action succeeded and every message was delivered or consumed; 1 an action\n"
        "failed or a message (or a refused recipient's copy) was held; 2 bad usage or input (a message\n"
        "that is no regular file, empty, or without a header block), nothing done; 75 a message could be\n"
        "neither delivered nor held, or was not started: it is named on stderr, keep it and try again\n"
        "(with --skip-done nothing finished is redone); also when the spool, the log file or the store\n"
        "cannot be opened at start.\n"
        "With --pipe: 0 the gateway has the message (delivered, consumed or held), 75 anything else,\n"
        "bad settings and arguments included (Postfix keeps the message queued).");
    int status = 0;
    // The pipe form is recognised before parsing, so that its argument list can be rewritten and a
    // parse failure is still answered with the pipe form's status.
    const bool pipeForm = wantsPipe(argc, argv);
    std::vector<std::string> pipeList = pipeForm ? pipeArgumentList(argc, argv) : std::vector<std::string>();
    std::vector<char*> pipeArgv;
    // pipeArgv points into the strings held by pipeList, so pipeList must outlive every use of
    // argv. Both stay in scope until the function returns.
    for (auto& a : pipeList) pipeArgv.push_back(a.data());
    if (pipeForm) {
        argc = static_cast<int>(pipeArgv.size());
        argv = pipeArgv.data();
    }
    // In the pipe form every parse failure, --help included, gives pipeParseStatus() instead of
    // the usual status.
    if (!parseArguments(app, argc, argv, "scan", status)) return pipeForm ? pipeParseStatus() : status;
    // A session value given, even empty, is known to the rules; one left out is not.
    session.clientAddressKnown = clientAddress->count() > 0;
    session.saslUsernameKnown = saslUsername->count() > 0;
    session.daemonNameKnown = daemonName->count() > 0;
    // The pipe form stops here. Its positional arguments are recipients, appended after the --to
    // values, and none of the message-file checks below apply to it.
    if (pipe) {
        PipeArguments pipeArgs{config, store, from, to, session};
        pipeArgs.recipients.insert(pipeArgs.recipients.end(), files.begin(), files.end());
        return runPipeScan(app, std::move(pipeArgs));
    }
    if (files.empty()) return usageError("no message given (a file, or - for standard input)");
    if (config.empty()) config = gw::defaultSettingsPath();

    gw::ScanRequest request;
    request.ruleId = ruleId;
    request.envelope = {from, to};
    request.marks = marks;
    if (!outDir.empty()) request.finisher = std::make_shared<gw::CopyFinisher>(outDir);
    request.jobs = jobs;
    request.skipDone = skipDone;
    // --action and the settings file's rules do not mix: with any --action, request.rules stays
    // unset and the settings' rules do not run. If the default settings path is empty, no rules
    // load and the command is refused.
    if (actions.empty()) {
        // Without --action the rules of the settings file run, as they do in the mail flow.
        auto rules = std::make_shared<gw::RuleSet>();
        std::string error;
        if (!config.empty() && !gw::loadRules(config, *rules, error)) return usageError(error);
        if (rules->empty()) return usageError("at least one --action is needed, or [rule] sections in --config");
        request.rules = rules;
    }
    for (const auto& a : actions) {
        gw::ActionSpec spec;
        std::string error;
        if (!gw::parseActionSpec(a, spec, error)) return usageError(error);
        if (!gw::checkActionAddresses(spec, error)) return usageError("--action '" + gw::visible(a) + "' " + error);
        request.actions.push_back(spec);
    }
    for (const auto& t : tokens) {
        std::pair<ScanToken, std::string> token;
        if (!parseToken(t, token)) return usageError("--token '" + t + "' is not N=VALUE or NAME=VALUE");
        request.presetTokens.push_back(token);
    }
    std::string why;
    // The session values are checked whether or not any rule reads them.
    if (!gw::checkSmtpSession(session, why)) return usageError(why);
    request.session = session;
    // An empty --from skips the check, leaving the sender to the From header.
    if (std::string bad = from.empty() ? std::string() : gw::checkGivenSender(from); !bad.empty()) {
        return usageError("--from '" + gw::visible(from) + "' " + bad);
    }
    for (const auto& r : to) {
        if (std::string bad = gw::checkGivenRecipient(r); !bad.empty()) {
            return usageError("--to '" + gw::visible(r) + "' " + bad);
        }
    }
    // Every input is checked before anything runs, so a bad argument changes nothing; each is
    // read when its turn comes.
    bool toStdout = outDir == "-";
    if (toStdout && files.size() != 1) return usageError("--out - takes exactly one message");
    if (toStdout && json) return usageError("--out - and --json would both write to standard output");
    std::vector<gw::ScanInput> inputs;
    bool stdinTaken = false;
    for (const auto& f : files) {
        gw::ScanInput input;
        input.path = f;
        std::string error;
        // A second '-' is refused before checkInput touches standard input again.
        if (f == gw::kStdinInput && stdinTaken) return usageError("standard input (-) is one message; given twice");
        // Each input is checked now, so one unusable message refuses the whole run before anything
        // is scanned.
        if (!gw::checkInput(f, input.bytes, error)) return usageError(error);
        stdinTaken = stdinTaken || f == gw::kStdinInput;
        // Only file inputs are marked to be read when their turn comes; standard input is not.
        input.readWhenStarted = f != gw::kStdinInput;
        inputs.push_back(std::move(input));
    }
    if (toStdout) {
        inputs[0].output = "-";
    } else if (!outDir.empty()) {
        struct stat st {};
        // A --out path that does not exist yet is accepted, because it is created after start-up.
        // An existing path that is not a directory is refused.
        if (::stat(outDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            return usageError("--out '" + outDir + "' is not a directory");
        }
        std::vector<std::string> outputs = gw::outputNames(outDir, files);
        for (size_t i = 0; i < inputs.size(); ++i) inputs[i].output = outputs[i];
    }
    request.keepReports = json;
    // Progress is shown only for a batch, and only when stderr is a terminal.
    request.progress = inputs.size() > 1 && ::isatty(STDERR_FILENO);
    // Server stores are not checked here. A local store path must already exist and be a regular
    // file.
    if (!store.empty() && !KOLM::isServerStore(store)) {
        // A store named on the command line that is not there is a mistake, not an empty store.
        struct stat st {};
        if (::stat(store.c_str(), &st) != 0) return usageError("no store at '" + store + "'");
        if (!S_ISREG(st.st_mode)) return usageError("--store '" + store + "' is not a file");
    }

    auto host = std::make_unique<gw::HostContext>();
    std::string error;
    // A temporary start-up failure exits 75 so the messages are kept. Any other start-up failure
    // is a usage error.
    if (gw::Status s = gw::startHost(config, store, *host, true); !s.ok()) return startFailure(s.text(), s.temporary());
    // Made only now: a run as root has become the spool's owner, whose folder this is meant to be.
    if (!outDir.empty() && outDir != "-" && !gw::makeDirectories(outDir, host->files).ok()) {
        return usageError("cannot create output directory '" + outDir + "'");
    }
    if (request.rules && !gw::checkRules(*request.rules, error)) return usageError(error);
    // A failed type-detection check goes through startFailure with temporary false, so it is
    // reported as a usage error.
    if (request.rules && !gw::checkTypeDetection(*request.rules, error)) return startFailure(error, false);
    if (request.rules && !gw::checkVirusScanner(*request.rules, host->scanner, error)) return usageError(error);
    if (request.rules) {
        // Rules that read a session value not given on the command line produce a log warning at
        // level 2, and they still run.
        gw::SessionNeeds known{session.clientAddressKnown, session.saslUsernameKnown, session.daemonNameKnown};
        for (const auto& w : gw::unknownSessionWarnings(*request.rules, known)) host->log.log(2, "%s", w.c_str());
    }

    installStopHandlers();
    // A batch follows changes of the store while it runs; one message needs no watching.
    std::unique_ptr<gw::LiveNamedObjects> live;
    // The watcher is set up only for more than one input with a store path. It is seeded with the
    // named objects and change count the host loaded, so it starts from that state.
    if (inputs.size() > 1 && !host->storePath.empty()) {
        live = std::make_unique<gw::LiveNamedObjects>(host->storePath, &host->log);
        live->seed(std::move(host->namedObjects), host->storeChangeCount);
        // A watcher that cannot start is a temporary failure, since no message has been scanned
        // yet.
        if (!live->startWatching(host->storeReload, error)) return startFailure(error, true);
    }
    gw::ScanSummary summary =
        gw::runScan(request, inputs,
                    {host->spool, host->namedObjects, &host->log, live.get(), &host->limits, host->files,
                     &host->archiveLimits, &host->scanner});
    // The JSON report holds the start-up log lines as level and text, then the summary's
    // per-message reports. It goes to stdout before the stderr lines below.
    if (json) {
        nlohmann::json report;
        nlohmann::json startup = nlohmann::json::array();
        for (const auto& l : host->startupLines) startup.push_back({{"level", l.first}, {"text", l.second}});
        report["log"] = startup;
        report["messages"] = summary.messages;
        std::cout << gw::dumpJson(report, 2) << std::endl;
    }
    // Every input that failed is named, not only the first.
    for (const auto& line : summary.unplaced) std::fprintf(stderr, "filteraction scan: %s\n", line.c_str());
    for (const auto& line : summary.badRequests) std::fprintf(stderr, "filteraction scan: %s\n", line.c_str());
    // Unplaced inputs rank first: a single message that could not be placed gives 75, even when
    // other inputs were bad requests or had failed actions.
    if (!summary.unplaced.empty()) return kExitTempFail;
    if (!summary.badRequests.empty()) return 2;
    return summary.allSucceeded ? 0 : 1;
}
