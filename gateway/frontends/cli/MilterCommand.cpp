/*
 * Runs the milter sub-command. It parses the options, loads the rules, starts the host from the
 * same settings file, reads the [milter] settings and checks the rules, the type detection and the
 * virus scanner. Only then does it call runMilter, so a bad rule never meets a message. Any
 * failure here, including one that runMilter reports, returns the usage status 2. The status is 0
 * only after runMilter returns true.
 */
#include <CLI/CLI.hpp>

#include <cstdio>

#include "Commands.h"
#include "ExitStatus.h"
#include "HostStartup.h"
#include "InstalledLayout.h"
#include "MilterServer.h"
#include "ParsedMessageFacts.h"
#include "ParseArguments.h"
#include "SpoolFiles.h"

namespace {

// Prefixes every reason with "milter" on stderr and returns 2.
int usageError(const std::string& reason) { return ::usageError("milter", reason); }

}  // namespace

int runMilterCommand(int argc, char** argv) {
    CLI::App app{"Run the rules of the settings file on mail an MTA hands over (milter protocol)",
                 "filteraction milter"};
    std::string config;
    // The installed command has its settings file; any other copy must be told which to serve.
    const std::string installedSettings = gw::defaultSettingsPath();
    CLI::Option* configOption = app.add_option(
        "--config", config, "settings file (INI) with [milter] and [rule NAME] sections (default: the installed gateway.ini)");
    // With no installed settings path there is nothing to fall back to, so CLI11 refuses a missing
    // --config.
    if (installedSettings.empty()) configOption->required();
    app.footer("Exit status: 0 stopped by SIGTERM after the messages in progress; 2 bad settings or rules,\n"
               "or the socket cannot be opened.");
    int status = 0;
    // Returns 0 after --help, or 2 after bad arguments.
    if (!parseArguments(app, argc, argv, "milter", status)) return status;
    if (config.empty()) config = installedSettings;

    // Everything is checked before the socket opens: a bad rule never meets a message.
    auto rules = std::make_shared<gw::RuleSet>();
    std::string error;
    if (!gw::loadRules(config, *rules, error)) return usageError(error);
    auto host = std::make_unique<gw::HostContext>();
    // readMilterSettings and checkVirusScanner below read host->settings and host->scanner, so
    // they must come after this call.
    if (gw::Status s = gw::startHost(config, std::string(), *host, true); !s.ok()) return usageError(s.text());
    gw::milter::MilterSettings settings;
    if (!gw::milter::readMilterSettings(host->settings, settings, error)) return usageError(error);
    if (!gw::checkRules(*rules, error)) return usageError(error);
    if (!gw::checkTypeDetection(*rules, error)) return usageError(error);
    if (!gw::checkVirusScanner(*rules, host->scanner, error)) return usageError(error);
    // An empty rule set is not an error; it is only logged.
    if (rules->empty()) host->log.log(1, "milter: no [rule] sections: every message passes unchanged");
    if (!settings.reportDir.empty() && !gw::makeDirectories(settings.reportDir, host->files).ok()) {
        return usageError("cannot create [milter] report_dir '" + settings.reportDir + "'");
    }
    if (!gw::milter::runMilter(*host, rules, settings, error)) return usageError(error);
    return 0;
}
