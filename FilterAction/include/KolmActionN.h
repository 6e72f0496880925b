#pragma once
#include <vector>

#include "GlobalSetting.h"
#include "KolmAction.h"
#include "LogMsg.h"

class KolmNamedObj;

// Base of the actions that refer to named objects: its one setting is the id list.
class KolmActionN : public KolmAction {
public:
    KolmActionN(ActionType type, bool requiresOriginal) : _type(type), _requiresOriginal(requiresOriginal) {}
    KolmActionN(const KolmActionN&) = default;
    KolmActionN& operator=(const KolmActionN&) = default;
    ~KolmActionN() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return _type; }
    bool requiresOriginalMsg() override { return _requiresOriginal; }
    bool takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                    KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                    const NamedObjMgrForScanner& namedObjects) override;
    bool hasNamedObjects() override { return true; }
    using KolmAction::getNamedObjectIds;
    bool getNamedObjectIds(const char* text, int length, std::vector<unsigned>& ids) override;

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);

    // Ours: the id list, for the host's bookkeeping and the admin side.
    const std::vector<unsigned>& namedObjectIds() const { return _ids; }
    void setNamedObjectIds(const std::vector<unsigned>& ids) const { _ids = ids; }

protected:
    // Resolves the first id (or the given one) to a record of the needed type, with the two
    // L1 lines; null when the action cannot go on.
    const KolmNamedObj* resolveNamedObject(unsigned id, NaObjType needed,
                                           const NamedObjMgrForScanner& namedObjects) const;

private:
    // Mutable: the admin side binds ids through a constant reference (NameObjectAccess::bind).
    mutable std::vector<unsigned> _ids;
    ActionType _type;
    bool _requiresOriginal;
};
