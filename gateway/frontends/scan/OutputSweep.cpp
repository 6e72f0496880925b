// Sweeps the temporary files a killed scan left in its --out folders. A report is put in place
// only when it parses whole and its queue id is committed in the done log, so no report ever
// tells of a commit that did not happen; what a crash during the sweep leaves is what was there,
// less what was already removed or renamed.
#include "OutputSweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "ScanInputs.h"
#include "SpoolFiles.h"

namespace gw {
namespace {

// The name an input's --out copy starts from (outputNames): its base name without extension.
std::string outputStem(const std::string& input) {
    std::string name = input == kStdinInput ? std::string("stdin") : input;
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return safeFileName(name);
}

bool allDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

void sweepOutputTemporaries(const std::vector<ScanInput>& inputs, const DoneLog* done, FileEnv& env) {
    std::map<std::string, std::set<std::string>> stems;  // folder -> stems of this run's inputs
    for (const auto& in : inputs) {
        if (in.output.empty() || in.output == "-") continue;
        stems[parentOf(in.output)].insert(outputStem(in.path));
    }
    // The final name a temporary of ours stands for; empty when it is none of ours.
    auto finalOf = [](const std::set<std::string>& folderStems, const std::string& name) {
        size_t tmp = name.rfind(".tmp");
        if (tmp == std::string::npos || !allDigits(name.substr(tmp + 4))) return std::string();
        std::string final = name.substr(0, tmp);
        size_t dot = final.rfind('.');
        if (dot == std::string::npos || (final.substr(dot) != ".eml" && final.substr(dot) != ".json")) return std::string();
        std::string stem = final.substr(0, dot);
        size_t dash = stem.rfind('-');
        bool ours = folderStems.count(stem) != 0 || (dash != std::string::npos && allDigits(stem.substr(dash + 1)) &&
                                                     folderStems.count(stem.substr(0, dash)) != 0);
        return ours ? final : std::string();
    };
    auto committedReport = [done](const std::string& path) {
        if (done == nullptr) return false;
        std::ifstream in(path, std::ios::binary);
        nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
        return report.is_object() && report.contains("queue_id") && report["queue_id"].is_string() &&
               done->finishedQueueId(report["queue_id"].get<std::string>());
    };
    for (const auto& folder : stems) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.first.c_str()), ::closedir);
        if (!dir) continue;
        std::vector<std::pair<std::string, std::string>> found;  // temporary, final
        while (dirent* e = ::readdir(dir.get())) {
            std::string final = finalOf(folder.second, e->d_name);
            if (!final.empty()) found.emplace_back(folder.first + "/" + e->d_name, folder.first + "/" + final);
        }
        bool renamed = false;
        for (const auto& f : found) {
            struct stat st {};
            bool report = f.second.size() > 5 && f.second.compare(f.second.size() - 5, 5, ".json") == 0;
            if (report && ::lstat(f.second.c_str(), &st) != 0 && errno == ENOENT && committedReport(f.first) &&
                renameFile(f.first, f.second, env).ok()) {
                renamed = true;
                continue;
            }
            ::unlink(f.first.c_str());
        }
        if (renamed) (void)syncDirectory(folder.first, env);
    }
}

}  // namespace gw
