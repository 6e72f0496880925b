#include "RdbmsInterface.h"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>

namespace KOLM {

namespace {

std::mutex& pathMutex() {
    static std::mutex m;
    return m;
}

std::string& defaultPath() {
    static std::string path = "var/filteraction.db";
    return path;
}

thread_local std::string t_lastFailure;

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

}  // namespace

// ---- Statement -------------------------------------------------------------------------

void RdbmsInterface::Statement::Finalize::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

bool RdbmsInterface::Statement::bindInt(int index, std::int64_t value) {
    if (!_stmt) return false;
    if (sqlite3_bind_int64(_stmt.get(), index, value) == SQLITE_OK) return true;
    if (_owner) _owner->failFromDb("binding a number");
    return false;
}

bool RdbmsInterface::Statement::bindBytes(int index, const char* data, std::size_t length) {
    if (!_stmt) return false;
    // A zero-length blob must still be a blob, not NULL: bind_zeroblob gives exactly that.
    int rc = (length == 0 || data == nullptr)
                 ? sqlite3_bind_zeroblob(_stmt.get(), index, 0)
                 : sqlite3_bind_blob64(_stmt.get(), index, data, static_cast<sqlite3_uint64>(length),
                                       SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) return true;
    if (_owner) _owner->failFromDb("binding a text");
    return false;
}

RdbmsInterface::Statement::Step RdbmsInterface::Statement::step() {
    if (!_stmt) return Failed;
    int rc = sqlite3_step(_stmt.get());
    if (rc == SQLITE_ROW) return Row;
    if (rc == SQLITE_DONE) return Done;
    if (_owner) _owner->failFromDb("running a statement");
    return Failed;
}

std::int64_t RdbmsInterface::Statement::columnInt(int column) const {
    return _stmt ? sqlite3_column_int64(_stmt.get(), column) : 0;
}

std::string RdbmsInterface::Statement::columnBytes(int column) const {
    if (!_stmt) return std::string();
    const void* data = sqlite3_column_blob(_stmt.get(), column);
    int length = sqlite3_column_bytes(_stmt.get(), column);
    if (data == nullptr || length <= 0) return std::string();
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(length));
}

// ---- WriteTransaction ------------------------------------------------------------------

RdbmsInterface::WriteTransaction::WriteTransaction(RdbmsInterface& db) : _db(db) {
    // IMMEDIATE takes the write lock now, so the busy timeout applies; a deferred transaction
    // that upgrades later can fail at once when another connection writes.
    _started = _db.execute("BEGIN IMMEDIATE");
}

RdbmsInterface::WriteTransaction::~WriteTransaction() {
    if (_started && !_done) {
        std::string keep = _db._error;  // the reason of the failure that led here
        _db.execute("ROLLBACK");
        _db._error = keep;
    }
}

bool RdbmsInterface::WriteTransaction::commit() {
    if (!_started || _done) return false;
    if (!_db.execute("COMMIT")) return false;
    _done = true;
    return true;
}

// ---- RdbmsInterface --------------------------------------------------------------------

void RdbmsInterface::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void RdbmsInterface::setStorePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(pathMutex());
    defaultPath() = path;
}

std::string RdbmsInterface::storePath() {
    std::lock_guard<std::mutex> lock(pathMutex());
    return defaultPath();
}

const std::string& RdbmsInterface::lastFailure() { return t_lastFailure; }

RdbmsInterface::RdbmsInterface() : RdbmsInterface(storePath()) {}

RdbmsInterface::RdbmsInterface(const std::string& path) : _path(path) {
    t_lastFailure.clear();
    open();
}

RdbmsInterface::~RdbmsInterface() = default;

void RdbmsInterface::fail(const std::string& what) {
    _error = what;
    t_lastFailure = _path + ": " + what;
}

void RdbmsInterface::failFromDb(const char* what) {
    const char* message = _db ? sqlite3_errmsg(_db.get()) : "no connection";
    fail(std::string(what) + ": " + message);
}

void RdbmsInterface::open() {
    if (_path.empty()) {
        fail("no store path");
        return;
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    _db.reset(raw);  // owned even when the open failed: the handle carries the message
    if (rc != SQLITE_OK) {
        failFromDb("opening the store");
        _db.reset();
        return;
    }
    sqlite3_extended_result_codes(_db.get(), 1);
    sqlite3_busy_timeout(_db.get(), kBusyTimeoutMs);

    // Making a new store switches its journal mode, which SQLite refuses at once (without the
    // busy handler) while another process is making or reading the same new file: try again
    // until the busy timeout has passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    while (!ensureSchema()) {
        int code = sqlite3_errcode(_db.get()) & 0xff;
        if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) {
            _db.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool RdbmsInterface::readSchemaVersion(int& version, bool& missing) {
    missing = true;
    version = 0;
    Statement table;
    if (!prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'store_meta'", table))
        return false;
    if (table.step() != Statement::Row) return false;
    if (table.columnInt(0) == 0) return true;

    Statement row;
    if (!prepare("SELECT value FROM store_meta WHERE key = 'schema_version'", row)) return false;
    Statement::Step s = row.step();
    if (s == Statement::Failed) return false;
    if (s == Statement::Row) {
        missing = false;
        version = static_cast<int>(row.columnInt(0));
    }
    return true;
}

bool RdbmsInterface::ensureSchema() {
    int version = 0;
    bool missing = true;
    // This first read also tells a file that is not a store apart.
    if (!readSchemaVersion(version, missing)) return false;

    if (missing) {
        // Write-ahead logging lets readers go on while a writer works. The mode is kept in
        // the file, so it is set once, when the store is made.
        Statement wal;
        if (!prepare("PRAGMA journal_mode = WAL", wal)) return false;
        if (wal.step() != Statement::Row) return false;
        if (wal.columnBytes(0) != "wal") {
            fail("the store cannot use write-ahead logging (journal mode " + wal.columnBytes(0) + ")");
            return false;
        }
        wal = Statement();

        WriteTransaction tx(*this);
        if (!tx.started()) return false;
        for (const char* sql : kSchema)
            if (!execute(sql)) return false;
        if (!tx.commit()) return false;
        // Another process may have made the store first; read what is there now.
        if (!readSchemaVersion(version, missing)) return false;
        if (missing) {
            fail("the store has no schema version");
            return false;
        }
    }
    if (version != kSchemaVersion) {
        fail("the store has schema version " + std::to_string(version) + "; this program reads version " +
             std::to_string(kSchemaVersion));
        return false;
    }
    return true;
}

bool RdbmsInterface::prepare(const char* sql, Statement& out) {
    out = Statement();
    if (!_db) {
        fail("the store is not open");
        return false;
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(_db.get(), sql, -1, &raw, nullptr);
    out._stmt.reset(raw);
    out._owner = this;
    if (rc != SQLITE_OK || raw == nullptr) {
        failFromDb("preparing a statement");
        out = Statement();
        return false;
    }
    return true;
}

bool RdbmsInterface::execute(const char* sql) {
    Statement stmt;
    if (!prepare(sql, stmt)) return false;
    return stmt.step() == Statement::Done;
}

std::int64_t RdbmsInterface::lastInsertId() const { return _db ? sqlite3_last_insert_rowid(_db.get()) : 0; }

int RdbmsInterface::changedRows() const { return _db ? sqlite3_changes(_db.get()) : 0; }

}  // namespace KOLM
