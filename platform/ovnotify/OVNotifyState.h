#pragma once
// The notification library's configuration: written by OVNotify_Init on the start-up thread,
// only read afterwards, by any thread.
#include <atomic>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "NetSnmpLibrary.h"
#include "OVNotify.h"

namespace ovnotify {

struct State {
    std::atomic<bool> initialised{false};
    const NetSnmpLibrary* api = nullptr;  // set with `initialised`
    std::vector<oid> enterprise;  // parsed OVNotifyConfig::enterpriseOid
    OVNotifyConfig config;
};

State& state();

// Numeric dotted text ("1.3.6.1") to sub-identifiers; false for anything else.
bool parseOid(const std::string& text, std::vector<oid>& out);

// Hands a finished trap to the innermost capture on this thread, if any.
void recordTrap(SnmpTrapRecord record);

}  // namespace ovnotify
