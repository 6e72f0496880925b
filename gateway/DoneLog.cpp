#include "DoneLog.h"

#include <glib.h>

#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "SafeText.h"
#include "SpoolFiles.h"

namespace gw {

std::string inputDigest(const std::string& bytes) {
    gchar* hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                             bytes.size());
    std::string out = hex ? hex : "";
    g_free(hex);
    return out;
}

std::string doneRecordLine(const DoneRecord& record, const std::vector<std::string>& removed) {
    nlohmann::json line = {{"v", 1},
                           {"digest", record.digest},
                           {"queue_id", record.queueId},
                           {"input", record.input},
                           {"outcome", record.outcome},
                           {"files", record.files}};
    if (!removed.empty()) line["removed"] = removed;
    return dumpJson(line);
}

int appendDoneRecord(const std::string& path, const DoneRecord& record, const std::vector<std::string>& removed) {
    return appendLine(path, doneRecordLine(record, removed));
}

bool DoneLog::load(const std::string& path, DoneLog& out, std::string& error) {
    out = DoneLog();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;
        error = "cannot read done log '" + path + "'";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("digest") || !j["digest"].is_string()) continue;
        DoneRecord r;
        r.digest = j["digest"].get<std::string>();
        r.queueId = j.value("queue_id", std::string());
        r.input = j.value("input", std::string());
        r.outcome = j.value("outcome", std::string());
        if (j.contains("files") && j["files"].is_array()) {
            for (const auto& f : j["files"]) {
                if (!f.is_string()) continue;
                r.files.push_back(f.get<std::string>());
                out._files.insert(r.files.back());
            }
        }
        if (j.contains("removed") && j["removed"].is_array()) {
            for (const auto& f : j["removed"]) {
                if (f.is_string()) out._removed.insert(f.get<std::string>());
            }
        }
        out._byDigest[r.digest] = std::move(r);
    }
    if (in.bad()) {
        error = "cannot read done log '" + path + "'";
        return false;
    }
    return true;
}

const DoneRecord* DoneLog::find(const std::string& digest) const {
    auto it = _byDigest.find(digest);
    return it == _byDigest.end() ? nullptr : &it->second;
}

}  // namespace gw
