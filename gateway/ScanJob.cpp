#include "ScanJob.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "CommitGroup.h"
#include "DoneLog.h"
#include "SafeText.h"
#include "ScanInputs.h"
#include "ScanProgress.h"
#include "ScanReport.h"

namespace gw {
namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

std::string reportPath(const std::string& output) {
    // <out>/<name>.eml -> <out>/<name>.json
    return output.substr(0, output.size() - 4) + ".json";
}

// What is kept of a message once its report is written: enough for the summary and the exit
// status, a few dozen bytes, so that a batch of any size costs little beyond its input list.
struct Settled {
    Fate fate = Fate::NotStarted;
    bool allSucceeded = true;
    std::string reason;  // only where the summary names the message
};

bool namedInSummary(Fate fate) { return fate == Fate::Unplaced || fate == Fate::NotStarted || fate == Fate::BadRequest; }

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

// A run killed while it wrote its --out copies leaves "<name>.eml.tmp<n>" and "<name>.json.tmp<n>"
// (atomicTemporaryName) beside them, where <name> is an input's stem or "<stem>-<k>". Only those
// of this run's inputs are touched: another run writing other names into the same folder keeps
// its own. A report that was whole and synced, for a message that the done log (`done`, when
// read) finished, was only waiting for its rename: it is put in place rather than thrown away.
void sweepOutputTemporaries(const std::vector<ScanInput>& inputs, const DoneLog* done) {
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
                renameFile(f.first, f.second) == 0) {
                renamed = true;
                continue;
            }
            ::unlink(f.first.c_str());
        }
        if (renamed) syncDirectory(folder.first);
    }
}

// One line for each line of the done log that was passed over, up to a few dozen.
void logIgnoredLines(const HostServices& host, const DoneLog& done) {
    if (host.log == nullptr) return;
    constexpr size_t kShown = 20;
    const auto& ignored = done.ignored();
    const std::string path = visible(host.spool.doneLog());
    for (size_t i = 0; i < ignored.size() && i < kShown; ++i) {
        host.log->log(1, "done log '%s': %s: ignored", path.c_str(), ignored[i].c_str());
    }
    if (ignored.size() > kShown) {
        host.log->log(1, "done log '%s': %zu more lines ignored", path.c_str(), ignored.size() - kShown);
    }
}

}  // namespace

void requestScanStop() { g_stop.store(true); }
bool scanStopRequested() { return g_stop.load(); }

ScanSummary runScan(const ScanRequest& request, const std::vector<ScanInput>& inputs, const HostServices& host) {
    ScanSummary summary;
    std::vector<Settled> settled(inputs.size());
    std::vector<MessageOutcome> reports(request.keepReports ? inputs.size() : 0);
    for (size_t i = 0; i < reports.size(); ++i) {
        reports[i].input = inputs[i].path;
        reports[i].fate = Fate::NotStarted;
    }

    DoneLog done;
    if (request.skipDone) {
        std::string doneError;
        if (!DoneLog::load(host.spool.doneLog(), done, doneError)) {
            // Without the log a rerun could deliver twice: no input is touched rather than guessed.
            if (host.log != nullptr) host.log->log(1, "%s: no input is started", visible(doneError).c_str());
            for (size_t i = 0; i < inputs.size(); ++i) {
                if (request.keepReports) {
                    reports[i].reason = doneError;
                    summary.messages.push_back(reportJson(reports[i]));
                }
                summary.unplaced.push_back(visible(inputs[i].path) + ": " + fateName(Fate::NotStarted) + " (" +
                                           visible(doneError) + ")");
            }
            return summary;
        }
        logIgnoredLines(host, done);
    }
    sweepOutputTemporaries(inputs, request.skipDone ? &done : nullptr);

    ScanProgress progress(inputs.size(), request.progress);
    auto keep = [&](size_t i, MessageOutcome&& o) {
        settled[i].fate = o.fate;
        settled[i].allSucceeded = o.allSucceeded;
        if (namedInSummary(o.fate)) settled[i].reason = o.reason;
        if (request.keepReports) {
            if (o.input.empty()) o.input = inputs[i].path;
            reports[i] = std::move(o);
        }
        progress.advance();
    };
    // An input that ends before it is processed.
    auto settle = [&](size_t i, Fate fate, std::string reason, std::string queueId = std::string()) {
        MessageOutcome o;
        o.fate = fate;
        o.reason = std::move(reason);
        o.queueId = std::move(queueId);
        keep(i, std::move(o));
    };
    // With --out, each written message gets its report beside it.
    auto reportOf = [](const MessageOutcome& o, std::string& path, std::string& content) {
        if (o.output.empty() || o.output == "-") return false;
        path = reportPath(o.output);
        content = dumpJson(reportJson(o), 2) + "\n";
        return true;
    };
    // Messages become durable in groups: one round of syncs for many messages.
    auto group = std::make_unique<CommitGroup>(host.spool.doneLog(), request.commitGroup);

    // Reads (when it is its turn), skips or processes one input, and keeps what is to be kept.
    auto runOne = [&](size_t i) {
        ScanInput input;
        const ScanInput* in = &inputs[i];
        if (inputs[i].readWhenStarted) {
            input.path = inputs[i].path;
            input.output = inputs[i].output;
            std::string error;
            if (!readInput(input.path, input.bytes, error)) {
                // Changed since it was checked: left where it is, for the caller to try again.
                if (host.log != nullptr && host.log->level >= 1) {
                    host.log->log(1, "-: input=%s fate=%s reason=%s", visible(input.path).c_str(),
                                  fateName(Fate::Unplaced), visible(error).c_str());
                }
                settle(i, Fate::Unplaced, error);
                return;
            }
            in = &input;
        }
        if (request.skipDone) {
            const std::string digest = inputDigest(in->bytes);
            if (const DoneRecord* r = done.find(digest)) {
                settle(i, Fate::Skipped, "already " + r->outcome + " as " + r->queueId, r->queueId);
                return;
            }
            // An earlier run started this input and did not finish it: what it already did
            // outside the spool (sends a peer took, the --out file it wrote) is not done twice.
            if (in != &input) input = inputs[i];
            input.earlierRuns = &done;
            const std::string* earlierOutput = done.output(digest);
            if (earlierOutput != nullptr && !input.output.empty() && input.output != "-" &&
                parentOf(*earlierOutput) == parentOf(input.output)) {
                input.output = *earlierOutput;
            }
            in = &input;
        }
        processMessage(request, *in, host, GroupedFinish{*group, reportOf, [&, i](MessageOutcome&& o) {
                                                             keep(i, std::move(o));
                                                         }});
    };

    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < inputs.size(); i = next++) {
            if (scanStopRequested()) continue;  // left NotStarted: the input is untouched
            runOne(i);
        }
    };
    unsigned jobs = request.jobs == 0 ? 1 : request.jobs;
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs && j < inputs.size(); ++j) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();
    group.reset();  // the last messages settle here, before the summary reads their outcomes

    for (size_t i = 0; i < inputs.size(); ++i) {
        const Settled& o = settled[i];
        if (request.keepReports) summary.messages.push_back(reportJson(reports[i]));
        summary.allSucceeded = summary.allSucceeded && o.allSucceeded;
        if (!namedInSummary(o.fate)) continue;
        std::string line = visible(inputs[i].path) + ": " + fateName(o.fate) + (o.reason.empty() ? "" : " (" + visible(o.reason) + ")");
        (o.fate == Fate::BadRequest ? summary.badRequests : summary.unplaced).push_back(line);
    }
    return summary;
}

}  // namespace gw
