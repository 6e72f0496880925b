// Parse plus write-back of real mail through the message library, next to GMime's own parse
// plus write of the same bytes. Corpus: the shared mime-samples and tests/data/mime.
#include "OvMsg.h"
#include "msgu.h"

#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <string>
#include <vector>

#include "BenchCorpus.h"

namespace {

using benchcorpus::corpus;
using benchcorpus::corpusBytes;

// Our layer: parse with envelope, write back.
void BM_OvMsgParseWrite(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        for (const std::string& m : corpus()) {
            int err = 0;
            OvMsgMailMessage* msg = OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err);
            OvMsg_WriteMailMessage(msg, out);
            benchmark::DoNotOptimize(out.data());
            OvMsg_DeleteMailMessage(msg);
        }
    }
    state.SetBytesProcessed(state.iterations() * corpusBytes());
}

// Our layer with one header changed before the write (the write then re-serialises the root).
void BM_OvMsgParseChangeWrite(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        for (const std::string& m : corpus()) {
            int err = 0;
            OvMsgMailMessage* msg = OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err);
            msgu::setHeader(msg->rootEntity(), "X-kolm-reprocess-type", "quarantine", nullptr);
            OvMsg_WriteMailMessage(msg, out);
            benchmark::DoNotOptimize(out.data());
            OvMsg_DeleteMailMessage(msg);
        }
    }
    state.SetBytesProcessed(state.iterations() * corpusBytes());
}

// GMime alone: parse from a memory stream, write the message to a memory stream.
void BM_GMimeParseWrite(benchmark::State& state) {
    g_mime_init();
    for (auto _ : state) {
        for (const std::string& m : corpus()) {
            GMimeStream* in = g_mime_stream_mem_new_with_buffer(m.data(), m.size());
            GMimeParser* parser = g_mime_parser_new_with_stream(in);
            GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
            GMimeStream* out = g_mime_stream_mem_new();
            if (msg) g_mime_object_write_to_stream(GMIME_OBJECT(msg), nullptr, out);
            benchmark::DoNotOptimize(out);
            g_object_unref(out);
            if (msg) g_object_unref(msg);
            g_object_unref(parser);
            g_object_unref(in);
        }
    }
    state.SetBytesProcessed(state.iterations() * corpusBytes());
}

}  // namespace

BENCHMARK(BM_GMimeParseWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OvMsgParseWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OvMsgParseChangeWrite)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
