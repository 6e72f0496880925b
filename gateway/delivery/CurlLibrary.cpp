#include "CurlLibrary.h"

#include "RuntimeLibrary.h"

#ifndef FA_CURL_SONAME
// The build may give another name for the library file.
#define FA_CURL_SONAME "libcurl.so.4"
#endif

namespace gw {
namespace {

// Opens the library, binds each entry point of CurlLibrary, then runs curl_global_init;
// curlLibrary hands this to loadOnce.
bool load(CurlLibrary& a, std::string& error) {
    KOLM::RuntimeLibrary lib("libcurl");
    if (!lib.open(FA_CURL_SONAME, error)) return false;
    // The && chain stops at the first symbol that cannot be bound, leaving that failure's reason
    // in error.
    if (!(lib.bind("curl_global_init", a.global_init, error) && lib.bind("curl_easy_init", a.easy_init, error) &&
          lib.bind("curl_easy_setopt", a.easy_setopt, error) &&
          lib.bind("curl_easy_perform", a.easy_perform, error) &&
          lib.bind("curl_easy_cleanup", a.easy_cleanup, error) &&
          lib.bind("curl_easy_strerror", a.easy_strerror, error) &&
          lib.bind("curl_slist_append", a.slist_append, error) &&
          lib.bind("curl_slist_free_all", a.slist_free_all, error)))
        return false;
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        error = "curl_global_init failed";
        return false;
    }
    return true;
}

}  // namespace

const CurlLibrary* curlLibrary(std::string& error) { return KOLM::loadOnce(load, error); }

}  // namespace gw
