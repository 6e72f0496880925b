#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace KOLM {

namespace store {
class BackendConnection;
class BackendStatement;
}  // namespace store

// One connection to the named-object store, opened by the constructor and closed by the
// destructor. Ours: the store is an SQLite file (a path, the embedded default) or a PostgreSQL
// database (a "postgresql://" connection URI), with the same tables. The schema is created on
// first use. The connection waits for a busy store instead of failing, so an administrator's
// write and a running scanner can share the store.
//
// Every operation reports failure as a result; the reason stays in `lastError()` of the
// object and in the calling thread's `lastFailure()`.
class RdbmsInterface {
public:
    // A prepared statement of this connection. SQL text is always a constant of the caller;
    // every value goes in through a bind call.
    class Statement {
    public:
        enum Step { Row, Done, Failed };

        Statement();
        ~Statement();
        Statement(Statement&&) noexcept;
        Statement& operator=(Statement&&) noexcept;

        bool valid() const { return _stmt != nullptr; }

        // Parameters are numbered from 1, as in the SQL text.
        bool bindInt(int index, std::int64_t value);
        // Bytes are stored exactly as given (no terminator, no encoding).
        bool bindBytes(int index, const char* data, std::size_t length);
        bool bindBytes(int index, const std::string& bytes) { return bindBytes(index, bytes.data(), bytes.size()); }

        Step step();
        // Columns are numbered from 0. Only valid after step() gave Row.
        std::int64_t columnInt(int column) const;
        std::string columnBytes(int column) const;

    private:
        friend class RdbmsInterface;
        std::unique_ptr<store::BackendStatement> _stmt;
        RdbmsInterface* _owner = nullptr;
    };

    // A write transaction that takes the store's write lock at once (waiting while another
    // writer holds it); rolled back by the destructor unless committed.
    class WriteTransaction {
    public:
        explicit WriteTransaction(RdbmsInterface& db);
        ~WriteTransaction();
        WriteTransaction(const WriteTransaction&) = delete;
        WriteTransaction& operator=(const WriteTransaction&) = delete;

        bool started() const { return _started; }
        bool commit();

    private:
        RdbmsInterface& _db;
        bool _started = false;
        bool _done = false;
    };

    // Opens the process-wide store path (setStorePath).
    RdbmsInterface();
    explicit RdbmsInterface(const std::string& path);
    ~RdbmsInterface();
    RdbmsInterface(const RdbmsInterface&) = delete;
    RdbmsInterface& operator=(const RdbmsInterface&) = delete;

    // The path (or URI) that default-constructed objects open. Set once at start-up, before any
    // thread uses the store; "var/filteraction.db" until then.
    static void setStorePath(const std::string& path);
    static std::string storePath();

    // The schema version this program writes and understands.
    static constexpr int kSchemaVersion = 1;
    // How long a statement waits for another connection's lock before it fails.
    static constexpr int kBusyTimeoutMs = 10000;

    // True when the store was opened and its schema is usable.
    bool isOpen() const { return _db != nullptr; }
    const std::string& path() const { return _path; }
    // Ours: true for a PostgreSQL store.
    bool isServer() const;
    const std::string& lastError() const { return _error; }
    // The reason of the last failure of any store object on this thread (empty when none).
    static const std::string& lastFailure();

    // Prepares one constant SQL statement; false (and an invalid statement) on failure.
    bool prepare(const char* sql, Statement& out);
    // Runs one constant SQL statement that takes no parameters and returns no rows.
    bool execute(const char* sql);

    // Rows changed by the last INSERT, UPDATE or DELETE. (A new record's id comes from the
    // INSERT's RETURNING clause, which both back ends understand.)
    int changedRows() const;

    // Ours: the highest id the store has handed out, and a raise of it (see StoreBackend.h).
    bool idHighWater(std::int64_t& out);
    bool raiseIdHighWater(std::int64_t atLeast);

    // Records why an operation of the caller failed where the database itself reported
    // nothing (a missing record, a name already taken).
    void noteFailure(const std::string& what) { fail(what); }

private:
    void open();
    void fail(const std::string& what);
    void failFromDb(const char* what);

    std::string _path;
    std::string _error;
    std::unique_ptr<store::BackendConnection> _db;
};

}  // namespace KOLM
