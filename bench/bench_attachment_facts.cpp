// What reading the attachment facts costs on real mail: every part's name decoded, content
// decoded and typed by libmagic. The baseline in the same run is the parse alone, so the ratio
// of the two is what an attachment rule adds per message before it compares anything, with and
// without libmagic's types. A last figure types the bytes of the same parts without the facts
// around them, to tell libmagic's share from ours. Corpus: the shared mime-samples and
// tests/data/mime.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "AttachmentFacts.h"
#include "BenchCorpus.h"
#include "FileType.h"
#include "OvMsg.h"

namespace {

using benchcorpus::corpus;
using benchcorpus::corpusBytes;

struct MessageDeleter {
    void operator()(OvMsgMailMessage* m) const { OvMsg_DeleteMailMessage(m); }
};
using Message = std::unique_ptr<OvMsgMailMessage, MessageDeleter>;

Message parse(const std::string& m) {
    int err = 0;
    return Message(OvMsg_ParseMailMessage(m.data(), m.size(), "a@example.org", {"b@example.org"}, &err));
}

void BM_ParseOnly(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& m : corpus()) {
            Message msg = parse(m);
            benchmark::DoNotOptimize(msg.get());
        }
    }
    state.SetBytesProcessed(state.iterations() * corpusBytes());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}

// state.range(0): 1 with libmagic's types, 0 names, decoding and sizes only.
void BM_ParseAndAttachmentFacts(benchmark::State& state) {
    gw::Status s;
    gw::FileTypeDetector* detector = gw::FileTypeDetector::forThisThread(s);
    if (detector == nullptr) {
        state.SkipWithError(s.text().c_str());
        return;
    }
    size_t parts = 0;
    for (auto _ : state) {
        for (const std::string& m : corpus()) {
            Message msg = parse(m);
            gw::AttachmentFactsOptions options;
            options.detectTypes = state.range(0) != 0;
            std::vector<gw::PartFacts> facts = gw::attachmentFacts(msg.get(), detector, options);
            parts += facts.size();
            benchmark::DoNotOptimize(facts.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * corpusBytes());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
    state.counters["parts_per_pass"] = static_cast<double>(parts) / static_cast<double>(state.iterations());
}

// libmagic alone over the decoded parts, decoded once before timing.
void BM_DetectOnly(benchmark::State& state) {
    gw::Status s;
    gw::FileTypeDetector* detector = gw::FileTypeDetector::forThisThread(s);
    if (detector == nullptr) {
        state.SkipWithError(s.text().c_str());
        return;
    }
    std::vector<std::string> contents;
    for (const std::string& m : corpus()) {
        Message msg = parse(m);
        gw::AttachmentFactsOptions keep;
        keep.keepContent = true;
        for (gw::PartFacts& f : gw::attachmentFacts(msg.get(), detector, keep))
            contents.push_back(std::move(f.content));
    }
    for (auto _ : state) {
        for (const std::string& c : contents) {
            gw::DetectedType t;
            benchmark::DoNotOptimize(detector->detect(c.data(), c.size(), t).ok());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndAttachmentFacts)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
