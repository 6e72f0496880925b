#include "KolmActionN.h"

#include <cstdint>
#include <string>

#include "ActionUtils.h"
#include "BoundedNumber.h"
#include "NamedObjMgrForScanner.h"
#include "SettingLogText.h"

KolmActionN::~KolmActionN() = default;

bool KolmActionN::init(KOLM::GlobalSetting&, KOLM::LogMsg&) { return false; }

// The id list is written as the count and the ids, each behind a "-": "2-5-12". An empty
// list is written "0-0", which construct rejects: an action of this family must name at least
// one object.
bool KolmActionN::construct(const char* text, unsigned length) {
    if (getNamedObjectIds(text, static_cast<int>(length), _ids)) return true;
    ActionUtils::L1("Failed to construct Action %s with setting: '%.32s' (max 32 chars)", getActionName(getType()),
                    settingLogText(text, length).c_str());
    return false;
}

std::string KolmActionN::serialize() {
    if (_ids.empty()) return "0-0";
    std::string out = std::to_string(_ids.size());
    for (unsigned id : _ids) {
        out.push_back('-');
        out += std::to_string(id);
    }
    return out;
}

// Appends the ids to `ids`; ids read before a failure stay there. Any single character
// separates two numbers, and numbers behind the last expected id are ignored. Reading never
// goes past text + length.
bool KolmActionN::getNamedObjectIds(const char* text, int length, std::vector<unsigned>& ids) {
    if (text == nullptr || length <= 0) return false;
    const char* const end = text + length;
    const char* pos = text;

    kolm::DecimalRead count = kolm::readDecimal(pos, end);
    if (count.value == 0) return false;  // "0-0", and any text that does not begin with a number
    std::uint32_t expected = count.value;
    const char* stop = count.stop;
    while (stop < end && expected > 0) {
        pos = stop + 1;
        if (pos >= end) break;  // a separator with nothing behind it
        kolm::DecimalRead id = kolm::readDecimal(pos, end);
        if (!id.digits) break;
        ids.push_back(id.value);
        --expected;
        stop = id.stop;
    }
    return expected == 0;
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
