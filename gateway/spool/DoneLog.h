#pragma once
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FileEnv.h"
#include "Status.h"
#include "RecipientOutcome.h"

namespace gw {

// The done log (<spool>/done.log): one JSON line per finished input, appended and synced when the
// input's outcome is final. The line is the commit point of the message's spool files (see
// SpoolTransaction): files it lists exist, or exist as "<name>.tmp" until the next start renames
// them. It is also what `scan --skip-done` reads to leave alone inputs that an earlier run
// (perhaps one that was killed) already finished, so a rerun delivers nothing twice.
//
// Lines of version 2 start with {"v":2,"time":"<UTC, milliseconds>"}; version 1 lines (no time)
// are still read. Two more kinds of line, written unsynced before the input's commit, tell a
// rerun what an unfinished input already did outside the spool: "sent" (a relay or handoff peer
// took the message: a rerun does not send it again) and "output" (the --out copy it was writing:
// a rerun writes the same file rather than a second copy). They carry the input's digest as
// "input_digest", never "digest", so no reader takes them for a finished input. Losing one costs
// a duplicate, never a message.
//
// Appends never cut the file back (other processes append under the spool's shared lock). A
// write that a full disk tears leaves a partial last line; the next append starts on a fresh line
// (appendRecords), and the reader passes over a line that does not parse and says so. Starting on
// a fresh line was chosen over framing each record with a length and a checksum because the log
// stays one JSON object per line, which the version 1 lines already are and administrators grep.
struct DoneRecord {
    std::string digest;   // SHA-256 of the input's bytes, lower-case hex
    std::string queueId;
    std::string input;    // the input's path as given
    std::string outcome;  // delivered, held, consumed, written
    std::vector<std::string> files;
};

// A peer took a message for an input before the input was finished.
struct SentRecord {
    std::string digest;    // the input's
    unsigned send = 0;     // which of the input's sends, counted from 1 in the order they are made
    std::string peer;      // "relay HOST:PORT", "handoff peer HOST:PORT"
    std::string envelope;  // envelopeKey() of what was sent
    std::string reply;     // the peer's final reply
    std::vector<RecipientOutcome> refused;  // recipients the peer did not take
};

// SHA-256 of the bytes, lower-case hex.
std::string inputDigest(const std::string& bytes);
// A short fixed key of an envelope (SHA-256 of the sender and recipients), so that a recorded send
// is matched only by the same envelope.
std::string envelopeKey(const std::string& sender, const std::vector<std::string>& recipients);

// The record's line, without the newline.
std::string doneRecordLine(const DoneRecord& record, const std::vector<std::string>& removed = {});
std::string sentRecordLine(const SentRecord& record);
std::string outputRecordLine(const std::string& digest, const std::string& output);

// `removed`: files the commit takes away (a queued message's claimed files,
// see QueueStore.h), removed once the record's files are visible; the next start removes any
// that a crash left behind.
Status appendDoneRecord(const std::string& path, const DoneRecord& record,
                        const std::vector<std::string>& removed = {}, FileEnv& env = FileEnv::system());
// Appends a "sent" line without syncing it (a lost line costs one duplicate).
Status appendSentRecord(const std::string& path, const SentRecord& record, FileEnv& env = FileEnv::system());

class DoneLog {
public:
    // A missing log is an empty one. A line that does not parse (the last one, cut by a crash, or
    // one a full disk tore) is skipped and noted in ignored(). False with a reason only when the
    // file exists but cannot be read.
    static Status load(const std::string& path, DoneLog& out);

    const DoneRecord* find(const std::string& digest) const;
    bool committed(const std::string& file) const { return _files.count(file) != 0; }
    // A commit line lists this file as taken away.
    bool removed(const std::string& file) const { return _removed.count(file) != 0; }
    size_t size() const { return _byDigest.size(); }
    // A commit line names this queue id: the message it belongs to is finished.
    bool finishedQueueId(const std::string& queueId) const { return _queueIds.count(queueId) != 0; }
    // The `send`-th send of the input, when a peer took it; null otherwise.
    const SentRecord* sent(const std::string& digest, unsigned send) const;
    // The --out file an earlier run wrote (or was writing) for the input; null when none.
    const std::string* output(const std::string& digest) const;
    // One text for each line passed over ("line 17 does not parse"), in file order.
    const std::vector<std::string>& ignored() const { return _ignored; }

private:
    // Takes one parsed line in; throws nlohmann's exceptions for a field of the wrong type.
    static void readRecord(const nlohmann::json& line, DoneLog& out);

    std::map<std::string, DoneRecord> _byDigest;
    std::set<std::string> _files;
    std::set<std::string> _removed;
    std::set<std::string> _queueIds;
    std::map<std::pair<std::string, unsigned>, SentRecord> _sent;
    std::map<std::string, std::string> _outputs;
    std::vector<std::string> _ignored;
};

}  // namespace gw
