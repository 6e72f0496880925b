/*
 * Implements the scan sub-command. It parses and checks every option, reads every input message
 * into memory, starts the host and hands the whole batch to runScan. It then maps the summary onto
 * the exit status. All validation and reading happen before startHost, so a usage error returns 2
 * with nothing processed. Stop-signal handlers are installed only after start-up, just before the
 * scan begins.
 */
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Commands.h"
#include "ParseArguments.h"
#include "EnvelopeAddress.h"
#include "HostStartup.h"
#include "ScanJob.h"
#include "SafeText.h"
#include "SpoolFiles.h"

namespace {

// Reads the whole file as bytes; returns false when the file cannot be opened or a read error
// occurs, leaving out unchanged.
bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    out = buffer.str();
    return true;
}

bool parseToken(const std::string& text, std::pair<ScanToken, std::string>& out) {
    size_t eq = text.find('=');
    std::string number = text.substr(0, eq);
    // The number must be one to nine decimal digits, so stoul cannot throw and the value fits in
    // 32 bits. E.g. '7=abc' gives token 7 with 'abc' and '7=' gives token 7 with an empty value,
    // while '7', '=x' and '1234567890=x' are refused.
    if (eq == std::string::npos || number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = {static_cast<ScanToken>(std::stoul(number)), text.substr(eq + 1)};
    return true;
}

// Every usage or input problem is reported under the sub-command's name and yields status 2.
int usageError(const std::string& reason) {
    std::fprintf(stderr, "filteraction scan: %s\n", reason.c_str());
    return 2;
}

// sysexits.h: the caller keeps the message and tries again later.
constexpr int kExitTempFail = 75;

void onStopSignal(int) { gw::requestScanStop(); }

// SIGTERM and SIGINT let the messages in progress finish; inputs not yet started stay untouched.
void installStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART, system calls the signal interrupts resume instead of failing with EINTR.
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
    app.add_option("--config", config, "settings file (INI); built-in defaults when absent");
    app.add_option("--store", store, "named-object store (SQLite); overrides [gateway] store");
    // The range admits every 32-bit unsigned value.
    app.add_option("--rule-id", ruleId, "id of the rule being run")->check(CLI::Range(0u, 4294967295u));
    app.add_option("--from", from, "envelope sender (default: the From header's address)");
    // One value per flag: "--to a@x m.eml" must not take the message for a second recipient.
    app.add_option("--to", to, "envelope recipient (repeatable; default: To and Cc)")->allow_extra_args(false);
    app.add_option("--action", actions, "TYPE[:SETTING], in the order they run (repeatable)")->allow_extra_args(false);
    app.add_option("--token", tokens, "N=VALUE: preset scan token N (repeatable)")->allow_extra_args(false);
    app.add_option("--mark", marks, "mark the MIME part with this path (repeatable)")->allow_extra_args(false);
    app.add_option("--out", outDir, "directory for the processed messages and reports");
    app.add_option("--jobs", jobs, "messages processed at once")->check(CLI::Range(1u, 256u));
    app.add_flag("--json", json, "print the JSON report");
    app.add_flag("--skip-done", skipDone, "leave alone inputs that the spool's done log records as finished");
    app.add_option("messages", files, "messages (.eml)")->required();
    app.footer(
        "Exit status: 0 every action succeeded and every message was delivered or consumed; 1 an action\n"
        "failed or a message (or a refused recipient's copy) was held; 2 bad usage or unreadable input,\n"
        "nothing done; 75 a message could be neither delivered nor held, or was not started: it is\n"
        "named on stderr, keep it and try again (with --skip-done nothing finished is redone).");
    int status = 0;
    // On false, parseArguments has set status, and it is returned unchanged.
    if (!parseArguments(app, argc, argv, "scan", status)) return status;

    gw::ScanRequest request;
    request.ruleId = ruleId;
    request.sender = from;
    request.recipients = to;
    request.marks = marks;
    request.outDir = outDir;
    request.jobs = jobs;
    request.skipDone = skipDone;
    // Actions are checked first, then tokens, then sender and recipients, so the first bad
    // argument in that order is the one reported.
    if (actions.empty()) return usageError("at least one --action is needed");
    for (const auto& a : actions) {
        gw::ActionSpec spec;
        std::string error;
        if (!gw::parseActionSpec(a, spec, error)) return usageError(error);
        request.actions.push_back(spec);
    }
    for (const auto& t : tokens) {
        std::pair<ScanToken, std::string> token;
        if (!parseToken(t, token)) return usageError("--token '" + t + "' is not N=VALUE");
        request.presetTokens.push_back(token);
    }
    std::string why;
    if (!from.empty() && !gw::checkEnvelopeSender(from, why)) {
        return usageError("--from '" + gw::visible(from) + "' " + why);
    }
    for (const auto& r : to) {
        // A ';' is refused outright: the address lists this program builds, as in fillHostTokens,
        // use ';' to separate addresses.
        if (r.find(';') != std::string::npos) return usageError("--to '" + gw::visible(r) + "' is not one address");
        if (!gw::checkEnvelopeRecipient(r, why)) return usageError("--to '" + gw::visible(r) + "' " + why);
    }
    // Every input is read before anything runs, so a bad argument changes nothing.
    std::vector<gw::ScanInput> inputs;
    for (const auto& f : files) {
        gw::ScanInput input{f, {}, {}};
        // One unreadable file stops the command with status 2 before any message is touched.
        if (!readFile(f, input.bytes)) return usageError("cannot read '" + f + "'");
        inputs.push_back(std::move(input));
    }
    // The output directory is created before the host starts, so a failure here also leaves
    // everything untouched.
    if (!outDir.empty() && gw::makeDirectories(outDir) != 0) {
        return usageError("cannot create output directory '" + outDir + "'");
    }

    // The host context lives on the heap until the command returns; runScan gets its spool, its
    // named objects and its log.
    auto host = std::make_unique<gw::HostContext>();
    std::string error;
    if (!gw::startHost(config, store, *host, error, true)) return usageError(error);

    // The handlers go in only now, so a signal during argument checks or host start-up keeps its
    // default effect.
    installStopHandlers();
    gw::ScanSummary summary = gw::runScan(request, inputs, {host->spool, host->namedObjects, &host->log});
    if (json) {
        nlohmann::json report;
        nlohmann::json startup = nlohmann::json::array();
        // The start-up log lines become {level, text} objects placed ahead of the per-message
        // results.
        for (const auto& l : host->startupLines) startup.push_back({{"level", l.first}, {"text", l.second}});
        report["log"] = startup;
        report["messages"] = summary.messages;
        std::cout << gw::dumpJson(report, 2) << std::endl;
    }
    // Every input that failed is named, not only the first.
    for (const auto& line : summary.unplaced) std::fprintf(stderr, "filteraction scan: %s\n", line.c_str());
    for (const auto& line : summary.badRequests) std::fprintf(stderr, "filteraction scan: %s\n", line.c_str());
    // An unplaced message gives 75 even when other inputs were bad requests or had failed actions;
    // bad requests in turn outrank action failures.
    if (!summary.unplaced.empty()) return kExitTempFail;
    if (!summary.badRequests.empty()) return 2;
    return summary.allSucceeded ? 0 : 1;
}
