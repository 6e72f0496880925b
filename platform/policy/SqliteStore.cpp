// The named-object store in an SQLite file: the embedded default. The connection waits for a
// busy store instead of failing, so an administrator's write and a running scanner can share the
// file; write-ahead logging lets readers go on while a writer works.
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "RdbmsInterface.h"
#include "StoreBackend.h"

namespace KOLM {
namespace store {

namespace {

// The store's tables. Ids are never reused (AUTOINCREMENT): an action that still refers to a
// removed record must not silently reach a newer one. Names and contents are blobs so that
// every byte comes back as it was written. A name is unique within its store key and kind.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS store_meta ("
    " key TEXT PRIMARY KEY NOT NULL,"
    " value INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS named_object ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " store_key INTEGER NOT NULL,"
    " kind INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " content BLOB NOT NULL,"
    " changed INTEGER NOT NULL DEFAULT 0,"
    " reserved_flag INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE (store_key, kind, name))",
    "CREATE INDEX IF NOT EXISTS named_object_by_kind ON named_object (store_key, kind, id)",
    "INSERT OR IGNORE INTO store_meta (key, value) VALUES ('schema_version', 1)",
};

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

class SqliteStatement : public BackendStatement {
public:
    // `message` is the connection's failure text, which outlives the statement.
    SqliteStatement(sqlite3_stmt* stmt, std::string* message) : _stmt(stmt), _message(message) {}

    bool bindInt(int index, std::int64_t value) override {
        return sqlite3_bind_int64(_stmt.get(), index, value) == SQLITE_OK || note();
    }

    bool bindBytes(int index, const char* data, std::size_t length) override {
        // A zero-length blob must still be a blob, not NULL: bind_zeroblob gives exactly that.
        int rc = (length == 0 || data == nullptr)
                     ? sqlite3_bind_zeroblob(_stmt.get(), index, 0)
                     : sqlite3_bind_blob64(_stmt.get(), index, data, static_cast<sqlite3_uint64>(length),
                                           SQLITE_TRANSIENT);
        return rc == SQLITE_OK || note();
    }

    StepResult step() override {
        int rc = sqlite3_step(_stmt.get());
        if (rc == SQLITE_ROW) return StepResult::Row;
        if (rc == SQLITE_DONE) return StepResult::Done;
        note();
        return StepResult::Failed;
    }

    std::int64_t columnInt(int column) const override { return sqlite3_column_int64(_stmt.get(), column); }

    std::string columnBytes(int column) const override {
        const void* data = sqlite3_column_blob(_stmt.get(), column);
        int length = sqlite3_column_bytes(_stmt.get(), column);
        if (data == nullptr || length <= 0) return std::string();
        return std::string(static_cast<const char*>(data), static_cast<std::size_t>(length));
    }

private:
    bool note() {
        *_message = sqlite3_errmsg(sqlite3_db_handle(_stmt.get()));
        return false;
    }

    std::unique_ptr<sqlite3_stmt, Finalize> _stmt;
    std::string* _message;
};

class SqliteConnection : public BackendConnection {
public:
    explicit SqliteConnection(std::string path) : _path(std::move(path)) {}

