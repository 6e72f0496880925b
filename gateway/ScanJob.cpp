#include "ScanJob.h"

#include <atomic>
#include <thread>

#include "CommitGroup.h"
#include "DoneLog.h"
#include "SafeText.h"
#include "ScanInputs.h"
#include "ScanProgress.h"
#include "ScanReport.h"
#include "SpoolFiles.h"

namespace gw {
namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

std::string reportPath(const std::string& output) {
    // <out>/<name>.eml -> <out>/<name>.json
    return output.substr(0, output.size() - 4) + ".json";
}

// What is kept of an outcome once its report is written: enough for the summary and exit status.
MessageOutcome slim(MessageOutcome&& o) {
    MessageOutcome kept;
    kept.input = std::move(o.input);
    kept.queueId = std::move(o.queueId);
    kept.fate = o.fate;
    kept.reason = std::move(o.reason);
    kept.allSucceeded = o.allSucceeded;
    return kept;
}

}  // namespace

void requestScanStop() { g_stop.store(true); }
bool scanStopRequested() { return g_stop.load(); }

ScanSummary runScan(const ScanRequest& request, const std::vector<ScanInput>& inputs, const HostServices& host) {
    ScanSummary summary;
    std::vector<MessageOutcome> outcomes(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        outcomes[i].input = inputs[i].path;
        outcomes[i].fate = Fate::NotStarted;
    }

    DoneLog done;
    bool doneLoaded = true;
    std::string doneError;
    if (request.skipDone) doneLoaded = DoneLog::load(host.spool.doneLog(), done, doneError);

    ScanProgress progress(inputs.size(), request.progress);
    auto keep = [&](size_t i, MessageOutcome&& o) {
        outcomes[i] = request.keepReports ? std::move(o) : slim(std::move(o));
        progress.advance();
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
                outcomes[i].fate = Fate::Unplaced;
                outcomes[i].reason = error;
                if (host.log != nullptr && host.log->level >= 1) {
                    host.log->log(1, "-: input=%s fate=%s reason=%s", visible(input.path).c_str(),
                                  fateName(Fate::Unplaced), visible(error).c_str());
                }
                progress.advance();
                return;
            }
            in = &input;
        }
        if (request.skipDone) {
            if (!doneLoaded) {
                // Without the log a rerun could deliver twice: do nothing rather than guess.
                outcomes[i].reason = doneError;
                progress.advance();
                return;
            }
            if (const DoneRecord* r = done.find(inputDigest(in->bytes))) {
                outcomes[i].fate = Fate::Skipped;
                outcomes[i].queueId = r->queueId;
                outcomes[i].reason = "already " + r->outcome + " as " + r->queueId;
                progress.advance();
                return;
            }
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

    for (const auto& o : outcomes) {
        if (request.keepReports) summary.messages.push_back(reportJson(o));
        summary.allSucceeded = summary.allSucceeded && o.allSucceeded;
        std::string line = visible(o.input) + ": " + fateName(o.fate) + (o.reason.empty() ? "" : " (" + visible(o.reason) + ")");
        if (o.fate == Fate::Unplaced || o.fate == Fate::NotStarted) summary.unplaced.push_back(line);
        if (o.fate == Fate::BadRequest) summary.badRequests.push_back(line);
    }
    return summary;
}

}  // namespace gw
