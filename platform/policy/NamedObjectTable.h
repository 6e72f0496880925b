#pragma once
#include <cstddef>
#include <cstdint>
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

// Ours: the store's change counter, counted up by every write of a record (0 for a store that
// was never written). A scanner compares it with the count it loaded its named objects at.
bool readChangeCount(RdbmsInterface& db, std::int64_t& count);

// Ours: copies every record of `from` into `to`, ids, names, contents and flags as they are,
// in one transaction of `to`; `to` must hold no record. The id counter of `to` is raised to that
// of `from`, so that no id `from` ever handed out is handed out again. False with the reason
// in `error` (and `to` unchanged).
bool copyNamedObjects(RdbmsInterface& from, RdbmsInterface& to, std::size_t& copied, std::string& error);

// "notify", "stamp", "quarantine", "archive"; "unknown" for any other value.
const char* namedObjectKindName(unsigned kind);

}  // namespace KOLM
