// The store operations of KolmNamedObj over either back end of the store (see
// docs/named-object-store.md). Every statement here is one that SQLite and PostgreSQL both take.
// Every write also counts up the store's change counter in the same transaction, so that a
// running scanner sees that its named objects are out of date.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "KolmNamedObj.h"
#include "NamedObjectTable.h"
#include "RdbmsInterface.h"

namespace {

// Accepts every value from NAOBJ_NOTIFY through NAOBJ_ARCHIVE inclusive; add and modify reject
// anything outside that range before any statement runs.
bool validKind(unsigned kind) { return kind >= NAOBJ_NOTIFY && kind <= NAOBJ_ARCHIVE; }

// A null pointer and an empty text both count as missing, so name and content must each have at
// least one character.
bool nonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

std::string idText(unsigned id) { return std::to_string(id); }

std::string noRecord(unsigned id) { return "no record with id " + idText(id); }

// Builds the reason text, e.g. "the name is taken by notify record 12" for a clash with notify
// record 12.
std::string nameTaken(unsigned kind, std::int64_t clashId) {
    return std::string("the name is taken by ") + KOLM::namedObjectKindName(kind) + " record " +
           std::to_string(clashId);
}

// Store keys and ids are 32-bit unsigned everywhere outside the store.
bool fitsId(std::int64_t value) { return value >= 0 && value <= static_cast<std::int64_t>(UINT_MAX); }

// The id of another record of this store key and kind with this name, or 0.
bool findNameClash(KOLM::RdbmsInterface& db, unsigned storeKey, unsigned kind, const char* name, unsigned selfId,
                   std::int64_t& clashId) {
    clashId = 0;
    KOLM::RdbmsInterface::Statement stmt;
    // The ?4 filter skips the record itself, so modify may keep its own name; add passes 0, an id
    // add never hands out.
    if (!db.prepare("SELECT id FROM named_object WHERE store_key = ?1 AND kind = ?2 AND name = ?3 AND id <> ?4",
                    stmt))
        return false;
    if (!stmt.bindInt(1, storeKey) || !stmt.bindInt(2, kind) || !stmt.bindBytes(3, name, std::strlen(name)) ||
        !stmt.bindInt(4, selfId))
        return false;
    auto s = stmt.step();
    if (s == KOLM::RdbmsInterface::Statement::Failed) return false;
    // Only the first matching row is read; no row leaves clashId at 0, which callers take as no
    // clash.
    if (s == KOLM::RdbmsInterface::Statement::Row) clashId = stmt.columnInt(0);
    return true;
}

// Counts one change of the store; part of the caller's write transaction.
bool countChange(KOLM::RdbmsInterface& db) {
    // Upsert: the first write to a store creates the counter at 1 and each later write adds 1,
    // e.g. 1, then 2, then 3.
    return db.execute("INSERT INTO store_meta (key, value) VALUES ('change_count', 1)"
                      " ON CONFLICT (key) DO UPDATE SET value = store_meta.value + 1");
}

}  // namespace

namespace KOLM {

bool readChangeCount(RdbmsInterface& db, std::int64_t& count) {
    count = 0;
    RdbmsInterface::Statement stmt;
    if (!db.prepare("SELECT value FROM store_meta WHERE key = 'change_count'", stmt)) return false;
    auto s = stmt.step();
    if (s == RdbmsInterface::Statement::Failed) return false;
    if (s == RdbmsInterface::Statement::Row) count = stmt.columnInt(0);
    return true;
}

const char* namedObjectKindName(unsigned kind) {
    switch (kind) {
        case NAOBJ_NOTIFY: return "notify";
        case NAOBJ_STAMP: return "stamp";
        case NAOBJ_QUARANTINE: return "quarantine";
        case NAOBJ_ARCHIVE: return "archive";
    }
    return "unknown";
}

// kind and storeKey are written only when the row is Found; on Missing or Failed they keep the
// caller's values.
Lookup getNamedObjectKind(RdbmsInterface& db, unsigned id, unsigned& kind, unsigned& storeKey) {
    RdbmsInterface::Statement stmt;
    if (!db.prepare("SELECT kind, store_key FROM named_object WHERE id = ?1", stmt)) return Lookup::Failed;
    if (!stmt.bindInt(1, id)) return Lookup::Failed;
    auto s = stmt.step();
    if (s == RdbmsInterface::Statement::Failed) return Lookup::Failed;
    if (s == RdbmsInterface::Statement::Done) return Lookup::Missing;
    kind = static_cast<unsigned>(stmt.columnInt(0));
    storeKey = static_cast<unsigned>(stmt.columnInt(1));
    return Lookup::Found;
}

bool forEachNamedObject(RdbmsInterface& db, const std::function<void(const StoredNamedObject&)>& visit) {
    RdbmsInterface::Statement stmt;
    // One statement is one read transaction: a writer working meanwhile is either wholly
    // seen or not at all.
    if (!db.prepare("SELECT id, store_key, kind, name, content FROM named_object ORDER BY id", stmt)) return false;
    // Rows are handed to visit as they are stepped, not buffered, so a false after some rows means
    // visit has already seen part of the store.
    for (;;) {
        auto s = stmt.step();
        if (s == RdbmsInterface::Statement::Done) return true;
        if (s == RdbmsInterface::Statement::Failed) return false;
        StoredNamedObject row;
        row.id = static_cast<unsigned>(stmt.columnInt(0));
        row.storeKey = static_cast<unsigned>(stmt.columnInt(1));
        row.kind = static_cast<unsigned>(stmt.columnInt(2));
        row.name = stmt.columnBytes(3);
        row.content = stmt.columnBytes(4);
        visit(row);
    }
}

}  // namespace KOLM

