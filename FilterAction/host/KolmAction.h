#pragma once
#include <string>
#include <vector>

#include "KolmTypes.h"
#include "TokenMap.h"

class OvMsgMailMessage;
class OvGwAdapter;
class NamedObjMgrForScanner;

// The abstract rule action. Every action keeps this order of virtual operations.
class KolmAction {
public:
    enum ActionType : unsigned int {
        ACTION_ARCHIVE = 0,
        ACTION_DELETE = 1,
        ACTION_QUARANTINE = 2,
        ACTION_READDRESS = 3,
        ACTION_DELETE_ATTACHMENT = 4,
        ACTION_VIRUS_CLEAN = 5,
        ACTION_TAG_SUBJECT = 7,
        ACTION_STAMP = 8,
        ACTION_BCC = 9,
        ACTION_NOTIFY = 10,
        ACTION_HANDOFF = 11,
        ACTION_POSTPONE = 12,
        ACTION_LUREWATCHER = 16,
    };

    KolmAction() {}
    KolmAction(const KolmAction&) = default;
    KolmAction& operator=(const KolmAction&) = default;

    virtual ~KolmAction();
    virtual bool construct(const char* text, unsigned length) = 0;
    virtual std::string serialize() = 0;
    virtual ActionType getType() const = 0;
    virtual bool requiresOriginalMsg() = 0;
    virtual void fillInTokenMap(KOLM::TokenMap<ScanToken>& tokens, const NamedObjMgrForScanner& namedObjects);
    virtual bool takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                            KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                            const NamedObjMgrForScanner& namedObjects) = 0;
    virtual bool hasNamedObjects();
    virtual bool getNamedObjectIds(const char* text, int length, std::vector<unsigned>& ids);
    virtual bool getNamedObjectIds(const std::string& text, std::vector<unsigned>& ids);

    // Turns a host action-list token (type numbers or names separated by "," or ";")
    // into display text.
    static bool CreateActionTokenString(const char* token, std::string& out);
    // Display name of an action type for log lines; "Unknown" for any other value.
    static const char* getActionName(ActionType type);

    // Ours: the base word, for tests of copy semantics.
    unsigned baseWord() const { return _baseWord; }
    void setBaseWord(unsigned word) { _baseWord = word; }

private:
    unsigned _baseWord = 0;  // owned by the policy library
};
