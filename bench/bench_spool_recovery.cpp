// What finishing gone writers costs the runs that share a spool: the pass every start and the
// milter's periodic pass make when no writer is gone (one read of the lease folder), the same
// pass when one writer is gone (a walk of the queues), and, as the baseline, the whole sweep a
// start that has the spool alone makes. Also the lease a run takes and gives back at each start
// (a `scan --pipe` per message pays it once per message).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "SpoolAdapter.h"
#include "SpoolRecovery.h"
#include "WriterLease.h"

namespace fs = std::filesystem;

namespace {

// A spool whose outbox holds `messages` placed messages with their sidecars.
struct Spool {
    explicit Spool(int messages) {
        dir = fs::temp_directory_path() / ("fa-bench-recovery-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "spool/outbox");
        fs::create_directories(dir / "spool/writers");
        for (int i = 0; i < messages; ++i) {
            std::string base = (dir / "spool/outbox" / ("m" + std::to_string(i))).string();
            std::ofstream(base + ".eml") << "mail";
            std::ofstream(base + ".json") << "{}";
        }
        config.spool = (dir / "spool").string();
    }
    ~Spool() { fs::remove_all(dir); }
    void leaveGoneWriter() const { std::ofstream(dir / "spool/writers/00000000000000aa").flush(); }
    fs::path dir;
    gw::SpoolConfig config;
};

void BM_DeadWriterPass_NoneGone(benchmark::State& state) {
    Spool spool(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            gw::recoverDeadWriters(spool.config.spool, spool.config.queueDirs(), spool.config.doneLog()));
    }
}
BENCHMARK(BM_DeadWriterPass_NoneGone)->Arg(2000);

void BM_DeadWriterPass_OneGone(benchmark::State& state) {
    Spool spool(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        spool.leaveGoneWriter();
        benchmark::DoNotOptimize(
            gw::recoverDeadWriters(spool.config.spool, spool.config.queueDirs(), spool.config.doneLog()));
    }
}
BENCHMARK(BM_DeadWriterPass_OneGone)->Arg(2000);

// Baseline: the sweep of a start that has the spool alone, over the same spool.
void BM_WholeSweep(benchmark::State& state) {
    Spool spool(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(gw::recoverSpool(spool.config.queueDirs(), spool.config.doneLog()));
    }
}
BENCHMARK(BM_WholeSweep)->Arg(2000);

void BM_LeaseTakeAndRelease(benchmark::State& state) {
    Spool spool(0);
    for (auto _ : state) {
        gw::WriterLease lease;
        if (gw::Status s = lease.take(spool.config.spool); !s.ok()) state.SkipWithError(s.text().c_str());
    }
}
BENCHMARK(BM_LeaseTakeAndRelease);

}  // namespace

BENCHMARK_MAIN();
