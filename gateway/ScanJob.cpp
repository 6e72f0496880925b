#include "ScanJob.h"

#include <atomic>
#include <thread>

#include "DoneLog.h"
#include "SafeText.h"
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

}  // namespace

void requestScanStop() { g_stop.store(true); }
bool scanStopRequested() { return g_stop.load(); }

ScanSummary runScan(const ScanRequest& request, const std::vector<ScanInput>& inputs, const HostServices& host) {
    ScanSummary summary;
    std::vector<MessageOutcome> outcomes(inputs.size());
    std::vector<char> todo(inputs.size(), 1);
    for (size_t i = 0; i < inputs.size(); ++i) {
        outcomes[i].input = inputs[i].path;
        outcomes[i].fate = Fate::NotStarted;
    }

    if (request.skipDone) {
        DoneLog done;
        std::string error;
        if (!DoneLog::load(host.spool.doneLog(), done, error)) {
            // Without the log a rerun could deliver twice: do nothing rather than guess.
            for (size_t i = 0; i < inputs.size(); ++i) {
                outcomes[i].reason = error;
                todo[i] = 0;
            }
        } else {
            for (size_t i = 0; i < inputs.size(); ++i) {
                const DoneRecord* r = done.find(inputDigest(inputs[i].bytes));
                if (r == nullptr) continue;
                outcomes[i].fate = Fate::Skipped;
                outcomes[i].queueId = r->queueId;
                outcomes[i].reason = "already " + r->outcome + " as " + r->queueId;
                todo[i] = 0;
            }
        }
    }

    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < inputs.size(); i = next++) {
            if (!todo[i]) continue;
            if (scanStopRequested()) continue;  // left NotStarted: the input is untouched
            outcomes[i] = processMessage(request, inputs[i], host);
            if (!outcomes[i].output.empty()) {
                std::string path = reportPath(outcomes[i].output);
                if (writeFileAtomically(path, dumpJson(reportJson(outcomes[i]), 2) + "\n") != 0) {
                    outcomes[i].reason += (outcomes[i].reason.empty() ? "" : "; ") + ("cannot write '" + path + "'");
                    outcomes[i].fate = Fate::Unplaced;
                }
            }
        }
    };
    unsigned jobs = request.jobs == 0 ? 1 : request.jobs;
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs && j < inputs.size(); ++j) threads.emplace_back(worker);
    worker();
    for (auto& t : threads) t.join();

    for (const auto& o : outcomes) {
        summary.messages.push_back(reportJson(o));
        summary.allSucceeded = summary.allSucceeded && o.allSucceeded;
        std::string line = visible(o.input) + ": " + fateName(o.fate) + (o.reason.empty() ? "" : " (" + visible(o.reason) + ")");
        if (o.fate == Fate::Unplaced || o.fate == Fate::NotStarted) summary.unplaced.push_back(line);
        if (o.fate == Fate::BadRequest) summary.badRequests.push_back(line);
    }
    return summary;
}

}  // namespace gw
