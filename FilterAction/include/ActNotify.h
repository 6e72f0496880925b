#pragma once
#include <memory>
#include <string>

#include "ActionDecl.h"
#include "KolmActionN.h"

class OvMsgEntity;
class OvMsgHeaderField;
class OvMsgMailSessionInfo;
class uiNotifyArea;

class ActNotify : public KolmActionN {
public:
    ActNotify() : KolmActionN(ACTION_NOTIFY, false) {}
    ActNotify(const ActNotify&) = default;
    ActNotify& operator=(const ActNotify&) = default;
    ~ActNotify() override;

    ActionType getType() const override { return ACTION_NOTIFY; }
    bool requiresOriginalMsg() override { return true; }
    KOLM_TAKE_ACTION_DECL;

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);

    // Gateway-wide notification settings, read by init and only read afterwards.
    static bool _ignoreSnmpError;
    static std::string _snmpServer;
    static std::string _snmpCommunity;
    static std::string _mailFrom;
    static bool _skipScan;
    static bool _hideRecipients;
    static bool _senderFromMime;

private:
    struct NotificationDeleter {
        void operator()(OvMsgMailMessage* message) const;
    };
    using Notification = std::unique_ptr<OvMsgMailMessage, NotificationDeleter>;

    // The building half of _runNameObj: the finished notification, or null after its L1 line.
    // `trapText` receives the substituted trap text (empty when no trap is wanted).
    Notification _compose(OvMsgMailMessage* msg, const OvMsgMailMessage* original, KOLM::TokenMap<ScanToken>& tokens,
                          const uiNotifyArea* record, std::string& trapText);
    // Composes the notification of one record and sends it (and its trap); false on any failure.
    bool _runNameObj(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                     KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter, const uiNotifyArea* record);
    bool _add_sender_into_header(OvMsgEntity* entity, OvMsgMailSessionInfo* session, const char* charset);
    // The named field, added with an empty value when the entity has none; null on failure.
    OvMsgHeaderField* _get_header(OvMsgEntity* entity, const char* name);
};

