#include "ScanJob.h"

#include <atomic>
#include <memory>
#include <thread>

#include "CommitGroup.h"
#include "DoneLog.h"
#include "OutputSweep.h"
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
        const Status loaded = DoneLog::load(host.spool.doneLog(), done);
        const std::string& doneError = loaded.text();
        if (!loaded.ok()) {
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
    sweepOutputTemporaries(inputs, request.skipDone ? &done : nullptr, host.files);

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
        content = reportText(o);
        return true;
    };
    // Messages become durable in groups: one round of syncs for many messages.
    auto group = std::make_unique<CommitGroup>(host.spool.doneLog(), request.commitGroup, host.files);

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
