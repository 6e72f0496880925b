#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KolmNamedObj.h"
#include "LogMsg.h"
#include "NamedObjMgrForScanner.h"

namespace gw {

// A record of the store that was left out of the scanner's named objects.
struct SkippedNamedObject {
    unsigned id = 0;
    unsigned kind = 0;  // as stored
    std::string reason;
};

// A default record object of that kind (uiNotifyArea, uiStampArea, uiQuarantineArea,
// uiArchiveArea), or null for any other value.
std::unique_ptr<KolmNamedObj> makeNamedObject(unsigned kind);

// Loads every record of the store into `out`, each through the record class of its kind. A
// record whose content text does not load is left out: it is logged at level 1 with its id and
// kind (when `log` is given) and listed in `skipped` (when given); the others load.
// A store file that does not exist yields no records and is not created (a PostgreSQL store
// is always opened). `changeCount` (when given) gets the store's change counter as read before
// the records, so that a change made during the load is seen by the next check.
// False, with `out` untouched and the reason in `error`, when the store cannot be read.
bool loadNamedObjects(const std::string& storePath, NamedObjMgrForScanner& out, std::string& error,
                      KOLM::LogMsg* log = nullptr, std::vector<SkippedNamedObject>* skipped = nullptr,
                      std::int64_t* changeCount = nullptr);

}  // namespace gw
