// A message of many tiny sibling parts: parse, walk every entity (nextEntity, existEntity and
// the part list the report prints), change the header and write the message back. The cost
// must grow with the number of parts, not with its square: 100,000 parts may take at most
// about ten times what 10,000 take. The counter peak_rss_per_byte is the process's peak
// resident memory over the message size (it includes the process's own few megabytes).
#include "OvMsg.h"
#include "msgu.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

namespace {

std::string siblingMessage(int parts) {
    std::string m =
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: many parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    for (int i = 0; i < parts; ++i) m += "--b\r\n\r\nx\r\n";
    m += "--b--\r\n";
    return m;
}

struct MessageDeleter {
    void operator()(OvMsgMailMessage* m) const { OvMsg_DeleteMailMessage(m); }
};

// One message's whole round; false when the walk missed or repeated a part.
bool round(const std::string& bytes, int parts, std::string& out) {
    int err = 0;
    std::unique_ptr<OvMsgMailMessage, MessageDeleter> msg(
        OvMsg_ParseMailMessage(bytes.data(), bytes.size(), "a@example.org", {"b@example.org"}, &err));
    size_t entities = 0;
    for (OvMsgEntity* e = msg->rootEntity(); e; e = e->nextEntity())
        if (msgu::existEntity(msg.get(), e)) ++entities;
    size_t listed = OvMsg_ListParts(msg.get()).size();
    if (entities != static_cast<size_t>(parts) + 1 || listed != static_cast<size_t>(parts)) return false;
    msgu::setHeader(msg->rootEntity(), "X-kolm-reprocess-type", "quarantine", nullptr);
    OvMsg_WriteMailMessage(msg.get(), out);
    return true;
}

void BM_SiblingParts(benchmark::State& state) {
    const int parts = static_cast<int>(state.range(0));
    const std::string bytes = siblingMessage(parts);
    std::string out;
    // One round before timing: a gateway runs warm, and the first touch of a heap this size
    // (page faults) would otherwise be counted against the larger message only.
    if (!round(bytes, parts, out)) state.SkipWithError("the walk did not visit every part once");
    for (auto _ : state) {
        if (!round(bytes, parts, out)) {
            state.SkipWithError("the walk did not visit every part once");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_per_byte"] =
        static_cast<double>(usage.ru_maxrss) * 1024.0 / static_cast<double>(bytes.size());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_SiblingParts)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
