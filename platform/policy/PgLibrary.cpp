/*
 * Resolves the libpq client functions at run time. load opens the shared library named by
 * FA_PQ_SONAME and binds each PQ entry point into the matching function pointer of a PgLibrary.
 * pgLibrary hands load to loadOnce.
 */
#include "PgLibrary.h"

#include "RuntimeLibrary.h"

#ifndef FA_PQ_SONAME
// The build can set another library name by defining FA_PQ_SONAME.
#define FA_PQ_SONAME "libpq.so.5"
#endif

namespace KOLM {
namespace store {
namespace {

// Returns false when the library cannot be opened. The && chain stops at the first missing symbol,
// so error names that failure and the later pointers stay unbound.
bool load(PgLibrary& a, std::string& error) {
    RuntimeLibrary lib("libpq");
    if (!lib.open(FA_PQ_SONAME, error)) return false;
    return lib.bind("PQconnectdb", a.connectdb, error) && lib.bind("PQstatus", a.status, error) &&
           lib.bind("PQerrorMessage", a.errorMessage, error) && lib.bind("PQfinish", a.finish, error) &&
           lib.bind("PQreset", a.reset, error) && lib.bind("PQsetNoticeProcessor", a.setNoticeProcessor, error) &&
           lib.bind("PQexecParams", a.execParams, error) && lib.bind("PQresultStatus", a.resultStatus, error) &&
           lib.bind("PQresultErrorMessage", a.resultErrorMessage, error) &&
           lib.bind("PQresultErrorField", a.resultErrorField, error) && lib.bind("PQclear", a.clear, error) &&
           lib.bind("PQntuples", a.ntuples, error) && lib.bind("PQgetvalue", a.getvalue, error) &&
           lib.bind("PQgetlength", a.getlength, error) && lib.bind("PQgetisnull", a.getisnull, error) &&
           lib.bind("PQcmdTuples", a.cmdTuples, error);
}

}  // namespace

const PgLibrary* pgLibrary(std::string& error) { return loadOnce(load, error); }

}  // namespace store
}  // namespace KOLM
