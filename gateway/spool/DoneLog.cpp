#include "DoneLog.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include <nlohmann/json.hpp>

#include "SpoolFiles.h"
#include "UniqueFd.h"

namespace gw {
namespace {

constexpr int kRecordVersion = 2;

std::string hex(const uint8_t* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string out(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0xf];
    }
    return out;
}

// Now, in UTC to the millisecond: "2026-12-13T16:30:01.123Z".
std::string nowUtc() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm utc {};
    ::gmtime_r(&ts.tv_sec, &utc);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return text;
}

// Every record starts with its version and time, in that order, so a line reads from the left.
nlohmann::ordered_json recordHead() { return {{"v", kRecordVersion}, {"time", nowUtc()}}; }

std::string dumpLine(const nlohmann::ordered_json& line) {
    // Paths and replies from mail need not be UTF-8: replaced rather than thrown over.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> stringsOf(const nlohmann::json& j, const char* key) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return out;
    for (const auto& v : *it) {
        if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
}

std::string stringOf(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// SHA-256, as the done log has always recorded it. Nettle's uses the processor's SHA
// instructions where there are some: hashing every input was most of a batch's CPU before.
std::string inputDigest(const std::string& bytes) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    return hex(digest, sizeof digest);
}

std::string envelopeKey(const std::string& sender, const std::vector<std::string>& recipients) {
    // NUL cannot occur in an address that passed the envelope checks: it separates them here.
    std::string text = sender;
    for (const auto& r : recipients) text += std::string(1, '\0') + r;
    return inputDigest(text).substr(0, 32);
}

// After the version and the time, the keys keep the alphabetical order version 1 wrote them in,
// so that what administrators and scripts grep for ("outcome":"held","queue_id":...) still matches.
std::string doneRecordLine(const DoneRecord& record, const std::vector<std::string>& removed) {
    nlohmann::ordered_json line = recordHead();
    line["digest"] = record.digest;
    line["files"] = record.files;
    line["input"] = record.input;
    line["outcome"] = record.outcome;
    line["queue_id"] = record.queueId;
    if (!removed.empty()) line["removed"] = removed;
    return dumpLine(line);
}

std::string sentRecordLine(const SentRecord& record) {
    nlohmann::ordered_json line = recordHead();
    line["envelope"] = record.envelope;
    line["event"] = "sent";
    line["input_digest"] = record.digest;
    line["peer"] = record.peer;
    nlohmann::ordered_json refused = nlohmann::ordered_json::array();
    for (const auto& r : record.refused) {
        refused.push_back({{"address", r.address}, {"code", r.code}, {"reply", r.reply}, {"temporary", r.temporary}});
    }
    line["refused"] = refused;
    line["reply"] = record.reply;
    line["send"] = record.send;
    return dumpLine(line);
}

std::string outputRecordLine(const std::string& digest, const std::string& output) {
    nlohmann::ordered_json line = recordHead();
    line["event"] = "output";
    line["input_digest"] = digest;
    line["output"] = output;
    return dumpLine(line);
}

Status appendDoneRecord(const std::string& path, const DoneRecord& record, const std::vector<std::string>& removed,
                        FileEnv& env) {
    return appendLine(path, doneRecordLine(record, removed), env);
}

Status appendSentRecord(const std::string& path, const SentRecord& record, FileEnv& env) {
    return appendRecords(path, {sentRecordLine(record)}, false, env).status;
}

void DoneLog::readRecord(const nlohmann::json& j, DoneLog& out) {
    std::string event = stringOf(j, "event");
    if (event == "sent") {
        SentRecord s;
        s.digest = stringOf(j, "input_digest");
        auto send = j.find("send");
        if (send == j.end() || !send->is_number_unsigned() || s.digest.empty()) return;
        s.send = send->get<unsigned>();
        s.peer = stringOf(j, "peer");
        s.envelope = stringOf(j, "envelope");
        s.reply = stringOf(j, "reply");
        auto refused = j.find("refused");
        if (refused != j.end() && refused->is_array()) {
            for (const auto& r : *refused) {
                if (!r.is_object()) continue;
                RecipientOutcome o;
                o.address = stringOf(r, "address");
                o.code = r.value("code", 0);
                o.reply = stringOf(r, "reply");
                o.temporary = r.value("temporary", false);
                s.refused.push_back(std::move(o));
            }
        }
        out._sent[{s.digest, s.send}] = std::move(s);
        return;
    }
    if (event == "output") {
        std::string digest = stringOf(j, "input_digest"), output = stringOf(j, "output");
        if (!digest.empty() && !output.empty()) out._outputs[digest] = output;
        return;
    }
    std::string digest = stringOf(j, "digest");
    if (digest.empty()) return;  // a kind of line this reader does not know
    DoneRecord r;
    r.digest = digest;
    r.queueId = stringOf(j, "queue_id");
    r.input = stringOf(j, "input");
    r.outcome = stringOf(j, "outcome");
    r.files = stringsOf(j, "files");
    out._files.insert(r.files.begin(), r.files.end());
    if (!r.queueId.empty()) out._queueIds.insert(r.queueId);
    for (auto& f : stringsOf(j, "removed")) out._removed.insert(std::move(f));
    out._byDigest[r.digest] = std::move(r);
}

Status DoneLog::load(const std::string& path, DoneLog& out) {
    out = DoneLog();
    // Temporary, all of them: without the log nothing is started, and the log comes back.
    auto failure = [&path](const char* step, int error) {
        return Status::temporaryFailure("cannot read done log '" + path + "': " + std::strerror(error), error, step);
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return Status();
        return failure("open", errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Status::temporaryFailure("cannot read done log '" + path + "': not a regular file");
    }
    size_t number = 0;
    auto take = [&](const std::string& line) {
        ++number;
        if (line.empty()) return;  // the line end an append put after a torn line
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) {
            out._ignored.push_back("line " + std::to_string(number) + " does not parse");
            return;
        }
        try {
            readRecord(j, out);
        } catch (const nlohmann::json::exception&) {
            out._ignored.push_back("line " + std::to_string(number) + " has a field of the wrong type");
        }
    };
    // Read in pieces: a log of many runs need not fit in memory twice.
    std::string pending;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure("read", errno);
        }
        if (n == 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            take(pending.substr(start, end - start));
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) take(pending);
    // What an input did before it was finished matters no more once it is: a rerun skips it.
    for (auto it = out._sent.begin(); it != out._sent.end();) {
        it = out._byDigest.count(it->first.first) != 0 ? out._sent.erase(it) : std::next(it);
    }
    for (auto it = out._outputs.begin(); it != out._outputs.end();) {
        it = out._byDigest.count(it->first) != 0 ? out._outputs.erase(it) : std::next(it);
    }
    return Status();
}

const DoneRecord* DoneLog::find(const std::string& digest) const {
    auto it = _byDigest.find(digest);
    return it == _byDigest.end() ? nullptr : &it->second;
}

const SentRecord* DoneLog::sent(const std::string& digest, unsigned send) const {
    auto it = _sent.find({digest, send});
    return it == _sent.end() ? nullptr : &it->second;
}

const std::string* DoneLog::output(const std::string& digest) const {
    auto it = _outputs.find(digest);
    return it == _outputs.end() ? nullptr : &it->second;
}

}  // namespace gw
