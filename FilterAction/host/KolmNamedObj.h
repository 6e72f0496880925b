#pragma once
#include <string>
#include <vector>

#include "KolmTypes.h"

namespace KOLM {
class RdbmsInterface;
}

// One row of the store's listing of a record kind.
struct SummaryNamedObject {
    unsigned id = 0;
    bool flag1 = false;  // changed since it was added (docs/named-object-store.md)
    bool flag2 = false;  // reserved, always false
    std::string name;
};

// Base of the named-object record classes; the statics are the store operations.
class KolmNamedObj {
public:
    virtual ~KolmNamedObj() = default;
    virtual bool construct(const char* text, unsigned length) = 0;
    virtual std::string serialize() = 0;
    virtual NaObjType getType() const = 0;

    static bool getIds(KOLM::RdbmsInterface& db, unsigned storeKey, NaObjType kind,
                       std::vector<SummaryNamedObject>& rows);
    static bool add(KOLM::RdbmsInterface& db, unsigned storeKey, const char* name, const char* content,
                    NaObjType kind, unsigned& id);
    static bool modify(KOLM::RdbmsInterface& db, unsigned id, unsigned storeKey, const char* name,
                       const char* content, NaObjType kind);
    static bool getContentBlob(KOLM::RdbmsInterface& db, unsigned id, std::string& name, std::string& content);
    static KolmErrC remove(KOLM::RdbmsInterface& db, unsigned storeKey, unsigned id);
};
