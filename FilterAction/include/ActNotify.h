#pragma once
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
};
