#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "MimeLimits.h"
#include "NamedObjMgrForScanner.h"
#include "SpoolConfig.h"
#include "SpoolRecovery.h"

namespace gw {

// Everything the scanner host sets up once, before any message.
struct HostContext {
    GatewaySettings settings;
    GatewayLog log;
    SpoolConfig spool;
    std::string storePath;
    NamedObjMgrForScanner namedObjects;
    std::int64_t storeChangeCount = 0;
    unsigned storeReload = 5;  // [gateway] store_reload: seconds between checks of a long run; 0: SIGHUP only  // the store's change counter when namedObjects was loaded
    OvMsgMimeLimits limits;  // [gateway] mime_part_limit, mime_nesting_limit, header_*_limit
    GatewayLog::Lines startupLines;
    SpoolLock spoolLock;  // held for the life of the run
};

// Reads the settings (the built-in ones when `configPath` is empty), opens the log, starts
// the action library and loads the named objects. With `openSpool`, it also locks the spool and,
// when no other run holds it, finishes or undoes what a crashed run left there. False with a
// one-line reason; `temporary` (when given) then tells whether trying again later may help: true
// for what lies outside the settings and the command line (a spool that cannot be created or
// locked, a log file or a store that cannot be opened, a database that does not answer), false
// for a mistake in the settings that only a change of the file mends.
bool startHost(const std::string& configPath, const std::string& storeOverride, HostContext& host,
               std::string& error, bool withSpool = false, bool* temporary = nullptr);

}  // namespace gw
