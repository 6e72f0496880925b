#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

namespace gw {

// The done log (<spool>/done.log): one JSON line per finished input, appended and synced when the
// input's outcome is final. The line is the commit point of the message's spool files (see
// SpoolTransaction): files it lists exist, or exist as "<name>.tmp" until the next start renames
// them. It is also what `scan --skip-done` reads to leave alone inputs that an earlier run
// (perhaps one that was killed) already finished, so a rerun delivers nothing twice.
struct DoneRecord {
    std::string digest;   // SHA-256 of the input's bytes, lower-case hex
    std::string queueId;
    std::string input;    // the input's path as given
    std::string outcome;  // delivered, held, consumed, written
    std::vector<std::string> files;
};

// SHA-256 of the bytes, lower-case hex.
std::string inputDigest(const std::string& bytes);

// The record's line, without the newline.
std::string doneRecordLine(const DoneRecord& record, const std::vector<std::string>& removed = {});

// 0 or an errno value. `removed`: files the commit takes away (a queued message's claimed files,
// see QueueStore.h), removed once the record's files are visible; the next start removes any
// that a crash left behind.
int appendDoneRecord(const std::string& path, const DoneRecord& record,
                     const std::vector<std::string>& removed = {});

class DoneLog {
public:
    // A missing log is an empty one. A line that does not parse (the last one, cut by a crash)
    // is skipped. False with a reason only when the file exists but cannot be read.
    static bool load(const std::string& path, DoneLog& out, std::string& error);

    const DoneRecord* find(const std::string& digest) const;
    bool committed(const std::string& file) const { return _files.count(file) != 0; }
    // A commit line lists this file as taken away.
    bool removed(const std::string& file) const { return _removed.count(file) != 0; }
    size_t size() const { return _byDigest.size(); }

private:
    std::map<std::string, DoneRecord> _byDigest;
    std::set<std::string> _files;
    std::set<std::string> _removed;
};

}  // namespace gw