bool KolmNamedObj::getIds(KOLM::RdbmsInterface& db, unsigned storeKey, NaObjType kind,
                          std::vector<SummaryNamedObject>& rows) {
    // rows is emptied first and filled by swap only after the last step, so on failure the caller
    // gets an empty list, never a partial one.
    rows.clear();
    KOLM::RdbmsInterface::Statement stmt;
    if (!db.prepare("SELECT id, changed, reserved_flag, name FROM named_object"
                    " WHERE store_key = ?1 AND kind = ?2 ORDER BY id",
                    stmt))
        return false;
    if (!stmt.bindInt(1, storeKey) || !stmt.bindInt(2, kind)) return false;
    std::vector<SummaryNamedObject> read;
    for (;;) {
        auto s = stmt.step();
        if (s == KOLM::RdbmsInterface::Statement::Done) break;
        if (s == KOLM::RdbmsInterface::Statement::Failed) return false;
        SummaryNamedObject row;
        row.id = static_cast<unsigned>(stmt.columnInt(0));
        // flag1 mirrors the changed column and flag2 mirrors reserved_flag; any non-zero stored
        // value reads as true.
        row.flag1 = stmt.columnInt(1) != 0;
        row.flag2 = stmt.columnInt(2) != 0;
        row.name = stmt.columnBytes(3);
        read.push_back(std::move(row));
    }
    rows.swap(read);
    return true;
}

bool KolmNamedObj::add(KOLM::RdbmsInterface& db, unsigned storeKey, const char* name, const char* content,
                       NaObjType kind, unsigned& id) {
    // A closed store fails without a note, unlike the argument check below.
    if (!db.isOpen()) return false;
    if (!nonEmpty(name) || !nonEmpty(content) || !validKind(kind)) {
        db.noteFailure("a name, a content text and a valid kind are required");
        return false;
    }

    // The clash check, the insert and the counter update share one write transaction; every return
    // before the commit leaves it uncommitted.
    KOLM::RdbmsInterface::WriteTransaction tx(db);
    if (!tx.started()) return false;
    std::int64_t clash = 0;
    if (!findNameClash(db, storeKey, kind, name, 0, clash)) return false;
    if (clash != 0) {
        db.noteFailure(nameTaken(kind, clash));
        return false;
    }

    KOLM::RdbmsInterface::Statement stmt;
    if (!db.prepare("INSERT INTO named_object (store_key, kind, name, content) VALUES (?1, ?2, ?3, ?4) RETURNING id",
                    stmt))
        return false;
    if (!stmt.bindInt(1, storeKey) || !stmt.bindInt(2, kind) || !stmt.bindBytes(3, name, std::strlen(name)) ||
        !stmt.bindBytes(4, content, std::strlen(content)))
        return false;
    // RETURNING yields exactly one row for the single inserted record; a second step that is not
    // Done counts as a failure.
    if (stmt.step() != KOLM::RdbmsInterface::Statement::Row) return false;
    std::int64_t newId = stmt.columnInt(0);
    if (stmt.step() != KOLM::RdbmsInterface::Statement::Done) return false;
    // The finished insert statement is replaced by an empty one before countChange runs its own
    // statement on db.
    stmt = KOLM::RdbmsInterface::Statement();
    // An id is handed out only if it fits 32-bit unsigned and is not 0, since 0 stands for "no
    // record" in findNameClash.
    if (!fitsId(newId) || newId == 0) {
        db.noteFailure("the store has run out of 32-bit ids");  // rolled back by tx
        return false;
    }
    if (!countChange(db) || !tx.commit()) return false;
    // id is written only after the commit succeeds; on any failure it keeps the caller's value.
    id = static_cast<unsigned>(newId);
    return true;
}

