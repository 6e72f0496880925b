// What a virus rule costs per message on the path `filteraction scan` runs on one core: parse
// with envelope, host tokens, the walk over the settings file's rules (each part sent to clamd
// over its unix socket when a rule tests "virus"), write back. Every row has the tag rule;
// the baseline of each pair, in the same run and on the same messages, is that rule alone, so
// each ratio is what the scanner costs:
//   BM_<set>_NoScanner    [rule tag] action = tagsubject:F[scanned]
//   BM_<set>_VirusRule    [rule virus] virus = yes, action = deleteattachment:F, then the tag rule
// The sets: Corpus (the shared mime-samples and tests/data/mime as they are), CorpusWithPdf
// (each with a clean 30 KB PDF attached), CorpusWithEicar (each with EICAR attached, which the
// virus rule deletes from every message: virus_fired_per_pass says so).
//
// clamd is a private one (tests/support/PrivateClamd.h) with one signature, so the figures are
// the protocol's and the parts' cost, not the official database's: with that database loaded a
// scan costs more in clamd, never less. Times are wall clock (clamd works in its own process).
// The run ends with one line per pair, "ratio <set>: virus rule / no scanner = ...", for quoting.
// Rows skip, with the reason, when the shared corpus or /usr/sbin/clamd is absent, and a
// VirusRule row whose clamd gave no verdict (held messages) reports an error, not a figure.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveLimits.h"
#include "BenchAttachment.h"
#include "BenchCorpus.h"
#include "BenchHost.h"
#include "ClamdClient.h"
#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "InitActionLib.h"
#include "OvMsg.h"
#include "ParsedMessageFacts.h"
#include "RuleConfig.h"
#include "RuleWalk.h"
#include "ScannerSettings.h"
#include "TokenFiller.h"
#include "support/PrivateClamd.h"

