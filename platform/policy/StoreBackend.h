#pragma once
// The two back ends of the named-object store (an SQLite file, a PostgreSQL database) behind
// one small interface, so that RdbmsInterface and the store operations above it hold no SQL
// dialect of their own beyond the constant statements both databases accept.
//
// A connection and its statements belong to one RdbmsInterface and are used by the thread that
// uses it. A statement must not outlive its connection. Every failure is a false (or Failed)
// result; the database's own message is then in the connection's message().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace KOLM {
namespace store {

enum class StepResult { Row, Done, Failed };

class BackendStatement {
public:
    virtual ~BackendStatement() = default;
    // Parameters are numbered from 1 (?1, ?2 ... in the SQL text).
    virtual bool bindInt(int index, std::int64_t value) = 0;
    virtual bool bindBytes(int index, const char* data, std::size_t length) = 0;
    virtual StepResult step() = 0;
    // Columns are numbered from 0; valid after step() gave Row.
    virtual std::int64_t columnInt(int column) const = 0;
    virtual std::string columnBytes(int column) const = 0;
};

class BackendConnection {
public:
    virtual ~BackendConnection() = default;
    // Connects and makes the schema when the store has none. False with the reason in message().
    virtual bool open() = 0;
    // The store's schema version; `missing` when the store has no version row (or no tables).
    virtual bool readSchemaVersion(int& version, bool& missing) = 0;
    // Null on failure.
    virtual std::unique_ptr<BackendStatement> prepare(const char* sql) = 0;
    // Starts a transaction that holds the store's write lock (waiting while another writer
    // holds it), so that what a writer checks stays true until it commits.
    virtual bool beginWrite() = 0;
    virtual bool commit() = 0;
    virtual void rollback() = 0;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    virtual int changedRows() const = 0;
    // The highest record id the store has ever handed out (0 when none), and a raise of it, so
    // that a copied store never hands out an id its source already used.
    virtual bool idHighWater(std::int64_t& out) = 0;
    virtual bool raiseIdHighWater(std::int64_t atLeast) = 0;
    virtual std::string message() const = 0;
};

// The back end for a store location: PostgreSQL for a postgresql:// URI, else an SQLite file.
std::unique_ptr<BackendConnection> makeBackend(const std::string& location);

}  // namespace store
}  // namespace KOLM
