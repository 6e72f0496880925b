#include "HostStartup.h"

#include <sys/stat.h>

#include "ActLurewatcher.h"
#include "InitActionLib.h"
#include "MessageLimits.h"
#include "NamedObjectLoader.h"
#include "OVNotify.h"
#include "OvResbundle.h"
#include "RunAsSpoolOwner.h"
#include "SmtpSender.h"
#include "StoreLocation.h"

namespace gw {

namespace {

bool openSpool(HostContext& host, std::string& error) {
    if (host.spool.spool.empty()) return true;
    Status locked = lockAndRecoverSpool(host.spool, host.spoolLock, host.log, host.files);
    error = locked.text();
    return locked.ok();
}

// A queue directory that is not set makes the actions that store there fail (and be held): say
// so once at start-up rather than once per message.
void reportUnsetQueues(HostContext& host) {
    if (host.log.level < 2) return;
    if (host.spool.spool.empty()) {
        host.log.log(2, "[gateway] spool is not set: delete, postpone, normal delivery to the outbox and the "
                        "hold queue will fail");
    }
    if (host.spool.quarantine.empty()) {
        host.log.log(2, "[general] queue_quarantine is not set: the quarantine action will fail");
    }
    if (host.spool.archive.empty()) host.log.log(2, "[general] queue_archive is not set: the archive action will fail");
}

// The library's start-up line names its own built-in community whatever the host was told;
// when traps will go out without a Community, one line says which community they carry. A
// community set by the administrator is a password of the trap receiver, like Community
// itself: the line names where it comes from, not its value.
void reportTrapCommunity(HostContext& host, const std::string& trapServer, const std::string& defaultCommunity) {
    if (trapServer.empty() || host.log.level < 2) return;
    std::string community;
    host.settings.getString("Community", &community, "General-Notification", 0);
    if (!community.empty()) return;
    if (defaultCommunity == OVNotifyConfig().defaultCommunity) {
        host.log.log(2, "SNMP traps use the community '%s' ([gateway] snmp_default_community), since "
                        "[General-Notification] Community is empty or missing.",
                     defaultCommunity.c_str());
    } else {
        host.log.log(2, "SNMP traps use the community of [gateway] snmp_default_community (hidden), since "
                        "[General-Notification] Community is empty or missing.");
    }
}

// The steps of startHost; false with `error`, and `mayPass` set where trying again may help.
bool start(const std::string& configPath, const std::string& storeOverride, HostContext& host, std::string& error,
           bool withSpool, bool& mayPass) {
    // Whatever is not marked below is the settings' fault.
    mayPass = false;
    if (configPath.empty()) {
        host.settings = GatewaySettings::defaults();
    } else if (!GatewaySettings::loadFile(configPath, host.settings, error)) {
        return false;
    }
    host.log.level = std::stoi(host.settings.gateway("log_level", "2"));
    // Before the first file is made (the log included), so that each belongs to the service.
    if (!runAsSpoolOwner(host.settings.gateway("spool"), error)) {
        mayPass = true;  // the caller keeps the message while the owner or the folder is mended
        return false;
    }
    if (!host.log.openFile(host.settings.gateway("log_file"), error)) {
        mayPass = true;  // a missing directory or a full disk, mended without touching the settings
        return false;
    }

    host.spool.spool = host.settings.gateway("spool");
    host.spool.smtpRelay = host.settings.gateway("smtp_relay");
    host.settings.getString("queue_quarantine", &host.spool.quarantine, "general", 0);
    host.settings.getString("queue_archive", &host.spool.archive, "general", 0);
    if (!host.spool.smtpRelay.empty()) {
        std::string relayHost;
        unsigned relayPort = 0;
        if (!parseHostPort(host.spool.smtpRelay, 25, relayHost, relayPort)) {
            error = "[gateway] smtp_relay '" + host.spool.smtpRelay + "' is not host[:port]";
            return false;
        }
    }
    if (!retryPolicyFromSettings(host.settings, host.spool.retry, error)) return false;
    int reload = std::stoi(host.settings.gateway("store_reload", "5"));
    if (reload < 0) {
        error = "[gateway] store_reload = '" + host.settings.gateway("store_reload") + "' must be 0 or more seconds";
        return false;
    }
    host.storeReload = static_cast<unsigned>(reload);
    if (!readMessageLimits(host.settings, host.limits, error)) return false;
    if (!readArchiveLimits(host.settings, host.archiveLimits, error)) return false;
    if (!readScannerSettings(host.settings, host.scanner, error)) return false;
    if (withSpool && !openSpool(host, error)) {
        mayPass = true;
        return false;
    }
    host.storePath = storeOverride.empty() ? host.settings.gateway("store") : storeOverride;
    KOLM::OvResbundle::setResourceDirectory(host.settings.gateway("resources", "resources"));
    // Cached bundles (the texts actions put into mail) follow the gateway's locale.
    std::string locale;
    host.settings.getString("locale", &locale, "general", 0);
    KOLM::OvCachedResbundle::setLocale(locale);
    ActLurewatcher::setFeedbackAddress(host.settings.gateway("feedback_address"));
    // Traps go only to the configured server: without one, net-snmp is never loaded. With one, it
    // starts here, on the start-up thread, before any message thread exists.
    std::string trapServer;
    host.settings.getString("SNMPServer", &trapServer, "General-Notification", 0);
    OVNotifyConfig traps;
    if (!trapServer.empty()) {
        traps.enterpriseOid = host.settings.gateway("snmp_enterprise_oid", traps.enterpriseOid.c_str());
        traps.defaultCommunity = host.settings.gateway("snmp_default_community", traps.defaultCommunity.c_str());
        if (!OVNotify_Init(traps, error)) {
            error = (error.rfind("snmp_", 0) == 0 ? "[gateway] " : "SNMP traps: ") + error;
            return false;
        }
    }

    GatewayLog::beginCapture(&host.startupLines);
    if (host.log.level >= 2) {
        for (const auto& w : host.settings.warnings()) host.log.log(2, "%s", w.c_str());
    }
    reportUnsetQueues(host);
    InitActionLib(host.settings, host.log);
    reportTrapCommunity(host, trapServer, traps.defaultCommunity);
    // A record that does not load is logged and left out; a store that cannot be read at all
    // stops the host, since rules referring to its records could only fail.
    bool loaded = host.storePath.empty() || loadNamedObjects(host.storePath, host.namedObjects, error, &host.log,
                                                             nullptr, &host.storeChangeCount);
    GatewayLog::endCapture();
    if (!loaded) {
        // A store that cannot be read now (a database restarting, a file locked or on a disk
        // that failed) may be readable at the next try.
        error = "cannot load named objects from '" + KOLM::displayStore(host.storePath) + "': " + error;
        mayPass = true;
    }
    return loaded;
}

}  // namespace

Status startHost(const std::string& configPath, const std::string& storeOverride, HostContext& host, bool withSpool) {
    std::string error;
    bool mayPass = false;
    if (start(configPath, storeOverride, host, error, withSpool, mayPass)) return Status();
    return mayPass ? Status::temporaryFailure(error) : Status::permanentFailure(error);
}

Status startHostQuietly(const std::string& configPath, const std::string& storeOverride, HostContext& host,
                        bool withSpool) {
    GatewayLog::Lines recovery;
    host.log.setQuiet(true);
    Status started;
    {
        GatewayLog::Capture capture(&recovery);  // startHost captures the library's lines itself
        started = startHost(configPath, storeOverride, host, withSpool);
    }
    host.log.setQuiet(false);
    for (const auto& line : recovery) host.log.log(line.first, "%s", line.second.c_str());
    for (const auto& line : host.startupLines) {
        if (line.first == 1) host.log.log(1, "%s", line.second.c_str());
    }
    return started;
}

}  // namespace gw