bool KolmNamedObj::modify(KOLM::RdbmsInterface& db, unsigned id, unsigned storeKey, const char* name,
                          const char* content, NaObjType kind) {
    if (!db.isOpen()) return false;
    if (!nonEmpty(name) || !nonEmpty(content) || !validKind(kind)) {
        db.noteFailure("a name, a content text and a valid kind are required");
        return false;
    }

    KOLM::RdbmsInterface::WriteTransaction tx(db);
    if (!tx.started()) return false;
    unsigned storedKind = 0;
    unsigned storedKey = 0;
    // A record is changed only within its own store key and kind: a stamp's content must
    // never land in a quarantine area.
    KOLM::Lookup found = KOLM::getNamedObjectKind(db, id, storedKind, storedKey);
    // Checks run in this order: existence, store key, kind, then name clash. The first one that
    // fails writes its reason through noteFailure.
    if (found == KOLM::Lookup::Failed) return false;
    if (found == KOLM::Lookup::Missing) {
        db.noteFailure(noRecord(id));
        return false;
    }
    if (storedKey != storeKey) {
        db.noteFailure("record " + idText(id) + " belongs to store key " + std::to_string(storedKey));
        return false;
    }
    if (storedKind != static_cast<unsigned>(kind)) {
        // E.g. record 7, stored as a stamp but modified as a quarantine, gives "record 7 is a
        // stamp record, not a quarantine record".
        db.noteFailure("record " + idText(id) + " is a " + KOLM::namedObjectKindName(storedKind) + " record, not a " +
                       KOLM::namedObjectKindName(kind) + " record");
        return false;
    }
    std::int64_t clash = 0;
    if (!findNameClash(db, storeKey, kind, name, id, clash)) return false;
    if (clash != 0) {
        db.noteFailure(nameTaken(kind, clash));
        return false;
    }

    KOLM::RdbmsInterface::Statement stmt;
    // Writing back what is stored already is not a change.
    if (!db.prepare("UPDATE named_object SET"
                    " changed = CASE WHEN changed <> 0 OR name <> ?1 OR content <> ?2 THEN 1 ELSE 0 END,"
                    " name = ?1, content = ?2 WHERE id = ?3",
                    stmt))
        return false;
    if (!stmt.bindBytes(1, name, std::strlen(name)) || !stmt.bindBytes(2, content, std::strlen(content)) ||
        !stmt.bindInt(3, id))
        return false;
    // The CASE keeps changed at 1 once it is set. With changed 0 and the same name and content it
    // stays 0, yet countChange below still counts up the change counter.
    if (stmt.step() != KOLM::RdbmsInterface::Statement::Done) return false;
    return countChange(db) && tx.commit();
}

// Reads outside any write transaction; name and content are set only when the row exists.
bool KolmNamedObj::getContentBlob(KOLM::RdbmsInterface& db, unsigned id, std::string& name, std::string& content) {
    KOLM::RdbmsInterface::Statement stmt;
    if (!db.prepare("SELECT name, content FROM named_object WHERE id = ?1", stmt)) return false;
    if (!stmt.bindInt(1, id)) return false;
    auto s = stmt.step();
    if (s == KOLM::RdbmsInterface::Statement::Failed) return false;
    if (s == KOLM::RdbmsInterface::Statement::Done) {
        db.noteFailure(noRecord(id));
        return false;
    }
    name = stmt.columnBytes(0);
    content = stmt.columnBytes(1);
    return true;
}

KolmErrC KolmNamedObj::remove(KOLM::RdbmsInterface& db, unsigned storeKey, unsigned id) {
    // Unlike add and modify, neither isOpen nor the kind is checked. The delete is limited to
    // storeKey, so an id stored under another key reports no record.
    KOLM::RdbmsInterface::WriteTransaction tx(db);
    if (!tx.started()) return KOLM_ERR_STORE_REMOVE;
    KOLM::RdbmsInterface::Statement stmt;
    if (!db.prepare("DELETE FROM named_object WHERE id = ?1 AND store_key = ?2", stmt)) return KOLM_ERR_STORE_REMOVE;
    if (!stmt.bindInt(1, id) || !stmt.bindInt(2, storeKey)) return KOLM_ERR_STORE_REMOVE;
    if (stmt.step() != KOLM::RdbmsInterface::Statement::Done) return KOLM_ERR_STORE_REMOVE;
    // Zero changed rows means the id does not exist under this store key; tx is left uncommitted
    // and nothing is counted.
    if (db.changedRows() == 0) {
        db.noteFailure(noRecord(id) + " under store key " + std::to_string(storeKey));
        return KOLM_ERR_STORE_NO_RECORD;
    }
    // Released before countChange, as in add.
    stmt = KOLM::RdbmsInterface::Statement();
    if (!countChange(db) || !tx.commit()) return KOLM_ERR_STORE_REMOVE;
    return KOLM_OK;
}
