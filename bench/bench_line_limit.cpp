// Stamp line limiting on one long line: the library against the literal trial-by-trial form.
//   bench_line_limit --benchmark_filter=...   (Literal at 1 MB takes minutes and is left out)
#include <benchmark/benchmark.h>

#include <string>

#include "../tests/support/LineLimitOracle.h"
#include "ActStamp.h"

namespace {

// A disclaimer in Japanese and English, repeated on one line up to `bytes` of UTF-8.
std::string makeStamp(size_t bytes) {
    static const std::string sentence =
        "\xE3\x81\x93\xE3\x81\xAE\xE9\x9B\xBB\xE5\xAD\x90\xE3\x83\xA1\xE3\x83\xBC\xE3\x83\xAB\xE3\x81\xAF"
        "\xE6\xA9\x9F\xE5\xAF\x86\xE6\x83\x85\xE5\xA0\xB1\xE3\x82\x92\xE5\x90\xAB\xE3\x81\xBF\xE3\x81\xBE"
        "\xE3\x81\x99\xE3\x80\x82 This message is confidential and meant for its addressee only. ";
    // Whole sentences go in while they fit, then ASCII 'x' pads to exactly `bytes`, so the line
    // never ends inside a multibyte character; for 10 << 10 the stamp is exactly 10,240 bytes.
    std::string s;
    while (s.size() + sentence.size() <= bytes) s += sentence;
    while (s.size() < bytes) s += 'x';
    return s;
}

// Called after the timing loop, once state.iterations() is final, so bytes per second count one
// stamp per iteration.
void prepare(benchmark::State& state, const std::string& stamp) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stamp.size()));
}

void Limiter(benchmark::State& state, const char* charset) {
    const std::string stamp = makeStamp(static_cast<size_t>(state.range(0)));
    ActStamp action;  // limit 990, the default
    for (auto _ : state) {
        // The text is divided in place, so each iteration starts again from a fresh copy of the
        // undivided stamp; both forms pay for this copy alike.
        std::string text = stamp;
        bool divided = action.modifyIfHasLimitLine(text, charset);
        // A stamp left undivided marks the run as failed rather than timing work that did nothing.
        if (!divided) state.SkipWithError("the stamp was not divided");
        benchmark::DoNotOptimize(text.data());
    }
    prepare(state, stamp);
}

void Literal(benchmark::State& state, const char* charset) {
    const std::string stamp = makeStamp(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string text = stamp;
        // The same limit of 990 as ActStamp's default, so both forms divide the same line.
        bool divided = oracle::limitLines(text, charset, 990, nullptr);
        if (!divided) state.SkipWithError("the stamp was not divided");
        benchmark::DoNotOptimize(text.data());
    }
    prepare(state, stamp);
}

}  // namespace

// Sizes of 10 KB, 100 KB and 1 MB, with the charset captured into each run's name.
BENCHMARK_CAPTURE(Limiter, utf8, "utf-8")->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Literal, utf8, "utf-8")->Arg(10 << 10)->Arg(100 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Limiter, iso2022jp, "iso-2022-jp")
    ->Arg(10 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Literal, iso2022jp, "iso-2022-jp")->Arg(10 << 10)->Arg(100 << 10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
