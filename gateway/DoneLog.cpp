/*
 * Writes and reads the done log, one JSON object per line keyed by the SHA-256 hex digest of an
 * input. appendDoneRecord builds a line with doneRecordLine and appends it; DoneLog::load rebuilds
 * the log from scratch into a digest-keyed table plus sets of every listed and removed file name,
 * which find then serves.
 */
#include "DoneLog.h"

#include <nettle/sha2.h>

#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "SafeText.h"
#include "SpoolFiles.h"

namespace gw {

// SHA-256, as the done log has always recorded it. Nettle's uses the processor's SHA
// instructions where there are some: hashing every input was most of a batch's CPU before.
std::string inputDigest(const std::string& bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static const char kHex[] = "0123456789abcdef";
    // 32 digest bytes give 64 lowercase hex characters, high nibble first: a byte 0xA7 writes
    // "a7".
    std::string out(2 * sizeof digest, '0');
    for (size_t i = 0; i < sizeof digest; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xf];
    }
    return out;
}

std::string doneRecordLine(const DoneRecord& record, const std::vector<std::string>& removed) {
    nlohmann::json line = {{"v", 1},
                           {"digest", record.digest},
                           {"queue_id", record.queueId},
                           {"input", record.input},
                           {"outcome", record.outcome},
                           {"files", record.files}};
    // The key is left out when nothing was removed, and load treats a missing key as no removals.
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
        // A log that does not exist yet loads as empty and counts as success.
        if (errno == ENOENT) return true;
        error = "cannot read done log '" + path + "'";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Parsing without exceptions yields a discarded value on a malformed line, which is not an
        // object, so broken or digest-less lines are skipped.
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
        // A later line with the same digest replaces the earlier record, though files from both
        // stay in the file set.
        out._byDigest[r.digest] = std::move(r);
    }
    // Reaching end of file sets only eof/fail; bad() flags a real read error.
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
