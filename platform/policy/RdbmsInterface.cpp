// The store's connection object over either back end (StoreBackend.h). What fails is recorded
// here, with the store's location shown without its password.
#include "RdbmsInterface.h"

#include <mutex>
#include <string>

#include "StoreBackend.h"
#include "StoreLocation.h"

namespace KOLM {

namespace store {
std::unique_ptr<BackendConnection> makeSqliteBackend(const std::string& path);
std::unique_ptr<BackendConnection> makePgBackend(const std::string& uri);

std::unique_ptr<BackendConnection> makeBackend(const std::string& location) {
    if (isServerStore(location)) return makePgBackend(location);
    return makeSqliteBackend(location);
}
}  // namespace store

namespace {

// A function-local static is initialised on first use in a thread-safe way, so the mutex and the
// path exist before any caller touches them, even a caller during static initialisation.
std::mutex& pathMutex() {
    static std::mutex m;
    return m;
}

// The process-wide location the no-argument constructor opens. It is read and written only under
// pathMutex(), so setStorePath in one thread never races a constructor in another.
std::string& defaultPath() {
    static std::string path = "var/filteraction.db";
    return path;
}

// Kept per thread, so one thread's failure cannot overwrite the text another thread is about to
// read through lastFailure(). It holds the masked location plus the reason.
thread_local std::string t_lastFailure;

}  // namespace

// ---- Statement -------------------------------------------------------------------------

RdbmsInterface::Statement::Statement() = default;
RdbmsInterface::Statement::~Statement() = default;
RdbmsInterface::Statement::Statement(Statement&&) noexcept = default;
RdbmsInterface::Statement& RdbmsInterface::Statement::operator=(Statement&&) noexcept = default;

// Bind and step failures are reported to the owning RdbmsInterface, naming the operation. A
// default-constructed or moved-from Statement (null _stmt) fails quietly and records nothing.
bool RdbmsInterface::Statement::bindInt(int index, std::int64_t value) {
    if (!_stmt) return false;
    if (_stmt->bindInt(index, value)) return true;
    if (_owner) _owner->failFromDb("binding a number");
    return false;
}

bool RdbmsInterface::Statement::bindBytes(int index, const char* data, std::size_t length) {
    if (!_stmt) return false;
    if (_stmt->bindBytes(index, data, length)) return true;
    if (_owner) _owner->failFromDb("binding a text");
    return false;
}

// Row and Done map one to one. Only a back-end Failed falls through to record the reason.
RdbmsInterface::Statement::Step RdbmsInterface::Statement::step() {
    if (!_stmt) return Failed;
    switch (_stmt->step()) {
        case store::StepResult::Row: return Row;
        case store::StepResult::Done: return Done;
        case store::StepResult::Failed: break;
    }
    if (_owner) _owner->failFromDb("running a statement");
    return Failed;
}

// On an empty Statement a column read gives 0 or an empty string instead of failing, so callers
// must check that step() gave Row first.
std::int64_t RdbmsInterface::Statement::columnInt(int column) const { return _stmt ? _stmt->columnInt(column) : 0; }

std::string RdbmsInterface::Statement::columnBytes(int column) const {
    return _stmt ? _stmt->columnBytes(column) : std::string();
}

// ---- WriteTransaction ------------------------------------------------------------------

RdbmsInterface::WriteTransaction::WriteTransaction(RdbmsInterface& db) : _db(db) {
    // If the store did not open, _started stays false. commit() then returns false and the
    // destructor does nothing.
    if (!_db._db) {
        _db.fail("the store is not open");
        return;
    }
    _started = _db._db->beginWrite();
    if (!_started) _db.failFromDb("starting a write");
}

RdbmsInterface::WriteTransaction::~WriteTransaction() {
    // A transaction left without commit(), by an early return or an exception, is undone here. One
    // that was committed or never started is left alone.
    if (_started && !_done) _db._db->rollback();  // keeps the reason of the failure that led here
}

bool RdbmsInterface::WriteTransaction::commit() {
    if (!_started || _done) return false;
    // This also makes a second commit() return false.
    _done = true;  // a failed commit leaves nothing to roll back
    if (_db._db->commit()) return true;
    _db.failFromDb("committing a write");
    return false;
}

// ---- RdbmsInterface --------------------------------------------------------------------

void RdbmsInterface::setStorePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(pathMutex());
    defaultPath() = path;
}

