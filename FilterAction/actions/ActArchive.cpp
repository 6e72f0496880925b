// The archive action has the host keep a copy of the message in the archive area and lets
// delivery go on: it never touches msgConsumed, so a failed archive leaves the message where the
// rest of the rule puts it.
#include "ActArchive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "uiArchiveArea.h"

namespace {
const ScanToken kTokenArchiveAreaId = 55;
const ScanToken kTokenArchiveArea = 56;
const ScanToken kTokenArchiveAging = 57;
// The host's buffer for the area name; the name is cut to fit with its terminating zero.
const size_t kAreaNameBuffer = 256;
}  // namespace

ActArchive::~ActArchive() = default;

bool ActArchive::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                            KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                            const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)original;
        (void)msgConsumed;
        const std::vector<unsigned>& ids = namedObjectIds();
        if (ids.empty()) return false;
        const KolmNamedObj* record = resolveNamedObject(ids.front(), NAOBJ_ARCHIVE, namedObjects);
        if (record == nullptr) return false;
        const auto* area = dynamic_cast<const uiArchiveArea*>(record);
        if (area == nullptr) {  // a record that calls itself an archive area but is none
            ActionUtils::L1("Incorrect name object type reference. type=%u", static_cast<unsigned>(record->getType()));
            return false;
        }

        char number[16] = {0};
        if (area->agingOn) std::snprintf(number, sizeof number, "%u", area->agingDays);
        tokens.AddReplaceToken(kTokenArchiveAging, number);
        std::snprintf(number, sizeof number, "%u", ids.front());
        tokens.AddReplaceToken(kTokenArchiveAreaId, number);
        tokens.AddReplaceToken(kTokenArchiveArea, area->name.c_str());

        char name[kAreaNameBuffer] = {0};
        std::memcpy(name, area->name.data(), std::min(area->name.size(), kAreaNameBuffer - 1));

        unsigned error = 0;
        if (adapter.archiveMessage(&error, msg, "", directory().c_str(), name) != 0) {
            ActionUtils::L1("Failed to archive the message. err=0x%08X(%ud), path='%s'", error, error,
                            directory().c_str());
            return false;
        }
        return true;
    });
}