namespace {

using benchcorpus::corpus;
using benchhost::MessagePtr;
using benchhost::NullAdapter;

const char* const kTagRule = "[rule tag]\nid = 2\naction = tagsubject:F[scanned]\n";
const char* const kVirusRule = "[rule virus]\nid = 1\nvirus = yes\naction = deleteattachment:F\n";

bool sharedCorpusPresent() {
    struct stat st {};
    return stat((std::string(FA_CORPUS_DIR) + "/mime-samples").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Host {
    gw::GatewaySettings settings = gw::GatewaySettings::defaults();
    gw::GatewayLog log{0};
    NamedObjMgrForScanner named;
    gw::ArchiveLimits archiveLimits;
    std::unique_ptr<clamdtest::PrivateClamd> clamd;
    gw::ScannerSettings scanner;
    std::string error;  // why the virus rows cannot run

    Host() {
        log.setQuiet(true);
        InitActionLib(settings, log);
        if (!gw::readArchiveLimits(settings, archiveLimits, error)) abort();
        clamd = std::make_unique<clamdtest::PrivateClamd>();
        if (!clamd->ok()) {
            error = clamd->error();
            return;
        }
        scanner.clamd = "unix:" + clamd->socketPath();
        if (!gw::parseClamdAddress(scanner.clamd, scanner.address, error)) return;
    }
};

Host& host() {
    static Host h;
    return h;
}

std::vector<std::string> attachedToEach(const std::string& name, const std::string& type, const std::string& bytes) {
    std::vector<std::string> out;
    for (const std::string& m : corpus()) out.push_back(benchattach::withAttachment(m, name, type, bytes));
    return out;
}

const std::vector<std::string>& pdfCorpus() {
    static const std::vector<std::string> messages = attachedToEach("report.pdf", "application/pdf", benchattach::pdf30k());
    return messages;
}

const std::vector<std::string>& eicarCorpus() {
    static const std::vector<std::string> messages =
        attachedToEach("eicar.com", "application/octet-stream", clamdtest::eicar());
    return messages;
}

// Messages per second of each row's last run, for the ratio lines at the end.
std::map<std::string, double>& rates() {
    static std::map<std::string, double> r;
    return r;
}

enum class Expect { Clean, EveryMessageInfected };

// Every message of `messages` through the whole path with the rules of `rulesText`, once per
// iteration; with `scan`, the parts go to the private clamd.
void runRules(benchmark::State& state, const std::string& row, const std::vector<std::string>& messages,
              const std::string& rulesText, bool scan, Expect expect) {
    if (!sharedCorpusPresent()) {
        state.SkipWithError(("no corpus at " + std::string(FA_CORPUS_DIR) + "/mime-samples").c_str());
        return;
    }
    Host& h = host();
    if (scan && !h.error.empty()) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    gw::RuleSet rules;
    std::string error;
    gw::RuleWalk walk;
    if (!gw::parseRules(rulesText, rules, error) || !gw::checkTypeDetection(rules, error) ||
        (scan && !gw::checkVirusScanner(rules, h.scanner, error)) || !walk.build(&rules, {}, 0, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    walk.setArchiveLimits(h.archiveLimits);
    if (scan) walk.setScanner(h.scanner);
    NullAdapter adapter;
    std::string out;
    size_t virusFired = 0, held = 0, unparsed = 0;
    std::string holdReason;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const std::string& m : messages) {
            int err = 0;
            MessagePtr msg(OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err));
            if (!msg) {
                ++unparsed;
                continue;
            }
            MessagePtr original(walk.needsOriginal() ? OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org",
                                                                              {"b@example.org"}, &err)
                                                     : nullptr);
            KOLM::TokenMap<ScanToken> tokens;
            gw::fillHostTokens(msg.get(), walk.firstId(), m.size(), tokens);
            gw::WalkResult r = walk.run(msg.get(), original.get(), tokens, adapter, h.named, gw::SessionFacts(), m.size());
            for (const std::string& name : r.rulesRun) virusFired += name == "virus" ? 1 : 0;
            if (r.mustHold) {
                ++held;
                if (holdReason.empty()) holdReason = r.holdReason;
            }
            OvMsg_WriteMailMessage(msg.get(), out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double passes = static_cast<double>(state.iterations());
    const double parsed = static_cast<double>(messages.size()) - static_cast<double>(unparsed) / passes;
    // A scanner that gave no verdict, or missed the EICAR it was sent, makes a figure of nothing.
    if (held != 0) {
        state.SkipWithError(("held " + std::to_string(held) + " messages: " + holdReason).c_str());
        return;
    }
    const double wantFired = expect == Expect::EveryMessageInfected && scan ? parsed : 0.0;
    if (static_cast<double>(virusFired) / passes != wantFired) {
        state.SkipWithError(("the virus rule fired " + std::to_string(virusFired) + " times in " +
                             std::to_string(state.iterations()) + " passes, not " + std::to_string(wantFired) +
                             " per pass")
                                .c_str());
        return;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
    state.counters["virus_fired_per_pass"] = static_cast<double>(virusFired) / passes;
    state.counters["unparsed_per_pass"] = static_cast<double>(unparsed) / passes;
    if (seconds > 0) rates()[row] = passes * static_cast<double>(messages.size()) / seconds;
}

const std::string kBothRules = std::string(kVirusRule) + kTagRule;

void BM_Corpus_NoScanner(benchmark::State& s) { runRules(s, "Corpus_NoScanner", corpus(), kTagRule, false, Expect::Clean); }
void BM_Corpus_VirusRule(benchmark::State& s) { runRules(s, "Corpus_VirusRule", corpus(), kBothRules, true, Expect::Clean); }
void BM_CorpusWithPdf_NoScanner(benchmark::State& s) {
    runRules(s, "CorpusWithPdf_NoScanner", pdfCorpus(), kTagRule, false, Expect::Clean);
}
void BM_CorpusWithPdf_VirusRule(benchmark::State& s) {
    runRules(s, "CorpusWithPdf_VirusRule", pdfCorpus(), kBothRules, true, Expect::Clean);
}
void BM_CorpusWithEicar_NoScanner(benchmark::State& s) {
    runRules(s, "CorpusWithEicar_NoScanner", eicarCorpus(), kTagRule, false, Expect::EveryMessageInfected);
}
void BM_CorpusWithEicar_VirusRule(benchmark::State& s) {
    runRules(s, "CorpusWithEicar_VirusRule", eicarCorpus(), kBothRules, true, Expect::EveryMessageInfected);
}

BENCHMARK(BM_Corpus_NoScanner)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Corpus_VirusRule)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusWithPdf_NoScanner)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusWithPdf_VirusRule)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusWithEicar_NoScanner)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusWithEicar_VirusRule)->UseRealTime()->Unit(benchmark::kMillisecond);

// One line per set whose two rows both ran: the messages per second with the virus rule as a
// share of those without a scanner.
void printRatios() {
    for (const char* set : {"Corpus", "CorpusWithPdf", "CorpusWithEicar"}) {
        const auto base = rates().find(std::string(set) + "_NoScanner");
        const auto virus = rates().find(std::string(set) + "_VirusRule");
        if (base == rates().end() || virus == rates().end()) continue;
        std::printf("ratio %s: virus rule / no scanner = %.3f (%.0f msg/s vs %.0f msg/s)\n", set,
                    virus->second / base->second, virus->second, base->second);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    return 0;
}
