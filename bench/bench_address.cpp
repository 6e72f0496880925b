// What reading header addresses costs: From, To and Cc of every corpus message through the
// mail library's address reader (GMime's parser), against the baseline in the same run of
// parsing those messages, which every scan does anyway.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "AddressList.h"
#include "BenchCorpus.h"
#include "BenchHost.h"
#include "OvMsg.h"

namespace {

using benchcorpus::corpus;
using benchhost::MessagePtr;

// Parses the corpus once, outside timing, so BM_ReadFromToCc measures only the address reading. A
// message that fails to parse stays in place as a null pointer.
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

// The baseline: each iteration fully parses every corpus message, and MessagePtr frees each one at
// once.
void BM_ParseOnly(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& m : corpus()) {
            int err = 0;
            MessagePtr msg(OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err));
            benchmark::DoNotOptimize(msg.get());
        }
    }
    // A rate counter: messages parsed divided by elapsed time, so 100 messages over 50 iterations
    // in one second reads 5000 msgs/s.
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * corpus().size()),
                                                  benchmark::Counter::kIsRate);
}

void BM_ReadFromToCc(benchmark::State& state) {
    const auto& messages = parsedCorpus();
    size_t found = 0;
    for (auto _ : state) {
        for (const auto& msg : messages) {
            // A message that failed to parse is passed on as a null root rather than skipped.
            OvMsgEntity* root = msg ? msg->rootEntity() : nullptr;
            for (const char* name : {"From", "To", "Cc"}) {
                found += mailaddr::fieldAddresses(root, name).mailboxes.size();
            }
        }
    }
    // found sums mailboxes over all iterations, and handing it to DoNotOptimize keeps the reads
    // from being optimised away.
    benchmark::DoNotOptimize(found);
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * messages.size()),
                                                  benchmark::Counter::kIsRate);
}

void BM_ReadAddressList(benchmark::State& state) {
    // One value with the harder cases together: a quoted name holding a comma, an encoded word, a
    // folded line, a comment, and a group ended by ';'.
    const std::string value =
        "\"Doe, John\" <jd@example.org>, =?utf-8?q?J=C3=B6rg?= <j@example.de>,\r\n c@example.org (Comment), "
        "Friends: a@example.org, \"B\" <b@example.org>;";
    for (auto _ : state) benchmark::DoNotOptimize(mailaddr::parseAddressList(value).mailboxes.size());
    state.SetItemsProcessed(state.iterations());
}

// The two corpus passes report in milliseconds; the single-list read keeps the library's default
// unit.
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFromToCc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAddressList);

}  // namespace

BENCHMARK_MAIN();
