#include "KolmActionN.h"

#include "ActionUtils.h"
#include "NamedObjMgrForScanner.h"

KolmActionN::~KolmActionN() = default;

bool KolmActionN::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return false; }

// Setting string and id parser: filled in with the setting-string work.
bool KolmActionN::construct(const char* text, unsigned length) {
    (void)text;
    (void)length;
    return false;
}

std::string KolmActionN::serialize() { return std::string(); }

bool KolmActionN::getNamedObjectIds(const char* text, int length, std::vector<unsigned>& ids) {
    (void)text;
    (void)length;
    (void)ids;
    return false;
}

bool KolmActionN::takeAction(OvMsgMailMessage*, const OvMsgMailMessage*, bool&, KOLM::TokenMap<ScanToken>&,
                             OvGwAdapter&, const NamedObjMgrForScanner&) {
    return false;
}

const KolmNamedObj* KolmActionN::resolveNamedObject(unsigned id, NaObjType needed,
                                                    const NamedObjMgrForScanner& namedObjects) const {
    const KolmNamedObj* record = namedObjects.find(id);
    if (record == nullptr) {
        ActionUtils::L1("Invalid name object type reference. id=%u", id);
        return nullptr;
    }
    if (record->getType() != needed) {
        ActionUtils::L1("Incorrect name object type reference. type=%u", static_cast<unsigned>(record->getType()));
        return nullptr;
    }
    return record;
}
