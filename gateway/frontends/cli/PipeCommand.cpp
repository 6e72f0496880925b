// The pipe form of the scan command. Postfix's pipe(8) reads an exit status of 0 as delivered,
// 75 (EX_TEMPFAIL) as "keep it queued and try later", and bounces the message for anything else.
// So everything up to the point where the gateway has the message answers 75: the mail waits in
// Postfix's queue while the administrator mends the settings or the spool. Once the message is
// read, it is delivered (through the relay, which must be Postfix's re-injection listener),
// consumed or held, and the answer is 0; a delivery that failed for a moment is not held here but
// left to Postfix (75), whose queue retries it, and nothing of the message stays in the spool.
// A message that will never pass (no header block, an envelope the gateway refuses) is held: a
// 75 would only keep it in Postfix's queue until it bounced.
#include "PipeCommand.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "ExitStatus.h"
#include "GatewayLog.h"
#include "HostStartup.h"
#include "InstalledLayout.h"
#include "MessageProcessor.h"
#include "ParsedMessageFacts.h"
#include "RuleConfig.h"
#include "SafeText.h"
#include "ScanInputs.h"
#include "StoreLocation.h"

namespace {

int tempFail(const std::string& reason) {
    std::fprintf(stderr, "filteraction scan: %s\n", reason.c_str());
    return kExitTempFail;
}

// Options of a batch scan that have no meaning for one message the MTA delivers through us.
const char* const kNotForPipe[] = {"--rule-id", "--action", "--token", "--mark", "--out", "--jobs", "--json",
                                   "--skip-done"};

}  // namespace

bool wantsPipe(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") return false;
        if (arg == "--pipe") return true;
    }
    return false;
}

std::vector<std::string> pipeArgumentList(int argc, char** argv) {
    std::vector<std::string> out;
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") options = false;
        if (options && arg.size() > 3 && arg.compare(0, 2, "--") == 0 && arg.back() == '=' &&
            arg.find('=') == arg.size() - 1) {
            out.push_back(arg.substr(0, arg.size() - 1));
            out.emplace_back();
            continue;
        }
        out.push_back(arg);
    }
    return out;
}

int pipeParseStatus() { return kExitTempFail; }

namespace {

int runChecked(const CLI::App& app, PipeArguments args) {
    for (const char* option : kNotForPipe) {
        if (app.count(option) > 0) return tempFail(std::string(option) + " does not go with --pipe");
    }
    // Without --from the header's From would stand in for the sender: wrong for mail in transit.
    if (app.count("--from") == 0) return tempFail("--pipe needs --from (an empty value for the null sender)");
    if (args.recipients.empty()) return tempFail("--pipe needs a recipient (--to ADDR, or the addresses after --)");
    std::string error;
    if (!gw::checkSmtpSession(args.session, error)) return tempFail(error);
    if (args.config.empty()) args.config = gw::defaultSettingsPath();

    auto rules = std::make_shared<gw::RuleSet>();
    if (!args.config.empty() && !gw::loadRules(args.config, *rules, error)) return tempFail(error);
    if (!args.store.empty() && !KOLM::isServerStore(args.store)) {
        struct stat st {};
        if (::stat(args.store.c_str(), &st) != 0) return tempFail("no store at '" + args.store + "'");
    }
    auto host = std::make_unique<gw::HostContext>();
    // pipe(8) starts the command for every delivery and logs what it writes: only what the
    // spool recovery did and start-up failures are said, and then the message's own line.
    if (gw::Status s = gw::startHostQuietly(args.config, args.store, *host, true); !s.ok()) return tempFail(s.text());
    if (host->spool.smtpRelay.empty()) {
        return tempFail("[gateway] smtp_relay is not set: scan --pipe delivers through it (Postfix's re-injection "
                        "listener), and nothing would deliver the outbox");
    }
    if (!gw::checkRules(*rules, error)) return tempFail(error);
    if (!gw::checkTypeDetection(*rules, error)) return tempFail(error);
    if (!gw::checkVirusScanner(*rules, host->scanner, error)) return tempFail(error);
    gw::SessionNeeds known{args.session.clientAddressKnown, args.session.saslUsernameKnown,
                           args.session.daemonNameKnown};
    for (const auto& w : gw::unknownSessionWarnings(*rules, known)) host->log.log(2, "%s", w.c_str());

    gw::ScanInput input;
    input.path = gw::kStdinInput;
    if (!gw::readStandardInput(input.bytes, error)) return tempFail(error);

    gw::ScanRequest request;
    request.rules = rules;
    request.envelope = {args.sender, args.recipients};
    request.envelopeFromHeaders = false;  // the MTA's envelope, a null sender included
    request.finisher = std::make_shared<gw::SpoolFinisher>(gw::HoldPolicy::KeepTemporary);
    request.keepReports = false;
    request.holdWithoutHeader = true;
    request.session = args.session;
    gw::HostServices services{host->spool,  host->namedObjects, &host->log,          nullptr,
                              &host->limits, host->files,         &host->archiveLimits, &host->scanner};
    gw::MessageOutcome out = gw::processMessage(request, input, services);
    switch (out.fate) {
        case gw::Fate::Delivered:
        case gw::Fate::Consumed:
        case gw::Fate::Held:
            return 0;
        default:
            break;
    }
    return tempFail("the message was not taken (" + std::string(gw::fateName(out.fate)) + "): " +
                    (out.reason.empty() ? std::string("no reason given") : gw::visible(out.reason)));
}

}  // namespace

int runPipeScan(const CLI::App& app, PipeArguments args) {
    // processMessage keeps its own faults, so what is thrown here comes before the message is
    // taken (or, out of memory while saying so, after: a duplicate at worst). pipe(8) must read
    // "try again", never a crash.
    try {
        return runChecked(app, std::move(args));
    } catch (...) {
        return tempFail("stopped before the message was taken: " + gw::currentExceptionText());
    }
}
