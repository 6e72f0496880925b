#pragma once
// The notification library as the action library calls it: SNMP traps. The implementation over
// net-snmp lives in platform/ovnotify.
#include <string>
#include <vector>

// Error codes of sendSnmpTrap beside 0 (sent).
enum OVNotifyError : int {
    OVNOTIFY_OK = 0,
    OVNOTIFY_BAD_ARGUMENT = 1,     // no server, a server that is not host[:port], or no text
    OVNOTIFY_NOT_INITIALISED = 2,  // OVNotify_Init has not run
    OVNOTIFY_UNRESOLVED = 3,       // the server's host name does not resolve
    OVNOTIFY_SOCKET = 4,           // no socket could be opened towards the server
    OVNOTIFY_SEND = 5,             // the trap could not be built or handed to the socket
};

// Sends an SNMPv2c trap to `server` ("host", "host:port" or "[v6]:port"; port 162 when none),
// with the community `community` (the configured default when empty), snmpTrapOID.0 =
// <enterprise OID>.<trapCode> and `text` as one OCTET STRING varbind <enterprise OID>.0.1.
// `reserved` must be 0. UDP: 0 means the trap was sent, not that it arrived. Safe from several
// threads once OVNotify_Init has run.
int sendSnmpTrap(const char* server, unsigned trapCode, const char* community, const char* text, int reserved);

// Ours: what OVNotify_Init needs from the host's settings.
struct OVNotifyConfig {
    std::string enterpriseOid = "1.3.6.1.4.1.32473.1";  // numeric, dotted
    std::string defaultCommunity = "kestra";            // used when a trap names none
};

// Ours: once, on the start-up thread before any other thread exists. net-snmp is started
// without reading configuration files, persistent state or MIB files, and logs nothing itself.
// Later calls only replace the configuration. False with `error` for an OID that is not
// numeric dotted text.
bool OVNotify_Init(const OVNotifyConfig& config, std::string& error);
// Ours: releases net-snmp; no trap may be in flight.
void OVNotify_Shutdown();
// Ours: the text of an error code.
const char* OVNotify_ErrorText(int code);

// Ours: what one sendSnmpTrap call did, for the host's per-message report.
struct SnmpTrapRecord {
    std::string server;
    unsigned trapCode = 0;
    bool defaultCommunity = false;  // the community was the configured default
    std::string text;
    int result = 0;
    std::string reason;  // why it failed, empty on success
};

// Ours: while one lives, the traps sent on this thread are appended to `records` (borrowed; it
// must outlive the capture). Captures nest; the innermost one receives.
class SnmpTrapCapture {
public:
    explicit SnmpTrapCapture(std::vector<SnmpTrapRecord>* records);
    ~SnmpTrapCapture();
    SnmpTrapCapture(const SnmpTrapCapture&) = delete;
    SnmpTrapCapture& operator=(const SnmpTrapCapture&) = delete;

private:
    std::vector<SnmpTrapRecord>* _previous;
};
