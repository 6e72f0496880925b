// Messages per second through the scanner's whole path on one core: parse with envelope, host
// tokens, a rule (virus clean, then a footer stamp), write back. The baseline in the same run
// is parse plus write alone, so the ratio shows what the rule costs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ActStamp.h"
#include "ActVirusClean.h"
#include "BenchCorpus.h"
#include "BenchHost.h"
#include "ActionUtils.h"
#include "GatewayLog.h"
#include "GatewaySettings.h"
#include "InitActionLib.h"
#include "OvMsg.h"
#include "RuleRunner.h"
#include "TokenFiller.h"
#include "uiStampArea.h"

namespace {

using benchcorpus::corpus;
using benchhost::MessagePtr;
using benchhost::NullAdapter;

struct Host {
    gw::GatewaySettings settings = gw::GatewaySettings::defaults();
    gw::GatewayLog log{0};
    NamedObjMgrForScanner named;
    std::vector<gw::ActionSpec> specs;

    Host() {
        log.setQuiet(true);
        InitActionLib(settings, log);
        auto stamp = std::make_unique<uiStampArea>();
        stamp->name = "Footer";
        stamp->placement = 2;
        stamp->signedTnefMode = 1;
        stamp->stampText = "This message was scanned for %RCPTS% on %HOSTNAME%.\x03Report abuse to postmaster.";
        named.add(1, std::move(stamp));
        specs = {{KolmAction::ACTION_VIRUS_CLEAN, ""}, {KolmAction::ACTION_STAMP, "1-1"}};
    }
};

// Function-local static, so the settings, action library and stamp record are built once, on the
// first call, which BM_ScanStampRule makes before its timed loop; later runs reuse the same Host.
Host& host() {
    static Host h;
    return h;
}

void BM_ParseWrite(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        for (const auto& m : corpus()) {
            int err = 0;
            MessagePtr msg(
                OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err));
            OvMsg_WriteMailMessage(msg.get(), out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    // kIsRate divides the count by elapsed time: 50 iterations over a 200-message corpus in 2 s
    // gives 10000 messages, reported as 5000 msgs/s.
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * corpus().size()),
                                                  benchmark::Counter::kIsRate);
}

// Same parse and write as BM_ParseWrite, with host tokens and the rule between them, so the two
// msgs/s figures can be compared directly.
void BM_ScanStampRule(benchmark::State& state) {
    Host& h = host();
    NullAdapter adapter;
    std::string out;
    gw::Rule rule;
    std::string error;
    // The rule is built once, outside the timed loop, so its construction cost is not counted per
    // message.
    gw::buildRule(h.specs, rule, error);
    for (auto _ : state) {
        for (const auto& m : corpus()) {
            int err = 0;
            MessagePtr msg(
                OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err));
            // A fresh token map for each message, so no token carries over from one message to the
            // next.
            KOLM::TokenMap<ScanToken> tokens;
            gw::fillHostTokens(msg.get(), 7, m.size(), tokens);
            gw::runRule(rule, h.specs, msg.get(), msg.get(), tokens, adapter, h.named);
            OvMsg_WriteMailMessage(msg.get(), out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * corpus().size()),
                                                  benchmark::Counter::kIsRate);
}

// Each iteration covers the whole corpus, so the time per iteration is shown in milliseconds.
BENCHMARK(BM_ParseWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanStampRule)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
