/*
 * Loads every corpus message into memory once, in a fixed order, so each benchmark reads from RAM
 * and sees the same messages in the same sequence.
 */
#pragma once
// The mail the benchmarks run on: the shared mime-samples and tests/data/mime, read once.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace benchcorpus {

inline void addDir(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // rfind with position 0 is a prefix test, so LICENSE* and README* files are skipped along
        // with the dot entries.
        if (n == "." || n == ".." || n.rfind("LICENSE", 0) == 0 || n.rfind("README", 0) == 0) continue;
        names.push_back(dir + "/" + n);
    }
    closedir(d);
    // readdir gives names in no set order; sorting keeps the corpus order the same on every
    // machine.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::ifstream f(n, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        out.push_back(ss.str());
    }
}

// Built on the first call, then shared by all callers.
inline const std::vector<std::string>& corpus() {
    static const std::vector<std::string> messages = [] {
        std::vector<std::string> m;
        // A missing directory adds nothing rather than failing, so the corpus can be empty.
        addDir(std::string(FA_CORPUS_DIR) + "/mime-samples", m);
        addDir(std::string(FA_TEST_DATA) + "/mime", m);
        return m;
    }();
    return messages;
}

inline int64_t corpusBytes() {
    int64_t n = 0;
    for (const std::string& m : corpus()) n += static_cast<int64_t>(m.size());
    return n;
}

}  // namespace benchcorpus
