#pragma once
#include <map>
#include <memory>

#include "KolmNamedObj.h"

// The scanner's cache of named-object records, filled once at start-up and only read
// while messages are processed.
class NamedObjMgrForScanner {
public:
    // The record with this id, or null. The manager keeps ownership.
    const KolmNamedObj* find(unsigned id) const {
        auto it = _objects.find(id);
        return it == _objects.end() ? nullptr : it->second.get();
    }

    void add(unsigned id, std::unique_ptr<KolmNamedObj> record) { _objects[id] = std::move(record); }
    size_t size() const { return _objects.size(); }
    const std::map<unsigned, std::unique_ptr<KolmNamedObj>>& objects() const { return _objects; }

private:
    std::map<unsigned, std::unique_ptr<KolmNamedObj>> _objects;
};
