#pragma once
#include <map>
#include <string>

#include "KolmTypes.h"

namespace KOLM {

// Per-message map of scan tokens. A text returned by GetToken lives in the map's own
// node, so it stays valid until that token is replaced or removed.
template <class Key>
class TokenMap {
public:
    const char* GetToken(Key key) const {
        auto it = _values.find(key);
        return it == _values.end() ? nullptr : it->second.c_str();
    }

    bool AddReplaceToken(Key key, const char* value) {
        if (value == nullptr) return false;
        _values[key] = value;
        return true;
    }

    bool AddAppendToken(Key key, const char* value, char separator) {
        if (value == nullptr) return false;
        auto it = _values.find(key);
        if (it == _values.end() || it->second.empty()) {
            _values[key] = value;
        } else {
            it->second.push_back(separator);
            it->second.append(value);
        }
        return true;
    }

    std::string RemoveToken(Key key) {
        auto it = _values.find(key);
        if (it == _values.end()) return std::string();
        std::string old = std::move(it->second);
        _values.erase(it);
        return old;
    }

    // Ours: for reports and tests.
    const std::map<Key, std::string>& all() const { return _values; }
    void clear() { _values.clear(); }

private:
    std::map<Key, std::string> _values;
};

}  // namespace KOLM
