/*
 * Loads libcurl at run time on first use and hands out its function table; the load, the binding
 * and curl_global_init run once per process under std::call_once, and every later call returns the
 * same table or the same stored error.
 */
#include "CurlLibrary.h"

#include <mutex>

#include "RuntimeLibrary.h"

#ifndef FA_CURL_SONAME
#define FA_CURL_SONAME "libcurl.so.4"
#endif

namespace gw {
namespace {

struct Loaded {
    CurlLibrary api{};
    bool ok = false;
    std::string error;
};

void load(Loaded& l) {
    KOLM::RuntimeLibrary lib("libcurl");
    if (!lib.open(FA_CURL_SONAME, l.error)) return;
    CurlLibrary& a = l.api;
    // The && chain stops at the first symbol that fails to bind, leaving that failure in l.error
    // and ok false.
    l.ok = lib.bind("curl_global_init", a.global_init, l.error) &&
           lib.bind("curl_easy_init", a.easy_init, l.error) &&
           lib.bind("curl_easy_setopt", a.easy_setopt, l.error) &&
           lib.bind("curl_easy_perform", a.easy_perform, l.error) &&
           lib.bind("curl_easy_cleanup", a.easy_cleanup, l.error) &&
           lib.bind("curl_easy_strerror", a.easy_strerror, l.error) &&
           lib.bind("curl_slist_append", a.slist_append, l.error) &&
           lib.bind("curl_slist_free_all", a.slist_free_all, l.error);
    if (l.ok && a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l.ok = false;
        l.error = "curl_global_init failed";
    }
}

}  // namespace

const CurlLibrary* curlLibrary(std::string& error) {
    static Loaded loaded;
    static std::once_flag once;
    std::call_once(once, [] { load(loaded); });
    // A failed load is never retried: each caller gets the first error.
    if (!loaded.ok) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

}  // namespace gw
