#include "PgLibrary.h"

#include <mutex>

#include "RuntimeLibrary.h"

#ifndef FA_PQ_SONAME
#define FA_PQ_SONAME "libpq.so.5"
#endif

namespace KOLM {
namespace store {
namespace {

struct Loaded {
    PgLibrary api{};
    bool ok = false;
    std::string error;
};

void load(Loaded& l) {
    KOLM::RuntimeLibrary lib("libpq");
    if (!lib.open(FA_PQ_SONAME, l.error)) return;
    PgLibrary& a = l.api;
    l.ok = lib.bind("PQconnectdb", a.connectdb, l.error) && lib.bind("PQstatus", a.status, l.error) &&
           lib.bind("PQerrorMessage", a.errorMessage, l.error) && lib.bind("PQfinish", a.finish, l.error) &&
           lib.bind("PQreset", a.reset, l.error) &&
           lib.bind("PQsetNoticeProcessor", a.setNoticeProcessor, l.error) &&
           lib.bind("PQexecParams", a.execParams, l.error) &&
           lib.bind("PQresultStatus", a.resultStatus, l.error) &&
           lib.bind("PQresultErrorMessage", a.resultErrorMessage, l.error) &&
           lib.bind("PQresultErrorField", a.resultErrorField, l.error) &&
           lib.bind("PQclear", a.clear, l.error) && lib.bind("PQntuples", a.ntuples, l.error) &&
           lib.bind("PQgetvalue", a.getvalue, l.error) && lib.bind("PQgetlength", a.getlength, l.error) &&
           lib.bind("PQgetisnull", a.getisnull, l.error) && lib.bind("PQcmdTuples", a.cmdTuples, l.error);
}

}  // namespace

const PgLibrary* pgLibrary(std::string& error) {
    static Loaded loaded;
    static std::once_flag once;
    std::call_once(once, [] { load(loaded); });
    if (!loaded.ok) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

}  // namespace store
}  // namespace KOLM
