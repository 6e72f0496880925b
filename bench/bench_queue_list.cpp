// What `queue list` and `queue run` pay to read a queue: every folder and file reached by the
// no-follow walk (openat per component, fstatat per name, each sidecar parsed), against a
// baseline that only reads the same files by path with the standard library. A thousand hold
// entries and a thousand retry entries, as a relay outage leaves them.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "QueueStore.h"

namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 1000;

const std::string kMessage =
    "From: a@example.org\nTo: b@example.org\nSubject: report for the week\n\n" + std::string(4000, 'x') + "\n";

// A spool with kEntries messages in hold and in retry, made once for the run.
class Spool {
public:
    Spool() {
        _dir = fs::temp_directory_path() / ("fa-bench-queue-" + std::to_string(::getpid()));
        fs::remove_all(_dir);
        for (const char* queue : {"hold", "retry"}) {
            fs::create_directories(_dir / queue);
            for (int i = 0; i < kEntries; ++i) {
                char id[40];
                snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
                std::ofstream(_dir / queue / (std::string(id) + ".eml"), std::ios::binary) << kMessage;
                std::ofstream(_dir / queue / (std::string(id) + ".json"), std::ios::binary)
                    << "{\"format\": 1, \"queue_id\": \"" << id
                    << "\", \"sender\": \"a@example.org\", \"recipients\": [\"b@example.org\"], \"rule_id\": \"1\", "
                       "\"time\": \"2026-12-13T00:00:00Z\", \"reason\": \"normal delivery failed: 451 4.2.0 try later\", "
                       "\"temporary\": true, \"attempts\": 2, \"first_failure\": \"2026-12-13T00:00:00Z\", "
                       "\"next_attempt\": \"2026-12-13T00:15:00Z\", \"last_reason\": \"451 4.2.0 try later\"}\n";
            }
        }
        _config.spool = _dir.string();
    }
    ~Spool() { fs::remove_all(_dir); }
    const gw::SpoolConfig& config() const { return _config; }
    const fs::path& dir() const { return _dir; }

private:
    fs::path _dir;
    gw::SpoolConfig _config;
};

const Spool& spool() {
    static Spool s;
    return s;
}

void BM_ListQueuesNoFollowWalk(benchmark::State& state) {
    for (auto _ : state) {
        gw::QueueListing listing = gw::listQueues(spool().config(), {gw::Queue::Hold, gw::Queue::Retry}, 0);
        if (listing.entries.size() != 2 * kEntries) state.SkipWithError("entries missing");
        benchmark::DoNotOptimize(listing);
    }
    state.SetItemsProcessed(state.iterations() * 2 * kEntries);
}

// The floor: the same files read by path, nothing checked or parsed.
void BM_ReadSameFilesByPath(benchmark::State& state) {
    for (auto _ : state) {
        size_t bytes = 0;
        for (const char* queue : {"hold", "retry"}) {
            for (const auto& e : fs::directory_iterator(spool().dir() / queue)) {
                std::ifstream in(e.path(), std::ios::binary);
                std::stringstream s;
                s << in.rdbuf();
                bytes += s.str().size();
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * 2 * kEntries);
}

}  // namespace

BENCHMARK(BM_ListQueuesNoFollowWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSameFilesByPath)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
