#pragma once
// A temporary directory for store files, removed with everything in it at the end of a test.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace storetest {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fa-store-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) _dir = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!_dir.empty()) std::filesystem::remove_all(_dir, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !_dir.empty(); }
    const std::string& dir() const { return _dir; }
    std::string path(const std::string& name) const { return _dir + "/" + name; }

    // A file that exists but is no database.
    std::string notADatabase() const {
        std::string p = path("not-a-store.db");
        std::ofstream(p, std::ios::binary) << "This is a text file, long enough to have a header of 100 bytes "
                                              "that SQLite would read as its own, but it is not.\n";
        return p;
    }

private:
    std::string _dir;
};

}  // namespace storetest
