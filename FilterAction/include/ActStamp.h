/*
 * Declares the stamp action: a KolmActionN of type ACTION_STAMP with an extra takeAction for one
 * given stamp record, and static accessors ignoreInsertError and disclaimerLineLimit.
 */
#pragma once
#include "ActionDecl.h"
#include "KolmActionN.h"

class uiStampArea;

class ActStamp : public KolmActionN {
public:
    ActStamp() : KolmActionN(ACTION_STAMP, false) {}
    ActStamp(const ActStamp&) = default;
    ActStamp& operator=(const ActStamp&) = default;
    ~ActStamp() override;

    ActionType getType() const override { return ACTION_STAMP; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    // Inserts one given stamp record into the message.
    bool takeAction(OvMsgMailMessage* msg, KOLM::TokenMap<ScanToken>& tokens, uiStampArea* record);
    // The text is taken by non-const reference, so the call may rewrite it; dstCharset names the
    // target charset.
    bool modifyIfHasLimitLine(std::string& text, const char* dstCharset);

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
    static bool ignoreInsertError();
    static int disclaimerLineLimit();
};
