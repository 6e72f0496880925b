#pragma once
// Owning handle for GObject-derived GMime objects: one reference, dropped on destruction.
#include <glib-object.h>
#include <utility>

namespace ovmsg {

template <typename T>
class GObj {
public:
    GObj() = default;
    // Takes over a reference the caller owns (results of *_new and construct_*).
    explicit GObj(T* owned) : _p(owned) {}
    // Adds a reference of its own to a borrowed pointer (results of getters).
    static GObj borrow(T* p) {
        if (p) g_object_ref(p);
        return GObj(p);
    }
    GObj(const GObj& o) : _p(o._p) {
        if (_p) g_object_ref(_p);
    }
    GObj(GObj&& o) noexcept : _p(std::exchange(o._p, nullptr)) {}
    GObj& operator=(GObj o) noexcept {
        std::swap(_p, o._p);
        return *this;
    }
    ~GObj() {
        if (_p) g_object_unref(_p);
    }
    T* get() const { return _p; }
    explicit operator bool() const { return _p != nullptr; }

private:
    T* _p = nullptr;
};

// Starts GMime once per process; every entry point that touches GMime calls it first.
void ensureGMime();

}  // namespace ovmsg