std::string RdbmsInterface::storePath() {
    std::lock_guard<std::mutex> lock(pathMutex());
    return defaultPath();
}

const std::string& RdbmsInterface::lastFailure() { return t_lastFailure; }

// The default path is copied under the lock before delegating, so a later setStorePath does not
// change an object already built.
RdbmsInterface::RdbmsInterface() : RdbmsInterface(storePath()) {}

RdbmsInterface::RdbmsInterface(const std::string& path) : _path(path) {
    // The thread's last failure is cleared first, so after construction it describes only this
    // open and stays empty on success.
    t_lastFailure.clear();
    open();
}

RdbmsInterface::~RdbmsInterface() = default;

bool RdbmsInterface::isServer() const { return isServerStore(_path); }

void RdbmsInterface::fail(const std::string& what) {
    _error = what;
    t_lastFailure = displayStore(_path) + ": " + what;
}

void RdbmsInterface::failFromDb(const char* what) {
    fail(std::string(what) + ": " + (_db ? _db->message() : std::string("no connection")));
}

// Each failure resets _db, so every later call sees no connection and records "the store is not
// open". A store with a wrong or absent schema version is rejected even though it connected.
void RdbmsInterface::open() {
    if (_path.empty()) {
        fail("no store path");
        return;
    }
    _db = store::makeBackend(_path);
    if (!_db->open()) {
        fail(_db->message());
        _db.reset();
        return;
    }
    int version = 0;
    bool missing = true;
    if (!_db->readSchemaVersion(version, missing)) {
        fail(_db->message());
        _db.reset();
        return;
    }
    // For example, a store at version 2 opened by a program with a different kSchemaVersion
    // records "the store has schema version 2; this program reads version <kSchemaVersion>".
    if (missing || version != kSchemaVersion) {
        fail(missing ? std::string("the store has no schema version")
                     : "the store has schema version " + std::to_string(version) + "; this program reads version " +
                           std::to_string(kSchemaVersion));
        _db.reset();
    }
}

bool RdbmsInterface::prepare(const char* sql, Statement& out) {
    // Resetting out first drops any statement it already held. It also leaves out empty on every
    // failure path, so a reused Statement never steps a stale query.
    out = Statement();
    if (!_db) {
        fail("the store is not open");
        return false;
    }
    out._stmt = _db->prepare(sql);
    if (!out._stmt) {
        failFromDb("preparing a statement");
        return false;
    }
    // _owner is set only on success, and bind and step failures are reported back through it. A
    // Statement must therefore not outlive this object.
    out._owner = this;
    return true;
}

// Only for statements that return no rows. A query that yields a row gives Row, so this returns
// false without recording any failure.
bool RdbmsInterface::execute(const char* sql) {
    Statement stmt;
    if (!prepare(sql, stmt)) return false;
    return stmt.step() == Statement::Done;
}

// Gives 0 without recording a failure when the store is not open.
int RdbmsInterface::changedRows() const { return _db ? _db->changedRows() : 0; }

// Both counter methods only guard against a closed store and delegate, adding the operation's name
// to the back end's message on failure.
bool RdbmsInterface::idHighWater(std::int64_t& out) {
    if (!_db) {
        fail("the store is not open");
        return false;
    }
    if (_db->idHighWater(out)) return true;
    failFromDb("reading the id counter");
    return false;
}

bool RdbmsInterface::raiseIdHighWater(std::int64_t atLeast) {
    if (!_db) {
        fail("the store is not open");
        return false;
    }
    if (_db->raiseIdHighWater(atLeast)) return true;
    failFromDb("raising the id counter");
    return false;
}

}  // namespace KOLM
