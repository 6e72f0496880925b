#pragma once
// libpq, loaded when the first PostgreSQL store is opened rather than when the program starts:
// libpq and the TLS, Kerberos and LDAP libraries it brings would otherwise be bound by every run,
// and a gateway on an SQLite store never uses them.
#include <libpq-fe.h>

#include <string>

namespace KOLM {
namespace store {

// The entry points we use, as libpq exports them.
struct PgLibrary {
    PGconn* (*connectdb)(const char* conninfo);
    ConnStatusType (*status)(const PGconn* conn);
    char* (*errorMessage)(const PGconn* conn);
    void (*finish)(PGconn* conn);
    void (*reset)(PGconn* conn);
    PQnoticeProcessor (*setNoticeProcessor)(PGconn* conn, PQnoticeProcessor proc, void* arg);
    PGresult* (*execParams)(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                            const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                            int resultFormat);
    ExecStatusType (*resultStatus)(const PGresult* res);
    char* (*resultErrorMessage)(const PGresult* res);
    char* (*resultErrorField)(const PGresult* res, int fieldcode);
    void (*clear)(PGresult* res);
    int (*ntuples)(const PGresult* res);
    char* (*getvalue)(const PGresult* res, int row, int column);
    int (*getlength)(const PGresult* res, int row, int column);
    int (*getisnull)(const PGresult* res, int row, int column);
    char* (*cmdTuples)(PGresult* res);
};

// Loads libpq once, whichever thread asks first; later calls return the same table. Null when
// libpq cannot be loaded, with the loader's reason in `error`. The library stays loaded until the
// process ends.
const PgLibrary* pgLibrary(std::string& error);

}  // namespace store
}  // namespace KOLM
