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
    explicit GObj(T* owned) : p_(owned) {}
    // Adds a reference of its own to a borrowed pointer (results of getters).
    static GObj borrow(T* p) {
        if (p) g_object_ref(p);
        return GObj(p);
    }
    GObj(const GObj& o) : p_(o.p_) {
        if (p_) g_object_ref(p_);
    }
    GObj(GObj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GObj& operator=(GObj o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GObj() {
        if (p_) g_object_unref(p_);
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Starts GMime once per process; every entry point that touches GMime calls it first.
void ensureGMime();

}  // namespace ovmsg
