#include "NetSnmpLibrary.h"

#include <dlfcn.h>

#ifndef FA_NETSNMP_SONAME
#define FA_NETSNMP_SONAME "libnetsnmp.so.40"
#endif

namespace ovnotify {
namespace {

template <typename F>
bool bind(void* handle, const char* name, F& out, std::string& error) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        error = std::string("libnetsnmp lacks ") + name;
        return false;
    }
    out = reinterpret_cast<F>(symbol);
    return true;
}

}  // namespace

const NetSnmpLibrary* loadNetSnmp(std::string& error) {
    static NetSnmpLibrary api{};
    static bool loaded = false;
    if (loaded) return &api;
    // Never closed: traps on any thread may use it until the process ends.
    void* handle = dlopen(FA_NETSNMP_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = std::string("cannot load ") + FA_NETSNMP_SONAME + (why ? std::string(": ") + why : "");
        return nullptr;
    }
    NetSnmpLibrary a{};
    bool ok = bind(handle, "netsnmp_ds_set_boolean", a.ds_set_boolean, error) &&
              bind(handle, "netsnmp_register_loghandler", a.register_loghandler, error) &&
              bind(handle, "init_snmp", a.init, error) && bind(handle, "snmp_shutdown", a.shutdown, error) &&
              bind(handle, "snmp_sess_init", a.sess_init, error) && bind(handle, "snmp_sess_open", a.sess_open, error) &&
              bind(handle, "snmp_sess_close", a.sess_close, error) && bind(handle, "snmp_sess_send", a.sess_send, error) &&
              bind(handle, "snmp_sess_error", a.sess_error, error) &&
              bind(handle, "snmp_pdu_create", a.pdu_create, error) && bind(handle, "snmp_free_pdu", a.free_pdu, error) &&
              bind(handle, "snmp_pdu_add_variable", a.pdu_add_variable, error) &&
              bind(handle, "get_uptime", a.get_uptime, error);
    if (!ok) return nullptr;
    api = a;
    loaded = true;
    return &api;
}

}  // namespace ovnotify
