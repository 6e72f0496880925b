/*
 * Declares the quarantine action: a KolmActionN of type ACTION_QUARANTINE with static helpers for
 * its directory and for a message's quarantine path.
 */
#pragma once
#include "ActionDecl.h"
#include "KolmActionN.h"

class ActQuarantine : public KolmActionN {
public:
    ActQuarantine() : KolmActionN(ACTION_QUARANTINE, false) {}
    ActQuarantine(const ActQuarantine&) = default;
    ActQuarantine& operator=(const ActQuarantine&) = default;
    ~ActQuarantine() override;

    ActionType getType() const override { return ACTION_QUARANTINE; }
    bool requiresOriginalMsg() override { return false; }
    /* Overrides the base class's virtual, so this action fills the token map from the scanner's
       named objects its own way. */
    void fillInTokenMap(KOLM::TokenMap<ScanToken>& tokens, const NamedObjMgrForScanner& namedObjects) override;
    KOLM_TAKE_ACTION_DECL;

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
    static void _genQuarantinePath(std::string& path, OvMsgMailMessage* msg);
    static const std::string& directory();
};
