// What an attachment rule adds per message to the whole path the host runs on one core: parse
// with envelope, host tokens, the walk over the settings file's rules, write back. Every row
// has the footer stamp rule; the baseline in the same run is that rule alone, so each ratio
// is what the attachment rule costs. The attachment rule comes first, as a blocking rule
// would, and matches nothing on the corpus (fired_per_pass says so), so its cost is the
// inspection alone:
//   BM_StampOnly                  the baseline
//   BM_StampAndNames              attachment_name = *.exe / *.js / *.scr: names and sizes
//   BM_StampAndDetectedType       attachment_type = application/x-dosexec: libmagic on every part
// The corpus carries no archives, so a second pair adds one small zip (three text members) to
// every message, as the last part of a multipart/mixed around the message's own body, and
// measures the stamp alone and with attachment_name = *.js, which has to list the zip:
//   BM_StampOnlyWithZip           the baseline of the zip pair
//   BM_StampAndNamesWithZip       attachment_name = *.js, read through the archive
// Corpus: the shared mime-samples and tests/data/mime; every row skips when the shared
// samples are absent.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveLimits.h"
#include "BenchAttachment.h"
#include "BenchCorpus.h"
#include "BenchHost.h"
#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "InitActionLib.h"
#include "OvMsg.h"
#include "ParsedMessageFacts.h"
#include "RuleConfig.h"
#include "RuleWalk.h"
#include "TokenFiller.h"
#include "support/ArchiveWriter.h"
#include "uiStampArea.h"

namespace {

using benchcorpus::corpus;
using benchhost::MessagePtr;
using benchhost::NullAdapter;

const char* const kStampRule = "[rule footer]\nid = 1\naction = stamp:1-1\n";

const char* const kNamesRule =
    "[rule executables]\nid = 2\nattachment_name = *.exe\nattachment_name = *.js\nattachment_name = *.scr\n"
    "action = tagsubject:[blocked]\n";

const char* const kTypeRule =
    "[rule programs]\nid = 3\nattachment_type = application/x-dosexec\naction = tagsubject:[blocked]\n";

const char* const kScriptRule = "[rule scripts]\nid = 4\nattachment_name = *.js\naction = tagsubject:[blocked]\n";

bool sharedCorpusPresent() {
    struct stat st {};
    return stat((std::string(FA_CORPUS_DIR) + "/mime-samples").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Host {
    gw::GatewaySettings settings = gw::GatewaySettings::defaults();
    gw::GatewayLog log{0};
    NamedObjMgrForScanner named;
    gw::ArchiveLimits archiveLimits;

    Host() {
        log.setQuiet(true);
        InitActionLib(settings, log);
        auto stamp = std::make_unique<uiStampArea>();
        stamp->name = "Footer";
        stamp->placement = 2;
        stamp->signedTnefMode = 1;
        stamp->stampText = "This message was scanned for %RCPTS% on %HOSTNAME%.\x03Report abuse to postmaster.";
        named.add(1, std::move(stamp));
        std::string error;
        if (!gw::readArchiveLimits(settings, archiveLimits, error)) abort();
    }
};

Host& host() {
    static Host h;
    return h;
}

const std::string& smallZip() {
    static const std::string bytes = [] {
        std::string csv = "date,amount\n";
        for (int i = 0; i < 40; ++i) csv += "2026-01-" + std::to_string(10 + i % 20) + "," + std::to_string(i * 17) + "\n";
        return archivetest::makeArchive({{"invoice/readme.txt", "The figures for January.\n"},
                                         {"invoice/figures.csv", csv},
                                         {"invoice/notes.txt", std::string(1500, 'n')}});
    }();
    return bytes;
}

const std::vector<std::string>& zipCorpus() {
    static const std::vector<std::string> messages = [] {
        std::vector<std::string> out;
        for (const std::string& m : corpus())
            out.push_back(benchattach::withAttachment(m, "invoice.zip", "application/zip", smallZip()));
        return out;
    }();
    return messages;
}

// One pass: every message of `messages` through the whole path with the rules of `rulesText`.
void runRules(benchmark::State& state, const std::vector<std::string>& messages, const std::string& rulesText) {
    if (!sharedCorpusPresent()) {
        state.SkipWithError(("no corpus at " + std::string(FA_CORPUS_DIR) + "/mime-samples").c_str());
        return;
    }
    Host& h = host();
    gw::RuleSet rules;
    std::string error;
    gw::RuleWalk walk;
    if (!gw::parseRules(rulesText, rules, error) || !gw::checkTypeDetection(rules, error) ||
        !walk.build(&rules, {}, 0, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    walk.setArchiveLimits(h.archiveLimits);
    NullAdapter adapter;
    std::string out;
    size_t fired = 0, unparsed = 0;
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
            fired += r.rulesRun.empty() ? 0 : r.rulesRun.size() - 1;
            OvMsg_WriteMailMessage(msg.get(), out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(messages.size()));
    state.counters["fired_per_pass"] = static_cast<double>(fired) / static_cast<double>(state.iterations());
    state.counters["unparsed_per_pass"] = static_cast<double>(unparsed) / static_cast<double>(state.iterations());
}

void BM_StampOnly(benchmark::State& state) { runRules(state, corpus(), kStampRule); }
void BM_StampAndNames(benchmark::State& state) { runRules(state, corpus(), std::string(kNamesRule) + kStampRule); }
void BM_StampAndDetectedType(benchmark::State& state) {
    runRules(state, corpus(), std::string(kTypeRule) + kStampRule);
}
void BM_StampOnlyWithZip(benchmark::State& state) { runRules(state, zipCorpus(), kStampRule); }
void BM_StampAndNamesWithZip(benchmark::State& state) {
    // The zip is read, not only carried: a rule on one of its members holds on every message.
    gw::RuleSet members;
    std::string error;
    if (!gw::parseRules("[rule csv]\nid = 5\nattachment_name = *.csv\naction = delete\n", members, error)) abort();
    size_t seen = 0;
    for (const std::string& m : zipCorpus()) {
        int err = 0;
        MessagePtr msg(OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err));
        if (!msg) continue;
        gw::PartInspection inspection;
        inspection.archives = host().archiveLimits;
        gw::ParsedMessageFacts facts(msg.get(), {}, std::nullopt, inspection);
        seen += gw::matchRule(members.front(), facts).holds() ? 1 : 0;
    }
    if (seen != zipCorpus().size()) {
        state.SkipWithError(("the zip's members were found in " + std::to_string(seen) + " of " +
                             std::to_string(zipCorpus().size()) + " messages")
                                .c_str());
        return;
    }
    runRules(state, zipCorpus(), std::string(kScriptRule) + kStampRule);
}

BENCHMARK(BM_StampOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StampAndNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StampAndDetectedType)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StampOnlyWithZip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StampAndNamesWithZip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
