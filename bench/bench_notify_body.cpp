// What HTML-escaping token values costs a notification body: the same body template filled
// from every corpus message's subject, sender and whole header block (%HEADERS%, the largest
// value real mail brings), with values inserted as they are (the baseline, in the same run)
// and escaped for text/html; and, for scale, a whole notification composed and handed to an
// adapter that keeps nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ActNotify.h"
#include "ActionUtils.h"
#include "BenchCorpus.h"
#include "BenchHost.h"
#include "../FilterAction/notify/NotifyFormat.h"
#include "OvMsg.h"
#include "TokenMap.h"
#include "support/FakeHost.h"
#include "uiNotifyArea.h"

namespace {

using benchcorpus::corpus;
using benchhost::MessagePtr;

const char kBody[] = "<p>Held: <b>%SUBJECT%</b> from %SENDER%</p><pre>%HEADERS%</pre>";

struct Filled {
    MessagePtr msg;
    KOLM::TokenMap<ScanToken> tokens;
};

// Each corpus message with its tokens already computed, so that both runs time substitution
// alone.
std::vector<Filled>& filledCorpus() {
    static std::vector<Filled> messages = [] {
        ActionUtils::_build_token_string_table();
        std::vector<Filled> out;
        for (const auto& m : corpus()) {
            int err = 0;
            Filled f;
            f.msg.reset(OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err));
            if (!f.msg) continue;
            f.tokens.AddReplaceToken(23, "\"Sender\" <a@example.org>");
            std::string warm;
            ActionUtils::replaceTokens(f.tokens, kBody, *f.msg, warm);
            out.push_back(std::move(f));
        }
        return out;
    }();
    return messages;
}

void fill(benchmark::State& state, ActionUtils::TokenValueEscape escape) {
    auto& messages = filledCorpus();
    size_t bytes = 0;
    for (auto _ : state) {
        for (auto& f : messages) {
            std::string body;
            if (escape != nullptr) {
                ActionUtils::replaceTokens(f.tokens, kBody, *f.msg, body, escape);
            } else {
                ActionUtils::replaceTokens(f.tokens, kBody, *f.msg, body);
            }
            bytes += body.size();
            benchmark::DoNotOptimize(body.data());
        }
    }
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * messages.size()),
                                                  benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_BodyValuesAsTheyAre(benchmark::State& state) { fill(state, nullptr); }
void BM_BodyValuesEscaped(benchmark::State& state) { fill(state, appendHtmlEscaped); }

void BM_WholeNotification(benchmark::State& state) {
    auto& messages = filledCorpus();
    fakes::MapSettings settings;
    settings.set("General-Notification", "PreferredCharset", "utf-8");
    fakes::CaptureLog log(0);
    ActionUtils::init(settings, log);
    NamedObjMgrForScanner named;
    auto record = std::make_unique<uiNotifyArea>();
    record->sender = "gateway@example.net";
    record->recipients = "admin@example.net";
    record->subject = "Held: %SUBJECT%";
    record->body = kBody;
    named.add(1, std::move(record));
    ActNotify action;
    action.setNamedObjectIds({1});
    benchhost::NullAdapter adapter;
    for (auto _ : state) {
        for (auto& f : messages) {
            bool consumed = false;
            benchmark::DoNotOptimize(action.takeAction(f.msg.get(), f.msg.get(), consumed, f.tokens, adapter, named));
        }
    }
    state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * messages.size()),
                                                  benchmark::Counter::kIsRate);
    ActionUtils::reset();
}

BENCHMARK(BM_BodyValuesAsTheyAre);
BENCHMARK(BM_BodyValuesEscaped);
BENCHMARK(BM_WholeNotification);

}  // namespace

BENCHMARK_MAIN();
