#pragma once
#include <functional>
#include <string>

#include "KolmTypes.h"
#include "RdbmsInterface.h"

// Store operations of ours beside the statics of KolmNamedObj: the scanner's full load and
// the kind look-up of the command line.
namespace KOLM {

struct StoredNamedObject {
    unsigned id = 0;
    unsigned storeKey = 0;
    unsigned kind = 0;  // as stored; the caller checks it against NaObjType
    std::string name;
    std::string content;
};

// Calls `visit` for every record of every store key and kind, in id order, from one
// consistent reading of the store. False when the store cannot be read.
bool forEachNamedObject(RdbmsInterface& db, const std::function<void(const StoredNamedObject&)>& visit);

enum class Lookup { Found, Missing, Failed };

// The kind and store key of one record.
Lookup getNamedObjectKind(RdbmsInterface& db, unsigned id, unsigned& kind, unsigned& storeKey);

// "notify", "stamp", "quarantine", "archive"; "unknown" for any other value.
const char* namedObjectKindName(unsigned kind);

}  // namespace KOLM
