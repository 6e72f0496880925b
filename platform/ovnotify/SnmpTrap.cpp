// One SNMPv2c trap per call. The server's name is resolved here, so that a name that does not
// resolve is told apart from a socket that cannot be opened, and net-snmp is handed the numeric
// address. Each call opens and closes its own session (net-snmp's single-session API), so calls
// from several threads share nothing but the configuration read at start-up.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "OVNotifyState.h"

namespace {

constexpr unsigned kDefaultTrapPort = 162;
// sysUpTime.0 and snmpTrapOID.0 (SNMPv2-MIB): the first two varbinds of every v2 trap.
const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
// The text varbind sits under the enterprise OID at .0.1.
const oid kTextSuffix[] = {0, 1};

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
// Both live only while the library is initialised, which is when the handles exist.
struct SessionCloser {
    void operator()(void* s) const { ovnotify::state().api->sess_close(s); }
};
struct PduDeleter {
    void operator()(netsnmp_pdu* p) const { ovnotify::state().api->free_pdu(p); }
};

// "host", "host:port", "[v6]" or "[v6]:port"; an address with more than one colon and no
// brackets is an IPv6 address without a port.
bool splitServer(const std::string& server, std::string& host, unsigned& port) {
    port = kDefaultTrapPort;
    std::string portText;
    if (!server.empty() && server[0] == '[') {
        size_t close = server.find(']');
        if (close == std::string::npos) return false;
        host = server.substr(1, close - 1);
        std::string rest = server.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            portText = rest.substr(1);
            if (portText.empty()) return false;
        }
    } else {
        size_t colon = server.find(':');
        if (colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) {
            host = server.substr(0, colon);
            portText = server.substr(colon + 1);
            if (portText.empty()) return false;
        } else {
            host = server;
        }
    }
    if (host.empty() || host.find_first_of(" \t\r\n/") != std::string::npos) return false;
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
        port = static_cast<unsigned>(std::stoul(portText));
        if (port == 0 || port > 65535) return false;
    }
    return true;
}

// The numeric transport address net-snmp is given, from the first UDP address of `host`.
int resolve(const std::string& host, unsigned port, std::string& peer, std::string& reason) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
    if (rc != 0 || found == nullptr) {
        reason = "cannot resolve '" + host + "': " + gai_strerror(rc);
        return OVNOTIFY_UNRESOLVED;
    }
    char numeric[NI_MAXHOST];
    if (getnameinfo(found->ai_addr, found->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) != 0) {
        reason = "cannot resolve '" + host + "'";
        return OVNOTIFY_UNRESOLVED;
    }
    if (found->ai_family == AF_INET6) {
        peer = std::string("udp6:[") + numeric + "]:" + std::to_string(port);
    } else {
        peer = std::string("udp:") + numeric + ":" + std::to_string(port);
    }
    return OVNOTIFY_OK;
}

int send(const std::string& peer, const std::string& community, unsigned trapCode, const char* text,
         std::string& reason) {
    const ovnotify::State& s = ovnotify::state();
    const ovnotify::NetSnmpLibrary* api = s.api;
    netsnmp_session settings;
    api->sess_init(&settings);
    settings.version = SNMP_VERSION_2c;
    std::string peerName = peer;
    settings.peername = &peerName[0];
    std::string communityBytes = community;
    settings.community = reinterpret_cast<u_char*>(&communityBytes[0]);
    settings.community_len = communityBytes.size();
    std::unique_ptr<void, SessionCloser> session(api->sess_open(&settings));
    if (!session) {
        reason = "cannot open a UDP socket towards " + peer;
        return OVNOTIFY_SOCKET;
    }

    std::unique_ptr<netsnmp_pdu, PduDeleter> pdu(api->pdu_create(SNMP_MSG_TRAP2));
    if (!pdu) {
        reason = "cannot create the trap";
        return OVNOTIFY_SEND;
    }
    long uptime = static_cast<long>(api->get_uptime());
    std::vector<oid> trapOid = s.enterprise;
    trapOid.push_back(static_cast<oid>(trapCode));
    std::vector<oid> textOid = s.enterprise;
    textOid.insert(textOid.end(), std::begin(kTextSuffix), std::end(kTextSuffix));
    size_t textLength = std::strlen(text);
    if (!api->pdu_add_variable(pdu.get(), kSysUpTime, OID_LENGTH(kSysUpTime), ASN_TIMETICKS, &uptime,
                               sizeof uptime) ||
        !api->pdu_add_variable(pdu.get(), kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID, trapOid.data(),
                               trapOid.size() * sizeof(oid)) ||
        !api->pdu_add_variable(pdu.get(), textOid.data(), textOid.size(), ASN_OCTET_STR, text, textLength)) {
        reason = "cannot build the trap";
        return OVNOTIFY_SEND;
    }
    // On success net-snmp owns and frees the PDU.
    if (api->sess_send(session.get(), pdu.get()) == 0) {
        int libError = 0, sysError = 0;
        char* detail = nullptr;
        api->sess_error(session.get(), &sysError, &libError, &detail);
        reason = std::string("cannot send the trap to ") + peer + (detail ? std::string(": ") + detail : "");
        if (detail) free(detail);
        return OVNOTIFY_SEND;
    }
    pdu.release();
    return OVNOTIFY_OK;
}

}  // namespace

int sendSnmpTrap(const char* server, unsigned trapCode, const char* community, const char* text, int reserved) {
    SnmpTrapRecord record;
    record.server = server ? server : "";
    record.trapCode = trapCode;
    record.text = text ? text : "";
    const ovnotify::State& s = ovnotify::state();
    bool useDefault = community == nullptr || community[0] == '\0';
    record.defaultCommunity = useDefault;

    std::string host, peer;
    unsigned port = 0;
    int rc = OVNOTIFY_OK;
    if (!s.initialised.load()) {
        rc = OVNOTIFY_NOT_INITIALISED;
        record.reason = OVNotify_ErrorText(rc);
    } else if (server == nullptr || text == nullptr || reserved != 0 || !splitServer(server, host, port)) {
        rc = OVNOTIFY_BAD_ARGUMENT;
        record.reason = "trap server '" + record.server + "' is not host[:port]";
    } else {
        rc = resolve(host, port, peer, record.reason);
        if (rc == OVNOTIFY_OK) {
            rc = send(peer, useDefault ? s.config.defaultCommunity : std::string(community), trapCode, text,
                      record.reason);
        }
    }
    record.result = rc;
    ovnotify::recordTrap(std::move(record));
    return rc;
}
