#pragma once
// libcurl, loaded when the first SMTP transfer needs it rather than when the program starts:
// libcurl and the TLS, HTTP/2, LDAP and Kerberos libraries it brings are about half of what the
// dynamic loader binds, and most runs (a stamp, a quarantine, the admin commands) never use them.
#include <curl/curl.h>

#include <string>

namespace gw {

// The entry points we use, as libcurl exports them.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    void (*easy_cleanup)(CURL* handle);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
};

// Loads libcurl and runs curl_global_init once, whichever thread asks first; later calls return
// the same table. Null when libcurl cannot be loaded, with the loader's reason in `error`. The
// library stays loaded until the process ends.
const CurlLibrary* curlLibrary(std::string& error);

}  // namespace gw