    bool open() override {
        if (_path.empty()) {
            _message = "no store path";
            return false;
        }
        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        _db.reset(raw);  // owned even when the open failed: the handle carries the message
        if (rc != SQLITE_OK) {
            _message = std::string("opening the store: ") + (raw ? sqlite3_errmsg(raw) : "out of memory");
            return false;
        }
        sqlite3_extended_result_codes(_db.get(), 1);
        sqlite3_busy_timeout(_db.get(), RdbmsInterface::kBusyTimeoutMs);

        // Making a new store switches its journal mode, which SQLite refuses at once (without the
        // busy handler) while another process is making or reading the same new file: try again
        // until the busy timeout has passed.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RdbmsInterface::kBusyTimeoutMs);
        while (!makeSchema()) {
            int code = sqlite3_errcode(_db.get()) & 0xff;
            if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool readSchemaVersion(int& version, bool& missing) override {
        missing = true;
        version = 0;
        auto table = prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'store_meta'");
        if (!table) return noteDb("preparing a statement");
        if (table->step() != StepResult::Row) return noteDb("reading the schema");
        if (table->columnInt(0) == 0) return true;
        auto row = prepare("SELECT value FROM store_meta WHERE key = 'schema_version'");
        if (!row) return noteDb("preparing a statement");
        StepResult s = row->step();
        if (s == StepResult::Failed) return noteDb("reading the schema version");
        if (s == StepResult::Row) {
            missing = false;
            version = static_cast<int>(row->columnInt(0));
        }
        return true;
    }

    std::unique_ptr<BackendStatement> prepare(const char* sql) override {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(_db.get(), sql, -1, &raw, nullptr);
        if (rc != SQLITE_OK || raw == nullptr) {
            sqlite3_finalize(raw);
            _message = sqlite3_errmsg(_db.get());
            return nullptr;
        }
        return std::make_unique<SqliteStatement>(raw, &_message);
    }

    // IMMEDIATE takes the write lock now, so the busy timeout applies; a deferred transaction
    // that upgrades later can fail at once when another connection writes.
    bool beginWrite() override { return run("BEGIN IMMEDIATE"); }
    bool commit() override { return run("COMMIT"); }
    void rollback() override {
        std::string keep = _message;
        run("ROLLBACK");
        _message = keep;
    }

    int changedRows() const override { return sqlite3_changes(_db.get()); }

    bool idHighWater(std::int64_t& out) override {
        out = 0;
        auto stmt = prepare("SELECT seq FROM sqlite_sequence WHERE name = 'named_object'");
        if (!stmt) return false;
        StepResult s = stmt->step();
        if (s == StepResult::Failed) return false;
        if (s == StepResult::Row) out = stmt->columnInt(0);
        return true;
    }

    bool raiseIdHighWater(std::int64_t atLeast) override {
        std::int64_t now = 0;
        if (!idHighWater(now)) return false;
        if (now >= atLeast) return true;
        const char* sql = now == 0 && !hasSequenceRow()
                              ? "INSERT INTO sqlite_sequence (name, seq) VALUES ('named_object', ?1)"
                              : "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'named_object'";
        auto stmt = prepare(sql);
        return stmt && stmt->bindInt(1, atLeast) && stmt->step() == StepResult::Done;
    }

    std::string message() const override { return _message; }

private:
    bool hasSequenceRow() {
        auto stmt = prepare("SELECT count(*) FROM sqlite_sequence WHERE name = 'named_object'");
        return stmt && stmt->step() == StepResult::Row && stmt->columnInt(0) > 0;
    }

    // Always false, so that a failing read of the schema can return it.
    bool noteDb(const char* what) {
        _message = std::string(what) + ": " + (_db ? sqlite3_errmsg(_db.get()) : "no connection");
        return false;
    }

    bool run(const char* sql) {
        auto stmt = prepare(sql);
        if (!stmt) return false;
        return stmt->step() == StepResult::Done;
    }

    bool makeSchema() {
        int version = 0;
        bool missing = true;
        // This first read also tells a file that is not a store apart.
        if (!readSchemaVersion(version, missing)) return false;
        if (!missing) return true;
        // The mode is kept in the file, so it is set once, when the store is made.
        auto wal = prepare("PRAGMA journal_mode = WAL");
        if (!wal) return false;
        if (wal->step() != StepResult::Row) return false;
        if (wal->columnBytes(0) != "wal") {
            _message = "the store cannot use write-ahead logging (journal mode " + wal->columnBytes(0) + ")";
            return false;
        }
        wal.reset();
        if (!beginWrite()) return false;
        for (const char* sql : kSchema) {
            if (!run(sql)) {
                rollback();
                return false;
            }
        }
        if (!commit()) {
            rollback();
            return false;
        }
        return true;
    }

    std::string _path;
    std::string _message;
    std::unique_ptr<sqlite3, CloseDb> _db;
};

}  // namespace

std::unique_ptr<BackendConnection> makeSqliteBackend(const std::string& path) {
    return std::make_unique<SqliteConnection>(path);
}

}  // namespace store
}  // namespace KOLM
