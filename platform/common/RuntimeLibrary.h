#pragma once
#include <dlfcn.h>

#include <mutex>
#include <string>

namespace KOLM {

// A shared library loaded when it is first needed rather than at start-up, so that a run that
// never sends mail, a trap or a query to a server does not pay for binding it. Never closed:
// whatever it handed out may be used on any thread until the process ends.
class RuntimeLibrary {
public:
    // `label` names the library in error texts ("libcurl lacks curl_easy_init").
    explicit RuntimeLibrary(const char* label) : _label(label) {}

    // False with `error` saying why when the library cannot be loaded.
    bool open(const char* soname, std::string& error) {
        _handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (_handle == nullptr) {
            const char* why = dlerror();
            error = std::string("cannot load ") + soname + (why ? std::string(": ") + why : "");
            return false;
        }
        return true;
    }

    // Points `out` at the library's function `name`; false with `error` when it lacks it.
    template <typename F>
    bool bind(const char* name, F& out, std::string& error) const {
        void* symbol = dlsym(_handle, name);
        if (symbol == nullptr) {
            error = std::string(_label) + " lacks " + name;
            return false;
        }
        out = reinterpret_cast<F>(symbol);
        return true;
    }

private:
    const char* _label;
    void* _handle = nullptr;
};

// The functions of a library that `load` binds (true, or false with the reason), bound once for
// the whole process on first use by any thread. A failure is kept: later calls get the same
// reason without trying again. One table per `Api` type.
template <typename Api>
const Api* loadOnce(bool (*load)(Api& api, std::string& error), std::string& error) {
    struct Loaded {
        Api api{};
        bool ok = false;
        std::string error;
    };
    static Loaded loaded;
    static std::once_flag once;
    std::call_once(once, [load] { loaded.ok = load(loaded.api, loaded.error); });
    if (!loaded.ok) {
        error = loaded.error;
        return nullptr;
    }
    return &loaded.api;
}

}  // namespace KOLM
