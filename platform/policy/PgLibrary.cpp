#include "PgLibrary.h"

#include <dlfcn.h>

#include <mutex>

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

template <typename F>
bool bind(void* handle, const char* name, F& out, std::string& error) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        error = std::string("libpq lacks ") + name;
        return false;
    }
    out = reinterpret_cast<F>(symbol);
    return true;
}

void load(Loaded& l) {
    // Never closed: connections on any thread may use it until the process ends.
    void* handle = dlopen(FA_PQ_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        l.error = std::string("cannot load ") + FA_PQ_SONAME + (why ? std::string(": ") + why : "");
        return;
    }
    PgLibrary& a = l.api;
    l.ok = bind(handle, "PQconnectdb", a.connectdb, l.error) && bind(handle, "PQstatus", a.status, l.error) &&
           bind(handle, "PQerrorMessage", a.errorMessage, l.error) && bind(handle, "PQfinish", a.finish, l.error) &&
           bind(handle, "PQreset", a.reset, l.error) &&
           bind(handle, "PQsetNoticeProcessor", a.setNoticeProcessor, l.error) &&
           bind(handle, "PQexecParams", a.execParams, l.error) &&
           bind(handle, "PQresultStatus", a.resultStatus, l.error) &&
           bind(handle, "PQresultErrorMessage", a.resultErrorMessage, l.error) &&
           bind(handle, "PQresultErrorField", a.resultErrorField, l.error) &&
           bind(handle, "PQclear", a.clear, l.error) && bind(handle, "PQntuples", a.ntuples, l.error) &&
           bind(handle, "PQgetvalue", a.getvalue, l.error) && bind(handle, "PQgetlength", a.getlength, l.error) &&
           bind(handle, "PQgetisnull", a.getisnull, l.error) && bind(handle, "PQcmdTuples", a.cmdTuples, l.error);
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
