// Moving a store between back ends (or files): every record with its id, so that the id lists
// in the action settings of every gateway still name the same records afterwards.
#include <cstdint>
#include <string>
#include <vector>

#include "NamedObjectTable.h"
#include "RdbmsInterface.h"

namespace KOLM {

namespace {

// Every column is kept as the stored 64-bit value, so kinds and flags pass through unchecked and
// unchanged.
struct Row {
    std::int64_t id, storeKey, kind, changed, reserved;
    std::string name, content;
};

// Appends to rows without clearing it; a false leaves the rows read so far in place.
bool readAll(RdbmsInterface& db, std::vector<Row>& rows) {
    RdbmsInterface::Statement stmt;
    if (!db.prepare("SELECT id, store_key, kind, name, content, changed, reserved_flag FROM named_object ORDER BY id",
                    stmt))
        return false;
    for (;;) {
        auto s = stmt.step();
        if (s == RdbmsInterface::Statement::Done) return true;
        if (s == RdbmsInterface::Statement::Failed) return false;
        rows.push_back({stmt.columnInt(0), stmt.columnInt(1), stmt.columnInt(2), stmt.columnInt(5),
                        stmt.columnInt(6), stmt.columnBytes(3), stmt.columnBytes(4)});
    }
}

}  // namespace

bool copyNamedObjects(RdbmsInterface& from, RdbmsInterface& to, std::size_t& copied, std::string& error) {
    copied = 0;
    // Each failure returns false, with the failing side's last error put in error as "source: ..."
    // or "target: ...".
    auto failed = [&](RdbmsInterface& db, const char* side) {
        error = std::string(side) + ": " + db.lastError();
        return false;
    };
    if (!from.isOpen()) return failed(from, "source");
    if (!to.isOpen()) return failed(to, "target");

    std::vector<Row> rows;
    std::int64_t highWater = 0;
    // The whole source is read before the target transaction opens, so only the target is held for
    // writing.
    if (!readAll(from, rows) || !from.idHighWater(highWater)) return failed(from, "source");

    RdbmsInterface::WriteTransaction tx(to);
    if (!tx.started()) return failed(to, "target");
    RdbmsInterface::Statement count;
    // The emptiness check runs inside the target's transaction, before any insert.
    if (!to.prepare("SELECT count(*) FROM named_object", count) || count.step() != RdbmsInterface::Statement::Row)
        return failed(to, "target");
    if (count.columnInt(0) != 0) {
        error = "target: the store already holds " + std::to_string(count.columnInt(0)) +
                " records; copy only into an empty store";
        return false;
    }
    // The count statement is released before the inserts run on the same connection.
    count = RdbmsInterface::Statement();
    for (const Row& r : rows) {
        RdbmsInterface::Statement stmt;
        if (!to.prepare("INSERT INTO named_object (id, store_key, kind, name, content, changed, reserved_flag)"
                        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        stmt) ||
            !stmt.bindInt(1, r.id) || !stmt.bindInt(2, r.storeKey) || !stmt.bindInt(3, r.kind) ||
            !stmt.bindBytes(4, r.name) || !stmt.bindBytes(5, r.content) || !stmt.bindInt(6, r.changed) ||
            !stmt.bindInt(7, r.reserved) || stmt.step() != RdbmsInterface::Statement::Done)
            return failed(to, "target");
        // highWater ends as the larger of the source's counter and its largest id, e.g. counter 40
        // with ids up to 52 gives 52.
        if (r.id > highWater) highWater = r.id;
    }
    if (!to.raiseIdHighWater(highWater)) return failed(to, "target");
    // The change counter is counted up once for the whole copy, not once per record.
    if (!to.execute("INSERT INTO store_meta (key, value) VALUES ('change_count', 1)"
                    " ON CONFLICT (key) DO UPDATE SET value = store_meta.value + 1"))
        return failed(to, "target");
    if (!tx.commit()) return failed(to, "target");
    // copied is set only after the commit; on failure it stays 0.
    copied = rows.size();
    return true;
}

}  // namespace KOLM
