#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "ArchiveLimits.h"
#include "ScannerSettings.h"
#include "FileEnv.h"
#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "MimeLimits.h"
#include "NamedObjMgrForScanner.h"
#include "SpoolConfig.h"
#include "SpoolRecovery.h"
#include "Status.h"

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
    ArchiveLimits archiveLimits;  // [gateway] archive_depth_limit, archive_member_limit, archive_size_limit, archive_ratio_limit
    ScannerSettings scanner;      // [scanner]: clamd, connect_timeout, scan_timeout, stream_max_length
    GatewayLog::Lines startupLines;
    SpoolLock spoolLock;  // held for the life of the run
    // The spool's file steps (its lock, recovery, the front ends' folders) go through this; it
    // outlives the run.
    FileEnv& files = FileEnv::system();
};

// Reads the settings (the built-in ones when `configPath` is empty), opens the log, starts
// the action library and loads the named objects. With `openSpool`, it also locks the spool and,
// when no other run holds it, finishes or undoes what a crashed run left there. A failure has a
// one-line reason and is temporary for what lies outside the settings and the command line (a
// spool that cannot be created or locked, a log file or a store that cannot be opened, a
// database that does not answer), permanent for a mistake in the settings that only a change of
// the file mends.
Status startHost(const std::string& configPath, const std::string& storeOverride, HostContext& host,
                 bool withSpool = false);

// startHost for the commands an MTA or a script runs over and over (the pipe, the queue): the
// settings report would repeat itself at every run, so only what the spool recovery did and the
// start-up's failures are logged.
Status startHostQuietly(const std::string& configPath, const std::string& storeOverride, HostContext& host,
                        bool withSpool);

}  // namespace gw
