/*
 * Loads libnetsnmp at run time and binds each entry point of NetSnmpLibrary by its exported name.
 * The bound table is kept in function statics, so later calls return it without loading again.
 */
#include "NetSnmpLibrary.h"

#include "RuntimeLibrary.h"

#ifndef FA_NETSNMP_SONAME
// The soname can be set at build time.
#define FA_NETSNMP_SONAME "libnetsnmp.so.40"
#endif

namespace ovnotify {

const NetSnmpLibrary* loadNetSnmp(std::string& error) {
    static NetSnmpLibrary api{};
    static bool loaded = false;
    if (loaded) return &api;
    KOLM::RuntimeLibrary lib("libnetsnmp");
    if (!lib.open(FA_NETSNMP_SONAME, error)) return nullptr;
    // Binding into a local copy means a partial bind never reaches `api`. A failure leaves
    // `loaded` false, so the next call tries again.
    NetSnmpLibrary a{};
    bool ok = lib.bind("netsnmp_ds_set_boolean", a.ds_set_boolean, error) &&
              lib.bind("netsnmp_register_loghandler", a.register_loghandler, error) &&
              lib.bind("init_snmp", a.init, error) && lib.bind("snmp_shutdown", a.shutdown, error) &&
              lib.bind("snmp_sess_init", a.sess_init, error) && lib.bind("snmp_sess_open", a.sess_open, error) &&
              lib.bind("snmp_sess_close", a.sess_close, error) && lib.bind("snmp_sess_send", a.sess_send, error) &&
              lib.bind("snmp_sess_error", a.sess_error, error) &&
              lib.bind("snmp_pdu_create", a.pdu_create, error) && lib.bind("snmp_free_pdu", a.free_pdu, error) &&
              lib.bind("snmp_pdu_add_variable", a.pdu_add_variable, error) &&
              lib.bind("get_uptime", a.get_uptime, error);
    if (!ok) return nullptr;
    api = a;
    loaded = true;
    return &api;
}

}  // namespace ovnotify
