#include "HostStartup.h"

#include <sys/stat.h>

#include "ActLurewatcher.h"
#include "InitActionLib.h"
#include "NamedObjectLoader.h"
#include "OvResbundle.h"

namespace gw {

bool startHost(const std::string& configPath, const std::string& storeOverride, HostContext& host,
               std::string& error) {
    if (configPath.empty()) {
        host.settings = GatewaySettings::defaults();
    } else if (!GatewaySettings::loadFile(configPath, host.settings, error)) {
        return false;
    }
    host.log.level = std::stoi(host.settings.gateway("log_level", "2"));
    if (!host.log.openFile(host.settings.gateway("log_file"), error)) return false;

    host.spool.spool = host.settings.gateway("spool");
    host.spool.smtpRelay = host.settings.gateway("smtp_relay");
    host.storePath = storeOverride.empty() ? host.settings.gateway("store") : storeOverride;
    KOLM::OvResbundle::setResourceDirectory(host.settings.gateway("resources", "resources"));
    ActLurewatcher::setFeedbackAddress(host.settings.gateway("feedback_address", "feedback@filteraction.invalid"));

    GatewayLog::beginCapture(&host.startupLines);
    InitActionLib(host.settings, host.log);
    // A record that does not load is logged and left out; a store that cannot be read at all
    // stops the host, since rules referring to its records could only fail.
    bool loaded = host.storePath.empty() || loadNamedObjects(host.storePath, host.namedObjects, error, &host.log);
    GatewayLog::endCapture();
    if (!loaded) error = "cannot load named objects from '" + host.storePath + "': " + error;
    return loaded;
}

}  // namespace gw
