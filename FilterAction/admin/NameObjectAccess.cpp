/*
 * Gives admin access to named-object records of one kind, _kind, in the store. Each call opens its
 * own KOLM::RdbmsInterface for its store work and turns the store's boolean result into a
 * KolmErrC. add and update share one argument check, which refuses missing texts and reserved
 * names before the store is asked. bind and getBindings act on the id list an action holds rather
 * than on the records themselves.
 */
#include "NameObjectAccess.h"

#include <cstring>

#include "KolmActionN.h"
#include "KolmNamedObj.h"
#include "RdbmsInterface.h"

namespace {

// Names with this prefix are kept for the gateway's own records.
const char kReservedPrefix[] = "OPP:";

bool missing(const char* text) { return text == nullptr || text[0] == '\0'; }

// Only the prefix's four characters are compared, its terminator excluded. "OPP:" and "OPP:x" are
// reserved; "OPP" and "opp:x" are not.
bool reserved(const char* name) { return std::strncmp(name, kReservedPrefix, sizeof kReservedPrefix - 1) == 0; }

// The argument checks shared by add and update; KOLM_OK when the store may be asked.
KolmErrC checkRecordArguments(const char* name, const char* content) {
    if (missing(name) || missing(content)) return KOLM_ERR_MISSING_ARGUMENT;
    if (reserved(name)) return KOLM_ERR_RESERVED_NAME;
    return KOLM_OK;
}

}  // namespace

KolmErrC NameObjectAccess::getList(unsigned storeKey, std::vector<NameObjectSummary>& rows) {
    rows.clear();
    std::vector<SummaryNamedObject> summaries;
    bool ok;
    {
        // The inner scope ends the database object before the rows are copied out.
        KOLM::RdbmsInterface db;
        ok = KolmNamedObj::getIds(db, storeKey, _kind, summaries);
    }
    // On failure rows stays empty, because it was cleared first.
    if (!ok) return KOLM_ERR_STORE_LIST;
    rows.reserve(summaries.size());
    for (const SummaryNamedObject& s : summaries) {
        NameObjectSummary row;
        row.id = s.id;
        row.name = s.name;
        row.storeFlag1 = s.flag1;
        row.storeFlag2 = s.flag2;
        rows.push_back(row);
    }
    return KOLM_OK;
}

KolmErrC NameObjectAccess::add(unsigned storeKey, const char* name, const char* content, unsigned& id) {
    KolmErrC checked = checkRecordArguments(name, content);
    if (checked != KOLM_OK) return checked;
    KOLM::RdbmsInterface db;
    return KolmNamedObj::add(db, storeKey, name, content, _kind, id) ? KOLM_OK : KOLM_ERR_STORE_ADD;
}

KolmErrC NameObjectAccess::update(unsigned storeKey, unsigned id, const char* name, const char* content) {
    KolmErrC checked = checkRecordArguments(name, content);
    if (checked != KOLM_OK) return checked;
    KOLM::RdbmsInterface db;
    // The store takes the record id first and the store key second.
    return KolmNamedObj::modify(db, id, storeKey, name, content, _kind) ? KOLM_OK : KOLM_ERR_STORE_MODIFY;
}

KolmErrC NameObjectAccess::get(unsigned id, std::string& name, std::string& content) {
    KOLM::RdbmsInterface db;
    return KolmNamedObj::getContentBlob(db, id, name, content) ? KOLM_OK : KOLM_ERR_STORE_READ;
}

KolmErrC NameObjectAccess::remove(unsigned storeKey, unsigned id) {
    KOLM::RdbmsInterface db;
    // The store's own code is returned as it is, unlike the other calls, which map false to one
    // fixed error.
    return KolmNamedObj::remove(db, storeKey, id);
}

KolmErrC NameObjectAccess::bind(const KolmActionN& action, const std::vector<unsigned>& ids) {
    if (ids.empty()) return KOLM_ERR_MISSING_ARGUMENT;
    // Every id the action holds now must still be readable before its list is replaced.
    for (unsigned held : action.namedObjectIds()) {
        std::string name;
        std::string content;
        // A fresh database object is used for each held id. The first unreadable id fails the call
        // and leaves the list untouched; an action holding no ids passes straight through.
        KOLM::RdbmsInterface db;
        if (!KolmNamedObj::getContentBlob(db, held, name, content)) return KOLM_ERR_STORE_READ;
    }
    // Only the ids held before are read from the store; the new ones go in unchecked.
    action.setNamedObjectIds(ids);
    return KOLM_OK;
}

KolmErrC NameObjectAccess::getBindings(const KolmActionN& action, std::vector<unsigned>& ids) {
    // An action with no bound ids reports a missing argument and leaves ids as the caller passed
    // it.
    if (action.namedObjectIds().empty()) return KOLM_ERR_MISSING_ARGUMENT;
    ids = action.namedObjectIds();
    return KOLM_OK;
}
