#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KolmTypes.h"
#include "OvGwAdapter.h"
#include "TokenMap.h"

namespace gw {

// Error codes of the spool adapter beside errno values.
enum SpoolError : unsigned {
    SPOOL_NO_DIRECTORY = 1001,   // the queue directory for the operation is not configured
    SPOOL_NO_MESSAGE = 1002,     // null message
    SPOOL_WRITE_MESSAGE = 1003,  // the message could not be serialised
    SPOOL_SMTP_FAILED = 1004,    // the SMTP peer refused or could not be reached
    SPOOL_RESCAN_FAILED = 1005,  // a rescanned message failed its rules and was held
};

struct AdapterCallRecord {
    std::string op;
    std::map<std::string, std::string> args;
    int result = 0;
    unsigned error = 0;
};

struct SpoolConfig {
    std::string spool;       // outbox, deferred, hold, deleted.log
    std::string smtpRelay;   // host[:port]; empty: outbound mail goes to <spool>/outbox
};

// The embedded transport: everything goes to spool directories, written atomically.
// One adapter serves one message: it reads that message's tokens for the metadata it keeps.
class SpoolAdapter : public OvGwAdapter {
public:
    using Rescan = std::function<bool(OvMsgMailMessage* msg)>;

    SpoolAdapter(SpoolConfig config, const KOLM::TokenMap<ScanToken>& tokens);

    // sendScanned hands the message to this hook (the host runs the rules again).
    void setRescan(Rescan rescan) { _rescan = std::move(rescan); }

    int resendMessage(unsigned* error, OvMsgMailMessage* msg, int flag) override;
    int sendScanned(unsigned* error, OvMsgMailMessage* msg, int flag) override;
    int sendDirect(unsigned* error, OvMsgMailMessage* msg) override;
    int postponeMessage(unsigned* error, OvMsgMailMessage* msg, unsigned char hour, unsigned char minute,
                        unsigned char untilHour, unsigned char untilMinute) override;
    int handOff(unsigned* error, OvMsgMailMessage* msg, const char* address, unsigned port) override;
    int quarantineMessage(unsigned* error, OvMsgMailMessage* msg, const char* reserved, const char* directory,
                          char* name) override;
    int archiveMessage(unsigned* error, OvMsgMailMessage* msg, const char* reserved, const char* directory,
                       char* name) override;
    int deleteMessage(unsigned* error, OvMsgMailMessage* msg) override;

    // Keeps a message that could not be finished: <spool>/hold/<queue id>.eml and .reason.
    unsigned hold(OvMsgMailMessage* msg, const std::string& reason);
    // Normal delivery of a message that no action consumed: <spool>/outbox.
    unsigned deliver(OvMsgMailMessage* msg);

    const std::vector<AdapterCallRecord>& calls() const { return _calls; }

private:
    int finish(unsigned* error, AdapterCallRecord call, unsigned code);
    unsigned storeMessage(OvMsgMailMessage* msg, const std::string& path, const std::string& metaPath,
                          const std::string& meta);
    unsigned sendOut(OvMsgMailMessage* msg, const std::string& host, unsigned port);
    std::string envelopeJson(OvMsgMailMessage* msg, const std::map<std::string, std::string>& extra) const;

    SpoolConfig _config;
    const KOLM::TokenMap<ScanToken>& _tokens;
    Rescan _rescan;
    std::vector<AdapterCallRecord> _calls;
};

}  // namespace gw
