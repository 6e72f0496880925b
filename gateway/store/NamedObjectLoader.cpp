/*
 * Reads every record of a store into a scanner's named-object manager. makeNamedObject maps a
 * stored kind to a default record object. loadNamedObjects opens the store, reads its change
 * counter, and then walks the rows, building each record through its kind and sorting it into the
 * loaded or the left-out list. Records reach `out` only after the whole walk succeeded; the
 * left-out ones are then logged and handed to the caller.
 */
#include "NamedObjectLoader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "NamedObjectTable.h"
#include "RdbmsInterface.h"
#include "StoreLocation.h"
#include "uiArchiveArea.h"
#include "uiNotifyArea.h"
#include "uiQuarantineArea.h"
#include "uiStampArea.h"

namespace gw {

std::unique_ptr<KolmNamedObj> makeNamedObject(unsigned kind) {
    switch (kind) {
        case NAOBJ_NOTIFY: return std::make_unique<uiNotifyArea>();
        case NAOBJ_STAMP: return std::make_unique<uiStampArea>();
        case NAOBJ_QUARANTINE: return std::make_unique<uiQuarantineArea>();
        case NAOBJ_ARCHIVE: return std::make_unique<uiArchiveArea>();
    }
    // Any kind outside the four listed yields null, which the loader reports as an unknown kind.
    return nullptr;
}

bool loadNamedObjects(const std::string& storePath, NamedObjMgrForScanner& out, std::string& error,
                      KOLM::LogMsg* log, std::vector<SkippedNamedObject>* skipped, std::int64_t* changeCount) {
    // Zeroed first, so a missing file or a failure leaves the caller a count of 0.
    if (changeCount != nullptr) *changeCount = 0;
    struct stat st;
    // Server stores skip the stat. A missing file returns true with no records and `out`
    // untouched.
    if (!KOLM::isServerStore(storePath) && ::stat(storePath.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;  // no store yet: nothing has been configured
        error = storePath + ": " + std::strerror(errno);
        return false;
    }

    std::vector<std::pair<unsigned, std::unique_ptr<KolmNamedObj>>> loaded;
    std::vector<SkippedNamedObject> left;
    KOLM::RdbmsInterface db(storePath);
    const std::string shown = KOLM::displayStore(storePath);
    if (!db.isOpen()) {
        error = shown + ": " + db.lastError();
        return false;
    }
    std::int64_t count = 0;
    // The counter is read before the rows, so a change committed during the walk moves the store's
    // counter past the kept value and the next check reloads.
    if (!KOLM::readChangeCount(db, count)) {
        error = shown + ": " + db.lastError();
        return false;
    }
    bool read = KOLM::forEachNamedObject(db, [&](const KOLM::StoredNamedObject& row) {
        std::unique_ptr<KolmNamedObj> record = makeNamedObject(row.kind);
        const char* why = nullptr;
        if (!record)
            why = "unknown kind";
        else if (!record->construct(row.content.c_str(), static_cast<unsigned>(row.content.size())))
            why = "content text does not load";
        if (why == nullptr) {
            loaded.emplace_back(row.id, std::move(record));
            return;
        }
        // The left-out record keeps its id, its stored kind and the reason, and the walk goes on.
        left.push_back({row.id, row.kind, why});
    });
    // A failed walk throws away whatever was built, so `out` is not touched.
    if (!read) {
        error = shown + ": " + db.lastError();
        return false;
    }
    // Set only after a complete walk; on any failure above it stays 0.
    if (changeCount != nullptr) *changeCount = count;

    // Only a complete reading reaches the manager.
    for (auto& entry : loaded) out.add(entry.first, std::move(entry.second));
    for (const SkippedNamedObject& s : left) {
        if (log != nullptr && log->level >= 1)
            log->log(1, "Named object %u of kind %u (%s) left out: %s", s.id, s.kind,
                     KOLM::namedObjectKindName(s.kind), s.reason.c_str());
    }
    // Appended, so entries already in the caller's list stay.
    if (skipped != nullptr) skipped->insert(skipped->end(), left.begin(), left.end());
    return true;
}

}  // namespace gw
