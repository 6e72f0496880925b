#pragma once
// net-snmp, loaded by OVNotify_Init rather than when the program starts: a gateway without a
// trap server never loads it (nor the TLS libraries it brings).
#include <string>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace ovnotify {

// The entry points we use, as libnetsnmp exports them.
struct NetSnmpLibrary {
    int (*ds_set_boolean)(int storeid, int which, int value);
    netsnmp_log_handler* (*register_loghandler)(int type, int priority);
    void (*init)(const char* type);
    void (*shutdown)(const char* type);
    void (*sess_init)(netsnmp_session* session);
    void* (*sess_open)(netsnmp_session* session);
    int (*sess_close)(void* session);
    int (*sess_send)(void* session, netsnmp_pdu* pdu);
    void (*sess_error)(void* session, int* clibError, int* snmpError, char** text);
    netsnmp_pdu* (*pdu_create)(int command);
    void (*free_pdu)(netsnmp_pdu* pdu);
    netsnmp_variable_list* (*pdu_add_variable)(netsnmp_pdu* pdu, const oid* name, size_t nameLength,
                                               u_char type, const void* value, size_t length);
    long (*get_uptime)();
};

// Loads libnetsnmp once; null with the loader's reason in `error`. Not thread-safe: called from
// OVNotify_Init on the start-up thread. The library stays loaded until the process ends.
const NetSnmpLibrary* loadNetSnmp(std::string& error);

}  // namespace ovnotify
