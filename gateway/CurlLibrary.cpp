#include "CurlLibrary.h"

#include <dlfcn.h>

#include <mutex>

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

template <typename F>
bool bind(void* handle, const char* name, F& out, std::string& error) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
        error = std::string("libcurl lacks ") + name;
        return false;
    }
    out = reinterpret_cast<F>(symbol);
    return true;
}

void load(Loaded& l) {
    // Never closed: transfers on any thread may use it until the process ends.
    void* handle = dlopen(FA_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        l.error = std::string("cannot load ") + FA_CURL_SONAME + (why ? std::string(": ") + why : "");
        return;
    }
    CurlLibrary& a = l.api;
    l.ok = bind(handle, "curl_global_init", a.global_init, l.error) &&
           bind(handle, "curl_easy_init", a.easy_init, l.error) &&
           bind(handle, "curl_easy_setopt", a.easy_setopt, l.error) &&
           bind(handle, "curl_easy_perform", a.easy_perform, l.error) &&
           bind(handle, "curl_easy_cleanup", a.easy_cleanup, l.error) &&
           bind(handle, "curl_easy_strerror", a.easy_strerror, l.error) &&
           bind(handle, "curl_slist_append", a.slist_append, l.error) &&
           bind(handle, "curl_slist_free_all", a.slist_free_all, l.error);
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
    if (!loaded.ok) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

}  // namespace gw
