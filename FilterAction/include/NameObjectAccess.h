#pragma once
#include <string>
#include <vector>

#include "KolmTypes.h"

class KolmActionN;

// One row of a listing of named objects.
class NameObjectSummary {
public:
    NameObjectSummary() {}
    NameObjectSummary(const NameObjectSummary&) = default;
    NameObjectSummary& operator=(const NameObjectSummary&) = default;

    // Zero rather than indeterminate: a row that was never filled reads as nothing.
    unsigned id = 0;
    std::string name;
    bool storeFlag1 = false;  // copied from the store's summary row unchanged
    bool storeFlag2 = false;  // copied from the store's summary row unchanged
};

// The admin side's access to the named objects of one kind. It holds no connection: every
// operation opens the store, makes its calls and closes it again. Failures are KolmErrC codes;
// nothing is logged.
class NameObjectAccess {
public:
    explicit NameObjectAccess(NaObjType kind) : _kind(kind) {}
    NameObjectAccess(const NameObjectAccess&) = default;
    NameObjectAccess& operator=(const NameObjectAccess&) = default;

    // storeKey is handed to the store unchanged (see docs/named-object-store.md).
    virtual KolmErrC getList(unsigned storeKey, std::vector<NameObjectSummary>& rows);
    virtual KolmErrC add(unsigned storeKey, const char* name, const char* content, unsigned& id);
    virtual KolmErrC update(unsigned storeKey, unsigned id, const char* name, const char* content);
    virtual KolmErrC get(unsigned id, std::string& name, std::string& content);
    virtual KolmErrC remove(unsigned storeKey, unsigned id);
    // Replaces the action's id list; the ids the action held so far must all be readable.
    virtual KolmErrC bind(const KolmActionN& action, const std::vector<unsigned>& ids);
    virtual KolmErrC getBindings(const KolmActionN& action, std::vector<unsigned>& ids);

    NaObjType kind() const { return _kind; }

private:
    NaObjType _kind;
};
