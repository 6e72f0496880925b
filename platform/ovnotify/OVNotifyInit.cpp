// Start-up of the notification library. net-snmp is loaded here (NetSnmpLibrary.cpp), not at
// program start. net-snmp's init reads /etc/snmp, loads MIB files and
// saves persistent state under /var/lib/snmp unless told not to, none of which a trap sender
// needs; and it is not thread-safe, so it runs once, before the host starts any thread.
#include <cstdlib>

#include "OVNotifyState.h"

namespace ovnotify {

State& state() {
    static State s;
    return s;
}

bool parseOid(const std::string& text, std::vector<oid>& out) {
    out.clear();
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t dot = text.find('.', pos);
        std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        if (part.empty() || part.size() > 10 || part.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        unsigned long long v = std::strtoull(part.c_str(), nullptr, 10);
        if (v > 0xFFFFFFFFull) return false;
        out.push_back(static_cast<oid>(v));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    // Room is left for the trap code and the text varbind's two sub-identifiers.
    return out.size() >= 2 && out.size() + 2 <= MAX_OID_LEN;
}

}  // namespace ovnotify

bool OVNotify_Init(const OVNotifyConfig& config, std::string& error) {
    ovnotify::State& s = ovnotify::state();
    std::vector<oid> enterprise;
    if (!ovnotify::parseOid(config.enterpriseOid, enterprise)) {
        error = "snmp_enterprise_oid '" + config.enterpriseOid + "' is not a numeric OID such as 1.3.6.1.4.1.32473.1";
        return false;
    }
    s.enterprise = enterprise;
    s.config = config;
    if (s.initialised.load()) return true;

    const ovnotify::NetSnmpLibrary* api = ovnotify::loadNetSnmp(error);
    if (api == nullptr) return false;
    api->ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    api->ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    api->ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    api->ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    api->ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_NO_TOKEN_WARNINGS, 1);
    // No MIB is read: traps are built from numeric OIDs only.
    setenv("MIBS", "", 1);
    setenv("MIBDIRS", "", 1);
    // net-snmp writes to stderr when it has no log handler: ours says what failed instead.
    api->register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
    api->init("filteraction");
    s.api = api;
    s.initialised.store(true);
    return true;
}

void OVNotify_Shutdown() {
    ovnotify::State& s = ovnotify::state();
    if (!s.initialised.exchange(false)) return;
    s.api->shutdown("filteraction");
}

const char* OVNotify_ErrorText(int code) {
    switch (code) {
        case OVNOTIFY_OK: return "sent";
        case OVNOTIFY_BAD_ARGUMENT: return "bad argument";
        case OVNOTIFY_NOT_INITIALISED: return "the notification library is not started";
        case OVNOTIFY_UNRESOLVED: return "the trap server does not resolve";
        case OVNOTIFY_SOCKET: return "no socket towards the trap server";
        case OVNOTIFY_SEND: return "the trap could not be sent";
    }
    return "unknown error";
}
