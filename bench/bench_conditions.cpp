// What a rule's conditions cost per message, against the baseline in the same run of parsing the
// corpus, which every scan does anyway: envelope and header conditions, and a body regex, which
// first has to decode and convert the text parts (and strip the HTML ones). A last pair shows the
// reason for RE2: a pattern that backtracks on a long text costs no more than a plain one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BenchCorpus.h"
#include "BenchHost.h"
#include "OvMsg.h"
#include "ParsedMessageFacts.h"
#include "RuleConfig.h"
#include "RulePattern.h"

namespace {

using benchcorpus::corpus;
using benchhost::MessagePtr;

const std::vector<MessagePtr>& parsedCorpus() {
    static const std::vector<MessagePtr> messages = [] {
        std::vector<MessagePtr> out;
        for (const auto& m : corpus()) {
            int err = 0;
            out.emplace_back(OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err));
        }
        return out;
    }();
    return messages;
}

gw::ConfiguredRule rule(const std::string& conditions) {
    gw::RuleSet rules;
    std::string error;
    if (!gw::parseRules("[rule r]\nid = 1\n" + conditions + "\naction = delete\n", rules, error)) abort();
    return rules.front();
}

void BM_ParseOnly(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& m : corpus()) {
            int err = 0;
            MessagePtr msg(OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err));
            benchmark::DoNotOptimize(msg.get());
        }
    }
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * corpus().size()),
                                                  benchmark::Counter::kIsRate);
}

// Fresh facts per message, as each message's walk makes them: nothing is kept between messages.
void runRule(benchmark::State& state, const std::string& conditions) {
    const gw::ConfiguredRule r = rule(conditions);
    const auto& messages = parsedCorpus();
    size_t held = 0;
    for (auto _ : state) {
        for (const auto& msg : messages) {
            if (!msg) continue;
            gw::ParsedMessageFacts facts(msg.get(), {}, std::nullopt);
            held += gw::matchRule(r, facts).holds() ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(held);
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * messages.size()),
                                                  benchmark::Counter::kIsRate);
}

void BM_SenderAndRecipient(benchmark::State& state) {
    runRule(state, "sender = *@example.org\nnot recipient = postmaster@*");
}
void BM_HeaderRegex(benchmark::State& state) { runRule(state, "header = Subject: (?:invoice|payment) \\d+"); }
void BM_BodyRegex(benchmark::State& state) { runRule(state, "body = (?:wire|transfer) \\$?\\d+(?:[.,]\\d+)?"); }

// 64 KB of "a" with no "b": a backtracking engine tries every way to split the run.
void regexOnRun(benchmark::State& state, const char* pattern) {
    gw::RulePattern p;
    std::string why;
    if (!gw::RulePattern::regex(pattern, p, why)) abort();
    const std::string text(64 * 1024, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(p.matches(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_PlainPatternOnLongRun(benchmark::State& state) { regexOnRun(state, "ab"); }
void BM_BacktrackingPatternOnLongRun(benchmark::State& state) { regexOnRun(state, "(a|aa)*(a*)*b"); }

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SenderAndRecipient)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeaderRegex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyRegex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPatternOnLongRun)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BacktrackingPatternOnLongRun)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
